// The parse result a card-format plug-in's parse export hands back (with its clip list inside).
#include "plugin/manifest.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)holvex::plugin::read_plugin_parse_result(holvex::fuzz::as_text(data, size));
  return 0;
}
