// The "_mhl_chain.json" reader of the simple hash lists.
#include "mhl/simple_chain.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)holvex::mhl::parse_simple_mhl_chain(holvex::fuzz::as_text(data, size));
  return 0;
}
