/*
 * Splits an absolute URL into normalised parts and writes them back together as one text.
 * parse_absolute_url cleans the input, cuts off the scheme, then the fragment and the query, and
 * goes on by one of three ways: file URLs, opaque paths, or URLs with an authority. On the last
 * way a special scheme has its host decoded and canonicalised and its path resolved segment by
 * segment, while other schemes have theirs checked and encoded. Each way that succeeds ends by
 * building href from the finished fields; a fault returns early instead.
 */
#include "base/url.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace holvex::base {

namespace {

constexpr std::string_view kSpecial[] = {"ftp", "file", "http", "https", "ws", "wss"};

// The comparison is exact, so the scheme must already be in lower case; parse_absolute_url lowers
// it before asking.
bool special_scheme(std::string_view s) {
  for (auto k : kSpecial)
    if (k == s) return true;
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

Result<Url> fault(std::string_view what) { return fail(AppError::Internal(std::string(what))); }

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The percent-encode sets, each the one before it plus a few characters.
bool c0_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragment_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
// Starts again from c0_set, not from fragment_set: a backtick stays as it is in a query, while '#'
// must be encoded or it would read back as the start of a fragment.
bool query_set(unsigned char c) { return c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

// None of the sets holds '%', so escapes already in the text pass through unchanged: "%20" does
// not become "%2520". Each byte of a multi-byte character is escaped by itself, and the cast to
// unsigned keeps bytes above 0x7F from turning negative where char is signed.
template <class Set>
std::string encode(std::string_view s, Set in_set) {
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) out += fmt::format("%{:02X}", c);
    else out += ch;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a '%' with two hex digits after it is decoded; "%4" at the end or "%zz" stays as
    // written. The result can be any bytes, so the caller has to check that it is UTF-8.
    if (s[i] == '%' && i + 2 < s.size() && ascii_hex(s[i + 1]) && ascii_hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- Hosts ----

bool forbidden_domain_point(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>': case '?':
    case '@': case '[': case '\\': case ']': case '^': case '|': case '%': return true;
    default: return c < 0x20 || c == 0x7F;
  }
}

// RFC 3492 Punycode of one label's code points.
std::string punycode(const std::vector<char32_t>& input) {
  constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
  // Picks the bias for the next number from the size of the last one, so that numbers of similar
  // size take few digits. The first is divided by 700 rather than 2, since it also covers the jump
  // from 0x80 to the script in use.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
      delta /= base - tmin;
      k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
  };
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  std::string out;
  for (char32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // The hyphen parts the copied ASCII characters from the encoded digits, so a label without ASCII
  // characters gets none.
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : input)
      if (c >= n && c < m) m = c;
    // Each round inserts the smallest code point not yet handled, and delta counts the steps a
    // decoder takes to reach its place. For "bücher", five characters are handled and m is 252, so
    // delta grows by (252 - 128) * 6 = 744; passing the 'b' makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint32_t q = delta;
        // Writes delta as digits whose base varies with the threshold t, the last digit being the
        // one below t. With the starting bias of 72, 745 gives 10, 21 and 0, which are "kva", so
        // "bücher" becomes "bcher-kva".
        for (std::uint32_t k = base;; k += base) {
          const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
          if (q < t) break;
          out += digit(t + (q - t) % (base - t));
          q = (q - t) / (base - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x hexadecimal or 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A single "0" never gets here empty, because the octal branch needs
  // a second character.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (ascii_digit(c)) d = c - '0';
    else if (radix == 16 && ascii_hex(c)) d = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull * 256) return v;  // already too large; keeps the sum from overflowing
  }
  return v;
}

// The parts are views into `s`, which must outlive them. There is at least one part even for an
// empty text, so callers may use back() at once.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Decides whether a host has to be an IPv4 address, by its last label and ignoring one trailing
// dot. "a.1" counts as well, and then fails in parse_ipv4 instead of passing as a name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  // The last part fills all the bytes the others leave. "127.1" has two parts, so the limit is 1
  // << 24, and 1 + (127 << 24) is written as 127.0.0.1.
  const std::uint64_t limit = 1ull << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  in6_addr a{};
  if (::inet_pton(AF_INET6, std::string(inside).c_str(), &a) != 1) return std::nullopt;
  std::array<std::uint16_t, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>((a.s6_addr[2 * i] << 8) | a.s6_addr[2 * i + 1]);
  // The first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so one more makes "::"; at the
      // very start both are needed. For fe80:0:0:0:0:0:0:1 the run is six long, i moves from 1 to
      // 6, the loop steps to 7, and the result is "[fe80::1]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail(AppError::Internal("invalid IPv6 address"));
    // A text that starts with '[' and ends with ']' has at least two characters, so the
    // subtraction cannot wrap.
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return fail(AppError::Internal("invalid IPv6 address"));
    return *v6;
  }
  const std::string decoded = percent_decode(input);
  if (!is_valid_utf8(decoded)) return fail(AppError::Internal("invalid international domain name"));
  std::string ascii;
  bool first = true;
  for (auto label : split_dots(decoded)) {
    if (!first) ascii += '.';
    first = false;
    const auto points = utf8_code_points_lossy(label);
    bool plain = true;
    for (char32_t c : points) plain = plain && c < 0x80;
    if (plain) {
      ascii += ascii_lower(label);
      continue;
    }
    // Lowering comes before punycode, which encodes code points as they stand; otherwise spellings
    // that differ only in case would give different hosts.
    const std::string lower = lower_unicode(label);
    ascii += "xn--" + punycode(utf8_code_points_lossy(lower));
  }
  if (ascii.empty()) return fail(AppError::Internal("empty host"));
  for (const char c : ascii)
    if (forbidden_domain_point(static_cast<unsigned char>(c))) return fail(AppError::Internal("invalid domain character"));
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return fail(AppError::Internal("invalid IPv4 address"));
    return *v4;
  }
  return ascii;
}

