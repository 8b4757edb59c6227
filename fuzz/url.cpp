// The absolute-URL parser (plug-in download addresses from the marketplace).
#include "base/url.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto u = holvex::base::parse_absolute_url(holvex::fuzz::as_text(data, size));
  // What it serialises parses again to itself.
  if (u) {
    auto again = holvex::base::parse_absolute_url(u->href);
    if (!again || again->href != u->href) __builtin_trap();
  }
  return 0;
}
