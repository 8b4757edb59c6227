// The marketplace's registry document, as its server sends it.
#include "plugin/marketplace.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)holvex::plugin::read_registry_document(holvex::fuzz::as_text(data, size));
  return 0;
}
