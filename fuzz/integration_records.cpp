// The integration records: deployed connector, profile and mapping lists read from a parsed
// value, and the five answers of an integration library read from text.
#include "base/json_reader.hpp"
#include "enterprise/library_records.hpp"
#include "enterprise/records.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  (void)enterprise::read_plugin_manifest(text);
  (void)enterprise::read_health_result(text);
  (void)enterprise::read_validate_result(text);
  (void)enterprise::read_execution_result(text);
  if (auto parsed = base::parse_json_text(text, AppError::Kind::Workflow)) {
    (void)enterprise::read_connector_list(parsed->value);
    (void)enterprise::read_profile_list(parsed->value);
    (void)enterprise::read_mapping_list(parsed->value);
  }
  return 0;
}
