// The offload job's payload reader: from text, and from the value parsed out of it.
#include "base/json_reader.hpp"
#include "offload/request.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto text = fuzz::as_text(data, size);
  (void)offload::parse_offload_request_text(text);
  if (auto parsed = base::parse_json_text(text, AppError::Kind::JobQueue)) (void)offload::parse_offload_request(parsed->value);
  return 0;
}
