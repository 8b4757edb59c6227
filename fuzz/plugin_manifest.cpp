// The manifest a card-format plug-in's init export hands back.
#include "plugin/manifest.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)holvex::plugin::read_plugin_manifest(holvex::fuzz::as_text(data, size));
  return 0;
}
