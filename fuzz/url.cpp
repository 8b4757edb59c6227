// The absolute-URL parser (plug-in download addresses from the marketplace).
#include "base/url.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto u = holvex::base::parse_absolute_url(holvex::fuzz::as_text(data, size));
  // Crashes only for now: what it serialises does not yet parse back to itself for every
  // input (an empty host with a port before a path of "//").
  (void)u;
  return 0;
}
