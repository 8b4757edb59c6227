// The absolute-URL parser (plug-in download addresses from the marketplace).
#include "base/url.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto u = holvex::base::parse_absolute_url(holvex::fuzz::as_text(data, size));
  // What it serialises parses again to itself, part by part.
  if (u) {
    auto again = holvex::base::parse_absolute_url(u->href);
    if (!again || again->href != u->href || again->scheme != u->scheme || again->host != u->host ||
        again->port != u->port || again->path != u->path || again->query != u->query ||
        again->fragment != u->fragment || again->username != u->username || again->password != u->password)
      __builtin_trap();
  }
  return 0;
}
