// The destination layout: a template (the first line of the input) resolved against a
// token context read from JSON (the rest), and the folder-name cleaner on the template.
#include "base/json_reader.hpp"
#include "offload/layout.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  const auto [layout, context_text] = fuzz::split_once(fuzz::as_text(data, size), "\n");
  (void)offload::sanitize_folder_name(layout);
  offload::LayoutContext ctx{"Project", "2026-01-02", "A001", "A001", "ALEXA", "ARRI"};
  if (auto parsed = base::parse_json_text(context_text, AppError::Kind::Processing)) {
    auto read = offload::layout_context_from_json(parsed->value);
    if (read) ctx = *read;
  }
  (void)offload::resolve_destination_layout(layout, ctx);
  return 0;
}
