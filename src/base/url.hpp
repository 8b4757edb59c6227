#pragma once
// An absolute URL read by the WHATWG URL rules for the parts an HTTP request needs: the
// scheme (lower-cased), credentials, host (lower-cased, international names in their
// ASCII form, IP addresses in their canonical form), port (the scheme's default dropped),
// path (dot segments resolved), query and fragment, percent-encoded where the rules say so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace holvex::base {

struct Url {
  std::string scheme;    // "https"
  std::string username;  // percent-encoded
  std::string password;
  std::string host;  // empty for a URL without one (mailto:, data:)
  std::optional<std::uint16_t> port;
  std::string path;  // "/a/b"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"
  std::string href;                     // the whole URL, serialised

  bool is_special() const;
};

// A fault is an Internal error whose detail is one of the parser's descriptions: "relative
// URL without a base", "empty host", "invalid port number", "invalid IPv4 address",
// "invalid IPv6 address", "invalid domain character", "invalid international domain name".
Result<Url> parse_absolute_url(std::string_view text);

}  // namespace holvex::base
