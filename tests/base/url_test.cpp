/*
 * Checks parse_absolute_url from text to serialised `href`, and from refused text to the wording
 * of the error. Each table row is one input with its expected outcome. An accepted URL goes
 * through the parser a second time, because its `href` must be a fixed point: parsing it again has
 * to give the same `href`. The error tables compare the detail text exactly, so a change of
 * wording in the parser has to be made here as well.
 */
#include <gtest/gtest.h>

#include "base/url.hpp"

namespace holvex::base {
namespace {

TEST(UrlTest, SerialisesAsTheUrlStandardDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.COM:443/A/./b/../c", "https://example.com/A/c"},
      {"  https://h/x y?q=a b'#f g\n", "https://h/x%20y?q=a%20b%27#f%20g"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https:h/p", "https://h/p"},
      {"https://u:p@h:8443/", "https://u:p@h:8443/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"http://h:80/", "http://h/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[::FFFF:1.2.3.4]/", "https://[::ffff:102:304]/"},
      {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://h/%2e%2E/a/..", "https://h/"},
      {"https://h/ü", "https://h/%C3%BC"},
      {"ftp://h/f", "ftp://h/f"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"mailto:a@b", "mailto:a@b"},
      {"foo://Host/P", "foo://Host/P"},
  };
  for (const auto& [in, out] : cases) {
    auto u = parse_absolute_url(in);
    ASSERT_TRUE(u) << in << ": " << u.error().detail();
    EXPECT_EQ(u->href, out) << in;
    auto again = parse_absolute_url(u->href);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href, u->href);
  }
  // Scheme and host are folded to lower case while the user name keeps its capital. Port 8443 is
  // not the default for https, so it is kept.
  auto u = parse_absolute_url("HtTpS://User@Host:8443/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "host");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");
}

// Inputs the fuzzer found whose serialisation did not read back as the same URL: an empty
// host of a non-special URL lost its "//", so a path starting "//" became the host.
TEST(UrlTest, AnEmptyHostKeepsItsAuthorityThroughTheRoundTrip) {
  struct Case {
    const char* in;
    const char* href;  // nullptr: refused with "empty host"
  };
  const Case cases[] = {
      {"tthpshttps://://a::Fhps://[::FFFF:a.2.3.4/1F/", nullptr},
      {"httfile:////]", "httfile:////]"},
      {"foo:///p", "foo:///p"},
      {"foo:////h/p", "foo:////h/p"},
      {"foo://", "foo://"},
      {"foo://?q", "foo://?q"},
      {"foo://:/p", nullptr},
      {"foo://:8080/p", nullptr},
      {"foo://u@/p", nullptr},
      {"foo://@", nullptr},
      {"foo://u:p@:1/", nullptr},
      {"https://:443/", nullptr},
      {"foo:/p", "foo:/p"},
      // A file URL whose dot segments leave empty ones in front.
      {"\x01\x01" "file:/.%2e//\x01<", "file:///%01%3C"},
      {"file:/a/..//b/", "file:///b/"},
      {"foo://h:/p", "foo://h/p"},
  };
  for (const auto& c : cases) {
    auto u = parse_absolute_url(c.in);
    // A row without an `href` has to be refused. The loop moves on afterwards because there is no
    // URL to compare.
    if (!c.href) {
      ASSERT_FALSE(u) << c.in << " read as " << u->href;
      EXPECT_EQ(u.error().detail(), "empty host") << c.in;
      continue;
    }
    ASSERT_TRUE(u) << c.in << ": " << u.error().detail();
    EXPECT_EQ(u->href, c.href) << c.in;
    auto again = parse_absolute_url(u->href);
    ASSERT_TRUE(again) << u->href << ": " << again.error().detail();
    EXPECT_EQ(again->href, u->href);
    EXPECT_EQ(again->path, u->path) << c.in;
  }
}

TEST(UrlTest, FaultsAreTheParserOwnWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"example.com/lib.dll", "relative URL without a base"},
      {"/lib.dll", "relative URL without a base"},
      {"1https://h/", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/x", "empty host"},
      {"https://h:99999/", "invalid port number"},
      {"https://h:8a/", "invalid port number"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[zz::1]/", "invalid IPv6 address"},
      {"https://a<b/", "invalid domain character"},
      {"https://a%20b/", "invalid domain character"},
      {"https://%ff/", "invalid international domain name"},
  };
  // Different mistakes may share one text: 99999 is above the highest port, 65535, and `8a` is not
  // a number, yet both are an invalid port number.
  for (const auto& [in, why] : cases) {
    auto u = parse_absolute_url(in);
    ASSERT_FALSE(u) << in;
    EXPECT_EQ(u.error().detail(), why) << in;
  }
}

}  // namespace
}  // namespace holvex::base