// ---- Paths ----

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Builds the path as a stack of segments: "/a/b/../c" pushes a and b, drops b, pushes c and gives
// "/a/c". A ".." at the root has nothing to drop and is ignored.
std::string special_path(std::string_view input) {
  // `input` is empty or starts with a slash (or a backslash, its equal here).
  if (input.empty()) return "/";
  std::vector<std::string> segments;
  std::size_t start = 1;
  for (std::size_t i = 1; i <= input.size(); ++i) {
    if (i < input.size() && input[i] != '/' && input[i] != '\\') continue;
    const std::string_view seg = input.substr(start, i - start);
    const bool last = i == input.size();
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment behind, which keeps the closing slash:
      // "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, path_set));
    }
    start = i + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

Result<Url> parse_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // The views taken below, `rest` and all that is cut from it, point into this copy, so it must
  // not change after this loop.
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in += c;

  Url u;
  std::size_t i = 0;
  if (in.empty() || !ascii_alpha(in[0])) return fault("relative URL without a base");
  while (i < in.size() && (ascii_alpha(in[i]) || ascii_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.'))
    ++i;
  // Any run of scheme characters before a colon is a scheme: "example.com:80" reads as the scheme
  // "example.com" with the opaque path "80".
  if (i >= in.size() || in[i] != ':') return fault("relative URL without a base");
  u.scheme = ascii_lower(std::string_view(in).substr(0, i));
  std::string_view rest = std::string_view(in).substr(i + 1);
  const bool special = special_scheme(u.scheme);

  // The fragment and the query, from the end.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment goes first because a '?' after the '#' belongs to it: "/a#b?c" has the fragment
    // "b?c" and no query.
    u.fragment = encode(rest.substr(hash + 1), fragment_set);
    rest = rest.substr(0, hash);
  }
  auto take_query = [&](std::string_view& part) {
    if (auto q = part.find('?'); q != std::string_view::npos) {
      u.query = special ? encode(part.substr(q + 1), special_query_set) : encode(part.substr(q + 1), query_set);
      part = part.substr(0, q);
    }
  };
  // Must run before the authority is cut out, or a '/', ':' or '@' inside the query could be taken
  // for a delimiter.
  take_query(rest);

  // Whether the URL has an authority ("//" after the scheme): a non-special URL may have one
  // whose host is empty ("foo:///p"), and its "//" must be written again, or a path that
  // starts with "//" would read back as a host.
  bool authority_given = u.scheme == "file";
  // Reads the fields and authority_given at the time of the call, so it must come after the last
  // change to any of them. An empty query or fragment that is present still writes its '?' or '#'.
  auto serialise = [&] {
    std::string h = u.scheme + ":";
    if (authority_given) {
      h += "//";
      if (!u.username.empty() || !u.password.empty()) {
        h += u.username;
        if (!u.password.empty()) h += ":" + u.password;
        h += "@";
      }
      h += u.host;
      if (u.port) h += fmt::format(":{}", *u.port);
    }
    h += u.path;
    if (u.query) h += "?" + *u.query;
    if (u.fragment) h += "#" + *u.fragment;
    u.href = std::move(h);
  };

  if (u.scheme == "file") {
    // Only its scheme matters here: the path is kept as given, encoded.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    u.path = special_path("/" + std::string(rest));
    // Dot segments may leave empty ones in front ("file:/.%2e//x"): they go too, as the
    // leading slashes did, or the serialisation would read back as another path.
    while (u.path.starts_with("//")) u.path.erase(0, 1);
    serialise();
    return u;
  }

  const bool has_authority = special || rest.starts_with("//");
  if (!has_authority) {
    u.path = encode(rest, c0_set);  // an opaque path: mailto:, data:
    serialise();
    return u;
  }
  authority_given = true;
  // Special URLs take any run of slashes and backslashes before the authority.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    rest.remove_prefix(2);
  }
  const auto end = special ? rest.find_first_of("/\\") : rest.find('/');
  std::string_view authority = rest.substr(0, end);
  const std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  bool credentials_given = false;
  // The last '@' ends the credentials, and earlier ones are encoded: "u@x:p@host" gives the
  // username "u%40x" and the password "p".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    u.username = encode(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) u.password = encode(userinfo.substr(colon + 1), userinfo_set);
    authority = authority.substr(at + 1);
    credentials_given = true;
  }
  // The port follows the last colon outside brackets.
  std::string_view host = authority;
  std::optional<std::string_view> port_text;
  {
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      else if (authority[k] == ']') in_brackets = false;
      else if (authority[k] == ':' && !in_brackets) {
        // The scan stops at the first colon outside brackets. "[::1]:80" splits into "[::1]" and
        // "80", while "h:1:2" leaves "1:2" as the port, which is refused below.
        colon = k;
        break;
      }
    }
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
    }
  }
  // Credentials or a port need a host to belong to, whatever the scheme.
  if (host.empty() && (credentials_given || port_text)) return fault("empty host");
  if (port_text && !port_text->empty()) {
    if (port_text->find_first_not_of("0123456789") != std::string_view::npos) return fault("invalid port number");
    std::uint64_t p = 0;
    for (char c : *port_text) {
      p = p * 10 + static_cast<std::uint64_t>(c - '0');
      // Checked after each digit, so a long run of digits cannot overflow the sum.
      if (p > 65535) return fault("invalid port number");
    }
    // A scheme without a default compares unequal to every number, so its port is always kept.
    if (default_port(u.scheme) != p) u.port = static_cast<std::uint16_t>(p);
  }
  if (special) {
    if (host.empty()) return fault("empty host");
    HOLVEX_TRY(u.host, parse_special_host(host));
    u.path = special_path(path);
  } else {
    for (const char c : host)
      if (c != '%' && forbidden_domain_point(static_cast<unsigned char>(c)))
        return fault("invalid domain character");
    // The host of a non-special scheme is neither decoded nor lower-cased, which is why the check
    // above lets '%' through.
    u.host = encode(host, c0_set);
    u.path = encode(path, path_set);
  }
  serialise();
  return u;
}

}  // namespace holvex::base
