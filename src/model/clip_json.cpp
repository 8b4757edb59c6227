#include "model/clip_json.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "base/error.hpp"
#include "base/json_messages.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::model {

namespace {

// An error either carries its position already or takes the reader's position at the
// innermost value that was being read when it surfaced.
struct ReadError {
  std::string message;
  bool positioned = false;
  std::size_t line = 0;
  std::size_t column = 0;
};

template <class T>
using R = std::expected<T, ReadError>;

std::unexpected<ReadError> err(std::string m) { return std::unexpected(ReadError{std::move(m)}); }

// What a number token turned out to be.
struct Number {
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return fmt::format("integer `{}`", n.u);
    case Number::Kind::I64: return fmt::format("integer `{}`", n.i);
    case Number::Kind::F64: return fmt::format("floating point `{}`", base::display_float(n.f));
  }
  return "number";
}

std::string quote(const std::string& s) { return base::describe_unexpected(json(s)).substr(7); }

class Reader {
public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::expected<std::vector<ClipInfo>, std::string> run() {
    auto clips = read_clip_list();
    if (!clips) return std::unexpected(render(clips.error()));
    if (auto c = skip_ws()) return std::unexpected(render(peek_error("trailing characters")));
    return std::move(*clips);
  }

private:
  // ---- positions ----
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const {
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    return {line, col};
  }
  ReadError at(std::string m, std::size_t index) const {
    auto [l, c] = position_of(index);
    return ReadError{std::move(m), true, l, c};
  }
  ReadError error(std::string m) const { return at(std::move(m), i_); }
  ReadError peek_error(std::string m) const { return at(std::move(m), std::min(s_.size(), i_ + 1)); }
  ReadError fix(ReadError e) const {
    if (!e.positioned) e = at(std::move(e.message), i_);
    return e;
  }
  static std::string render(const ReadError& e) {
    return fmt::format("{} at line {} column {}", e.message, e.line, e.column);
  }

  // ---- tokens ----
  std::optional<char> skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
      else return c;
    }
    return std::nullopt;
  }
  std::optional<char> peek() const { return i_ < s_.size() ? std::optional<char>(s_[i_]) : std::nullopt; }

  R<void> parse_ident(std::string_view rest) {
    for (char c : rest) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
      if (s_[i_] != c) {
        ++i_;
        return std::unexpected(error("expected ident"));
      }
      ++i_;
    }
    return {};
  }

  // After the opening quote: the decoded string, through the closing quote.
  R<std::string> parse_str() {
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20)
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = parse_hex4();
          if (!cp) return std::unexpected(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              auto lo = parse_hex4();
              if (!lo) return std::unexpected(lo.error());
              if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
              code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              return std::unexpected(error("unexpected end of hex escape"));
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          base::append_utf8(out, code);
          break;
        }
        default: return std::unexpected(error("invalid escape"));
      }
    }
  }
  R<std::uint32_t> parse_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char c = s_[i_++];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }
  // A number starting at the current character (after an eaten '-' when `negative`).
  R<Number> parse_number(bool negative) {
    const std::size_t start = i_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    if (!digit(i_)) {
      if (i_ < s_.size()) ++i_;
      return std::unexpected(error("invalid number"));
    }
    if (s_[i_] == '0') {
      ++i_;
      if (digit(i_)) {
        ++i_;
        return std::unexpected(error("invalid number"));
      }
    } else {
      while (digit(i_)) ++i_;
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit(i_)) {
        if (i_ < s_.size()) ++i_;
        return std::unexpected(error("invalid number"));
      }
      while (digit(i_)) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit(i_)) {
        if (i_ < s_.size()) ++i_;
        return std::unexpected(error("invalid number"));
      }
      while (digit(i_)) ++i_;
      is_float = true;
    }
    const std::string_view tok = s_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), u);
      if (ec == std::errc()) {
        if (!negative) {
          n.kind = Number::Kind::U64;
          n.u = u;
          return n;
        }
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          n.kind = Number::Kind::I64;
          n.i = u == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                    ? std::numeric_limits<std::int64_t>::min()
                    : -static_cast<std::int64_t>(u);
          if (n.i == 0) {
            n.kind = Number::Kind::U64;
            n.u = 0;
          }
          return n;
        }
      }
    }
    n.kind = Number::Kind::F64;
    n.f = std::strtod(std::string(tok).c_str(), nullptr);
    if (negative) n.f = -n.f;
    if (std::isinf(n.f)) return std::unexpected(error("number out of range"));
    return n;
  }

  // The reader's "invalid type" for whatever value starts here (consuming scalars).
  ReadError invalid_type(std::string_view expected) {
    auto c = peek();
    std::string found;
    if (!c) return peek_error("EOF while parsing a value");
    switch (*c) {
      case 'n':
        ++i_;
        if (auto r = parse_ident("ull"); !r) return r.error();
        found = "null";
        break;
      case 't':
        ++i_;
        if (auto r = parse_ident("rue"); !r) return r.error();
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        if (auto r = parse_ident("alse"); !r) return r.error();
        found = "boolean `false`";
        break;
      case '-': {
        ++i_;
        auto n = parse_number(true);
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      case '"': {
        ++i_;
        auto str = parse_str();
        if (!str) return str.error();
        found = "string " + quote(*str);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (*c >= '0' && *c <= '9') {
          auto n = parse_number(false);
          if (!n) return n.error();
          found = describe(*n);
          break;
        }
        return peek_error("expected value");
    }
    return fix(ReadError{fmt::format("invalid type: {}, expected {}", found, expected)});
  }

  R<void> enter() {
    if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    return {};
  }
  void leave() { ++depth_; }

  // Closing a sequence or map whose contents were read (or failed).
  R<void> end_seq() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') {
      ++i_;
      return {};
    }
    if (*c == ',') {
      ++i_;
      auto d = skip_ws();
      if (d && *d == ']') return std::unexpected(peek_error("trailing comma"));
      return std::unexpected(peek_error("trailing characters"));
    }
    return std::unexpected(peek_error("trailing characters"));
  }
  R<void> end_map() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      ++i_;
      return {};
    }
    if (*c == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }

  // Between elements: true when another element follows.
  R<bool> next_element(bool& first) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (*c == ',') {
      ++i_;
      auto d = skip_ws();
      if (!d) return std::unexpected(peek_error("EOF while parsing a value"));
      if (*d == ']') return std::unexpected(peek_error("trailing comma"));
      return true;
    }
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  // Between members: the next key, or nothing at the closing brace.
  R<std::optional<std::string>> next_key(bool& first) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') return std::optional<std::string>();
    if (first) {
      first = false;
      if (*c != '"') return std::unexpected(peek_error("key must be a string"));
    } else if (*c == ',') {
      ++i_;
      auto d = skip_ws();
      if (!d) return std::unexpected(peek_error("EOF while parsing a value"));
      if (*d == '}') return std::unexpected(peek_error("trailing comma"));
      if (*d != '"') return std::unexpected(peek_error("key must be a string"));
    } else {
      return std::unexpected(peek_error("expected `,` or `}`"));
    }
    ++i_;
    auto key = parse_str();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  R<void> colon() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_error("expected `:`"));
    ++i_;
    return {};
  }

  // Skips any value (an unknown key's).
  R<void> ignore_value() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (*c) {
      case 'n': ++i_; return parse_ident("ull");
      case 't': ++i_; return parse_ident("rue");
      case 'f': ++i_; return parse_ident("alse");
      case '"': {
        ++i_;
        auto s = parse_str();
        if (!s) return std::unexpected(s.error());
        return {};
      }
      case '-': {
        ++i_;
        auto n = parse_number(true);
        if (!n) return std::unexpected(n.error());
        return {};
      }
      case '[': {
        HOLVEX_TRY_VOID(enter());
        bool first = true;
        R<void> inner;
        for (;;) {
          auto more = next_element(first);
          if (!more) {
            inner = std::unexpected(more.error());
            break;
          }
          if (!*more) break;
          if (auto r = ignore_value(); !r) {
            inner = r;
            break;
          }
        }
        leave();
        if (!inner) return inner;
        return end_seq();
      }
      case '{': {
        HOLVEX_TRY_VOID(enter());
        bool first = true;
        R<void> inner;
        for (;;) {
          auto key = next_key(first);
          if (!key) {
            inner = std::unexpected(key.error());
            break;
          }
          if (!*key) break;
          if (auto r = colon(); !r) {
            inner = r;
            break;
          }
          if (auto r = ignore_value(); !r) {
            inner = r;
            break;
          }
        }
        leave();
        if (!inner) return inner;
        return end_map();
      }
      default:
        if (*c >= '0' && *c <= '9') {
          auto n = parse_number(false);
          if (!n) return std::unexpected(n.error());
          return {};
        }
        return std::unexpected(peek_error("expected value"));
    }
  }

  // ---- typed values ----
  // Option<T>: null gives nothing, anything else is read as T.
  template <class F>
  auto optional(F&& read) -> R<std::optional<typename std::invoke_result_t<F>::value_type>> {
    using T = typename std::invoke_result_t<F>::value_type;
    auto c = skip_ws();
    if (c && *c == 'n') {
      ++i_;
      HOLVEX_TRY_VOID(parse_ident("ull"));
      return std::optional<T>();
    }
    HOLVEX_TRY(T v, read());
    return std::optional<T>(std::move(v));
  }

  R<std::string> read_string() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(invalid_type("a string"));
    ++i_;
    auto s = parse_str();
    if (!s) return std::unexpected(s.error());
    return std::move(*s);
  }

  // A number value where `expected` names what was wanted if it is not one.
  R<Number> read_number(std::string_view expected) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    bool negative = false;
    if (*c == '-') {
      negative = true;
      ++i_;
    } else if (!(*c >= '0' && *c <= '9')) {
      return std::unexpected(invalid_type(expected));
    }
    return parse_number(negative);
  }

  R<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view word) {
    HOLVEX_TRY(Number n, read_number(word));
    if (n.kind == Number::Kind::F64)
      return std::unexpected(fix(ReadError{fmt::format("invalid type: {}, expected {}", describe(n), word)}));
    if (n.kind == Number::Kind::I64 || n.u > max)
      return std::unexpected(fix(ReadError{fmt::format("invalid value: {}, expected {}", describe(n), word)}));
    return n.u;
  }

  R<double> read_f64() {
    HOLVEX_TRY(Number n, read_number("f64"));
    switch (n.kind) {
      case Number::Kind::U64: return static_cast<double>(n.u);
      case Number::Kind::I64: return static_cast<double>(n.i);
      case Number::Kind::F64: return n.f;
    }
    return 0.0;
  }

  // A colour enumeration: a name, or {"Name": null}.
  template <class E>
  R<E> read_enum(const std::vector<std::string>& names, std::optional<E> (*from)(std::string_view)) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    auto variant = [&]() -> R<E> {
      auto c2 = skip_ws();
      if (!c2) return std::unexpected(peek_error("EOF while parsing a value"));
      if (*c2 != '"') return std::unexpected(invalid_type("variant identifier"));
      ++i_;
      auto s = parse_str();
      if (!s) return std::unexpected(s.error());
      if (auto v = from(*s)) return *v;
      return std::unexpected(
          fix(ReadError{fmt::format("unknown variant `{}`, expected {}", *s, base::expected_variants(names))}));
    };
    if (*c == '"') return variant();
    if (*c == '{') {
      HOLVEX_TRY_VOID(enter());
      auto v = variant();
      R<E> out = v;
      if (v) {
        if (auto r = colon(); !r) out = std::unexpected(r.error());
      }
      if (out) {
        auto d = skip_ws();
        if (!d) out = std::unexpected(peek_error("EOF while parsing a value"));
        else if (*d == 'n') {
          ++i_;
          if (auto r = parse_ident("ull"); !r) out = std::unexpected(r.error());
        } else {
          out = std::unexpected(invalid_type("unit"));
        }
      }
      leave();
      if (!out) return out;
      auto e = skip_ws();
      if (!e) return std::unexpected(error("EOF while parsing an object"));
      if (*e != '}') return std::unexpected(error("expected value"));
      ++i_;
      return out;
    }
    return std::unexpected(peek_error("expected value"));
  }

  R<std::pair<std::uint32_t, std::uint32_t>> read_resolution() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(invalid_type("a tuple of size 2"));
    HOLVEX_TRY_VOID(enter());
    bool first = true;
    std::uint32_t vals[2] = {0, 0};
    R<void> inner;
    for (int k = 0; k < 2; ++k) {
      auto more = next_element(first);
      if (!more) {
        inner = std::unexpected(more.error());
        break;
      }
      if (!*more) {
        inner = err(fmt::format("invalid length {}, expected a tuple of size 2", k));
        break;
      }
      auto v = read_unsigned(4294967295ULL, "u32");
      if (!v) {
        inner = std::unexpected(v.error());
        break;
      }
      vals[k] = static_cast<std::uint32_t>(*v);
    }
    leave();
    auto closed = end_seq();
    if (!inner) return std::unexpected(fix(inner.error()));
    if (!closed) return std::unexpected(closed.error());
    return std::pair{vals[0], vals[1]};
  }

  R<std::map<std::string, std::string>> read_string_map() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(invalid_type("a map"));
    HOLVEX_TRY_VOID(enter());
    std::map<std::string, std::string> out;
    bool first = true;
    R<void> inner;
    for (;;) {
      auto key = next_key(first);
      if (!key) {
        inner = std::unexpected(key.error());
        break;
      }
      if (!*key) break;
      if (auto r = colon(); !r) {
        inner = r;
        break;
      }
      auto v = read_string();
      if (!v) {
        inner = std::unexpected(v.error());
        break;
      }
      out[**key] = std::move(*v);
    }
    leave();
    auto closed = end_map();
    if (!inner) return std::unexpected(fix(inner.error()));
    if (!closed) return std::unexpected(closed.error());
    return out;
  }

  // ---- records ----
  // Reads a record as an object or as an array of all its fields; `field(k)` reads the value
  // of field k (returns an error or marks it seen), `finish()` checks required fields.
  template <class FieldFn, class FinishFn>
  R<void> read_record(std::string_view name, const std::vector<std::string_view>& keys, FieldFn&& field,
                      FinishFn&& finish) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '{') {
      HOLVEX_TRY_VOID(enter());
      std::vector<bool> seen(keys.size(), false);
      bool first = true;
      R<void> inner;
      for (;;) {
        auto key = next_key(first);
        if (!key) {
          inner = std::unexpected(key.error());
          break;
        }
        if (!*key) {
          inner = finish(seen);
          break;
        }
        std::size_t idx = keys.size();
        for (std::size_t k = 0; k < keys.size(); ++k)
          if (keys[k] == **key) idx = k;
        if (idx < keys.size() && seen[idx]) {
          inner = err(fmt::format("duplicate field `{}`", keys[idx]));
          break;
        }
        if (auto r = colon(); !r) {
          inner = r;
          break;
        }
        if (idx == keys.size()) {
          if (auto r = ignore_value(); !r) {
            inner = r;
            break;
          }
          continue;
        }
        seen[idx] = true;
        if (auto r = field(idx); !r) {
          inner = r;
          break;
        }
      }
      leave();
      auto closed = end_map();
      if (!inner) return std::unexpected(fix(inner.error()));
      if (!closed) return std::unexpected(closed.error());
      return {};
    }
    if (*c == '[') {
      HOLVEX_TRY_VOID(enter());
      bool first = true;
      R<void> inner;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        auto more = next_element(first);
        if (!more) {
          inner = std::unexpected(more.error());
          break;
        }
        if (!*more) {
          inner = err(fmt::format("invalid length {}, expected struct {} with {} elements", k, name, keys.size()));
          break;
        }
        if (auto r = field(k); !r) {
          inner = r;
          break;
        }
      }
      leave();
      auto closed = end_seq();
      if (!inner) return std::unexpected(fix(inner.error()));
      if (!closed) return std::unexpected(closed.error());
      return {};
    }
    return std::unexpected(invalid_type(fmt::format("struct {}", name)));
  }

  static R<void> require(const std::vector<bool>& seen, const std::vector<std::string_view>& keys,
                         std::initializer_list<std::size_t> required) {
    for (std::size_t k : required)
      if (!seen[k]) return err(fmt::format("missing field `{}`", keys[k]));
    return {};
  }

  R<Timecode> read_timecode() {
    static const std::vector<std::string_view> keys = {"hours", "minutes", "seconds", "frames", "fps"};
    Timecode tc;
    auto field = [&](std::size_t k) -> R<void> {
      if (k < 4) {
        HOLVEX_TRY(auto v, read_unsigned(255, "u8"));
        std::uint8_t* slots[] = {&tc.hours, &tc.minutes, &tc.seconds, &tc.frames};
        *slots[k] = static_cast<std::uint8_t>(v);
        return {};
      }
      HOLVEX_TRY(tc.fps, read_f64());
      return {};
    };
    auto finish = [&](const std::vector<bool>& seen) { return require(seen, keys, {0, 1, 2, 3, 4}); };
    HOLVEX_TRY_VOID(read_record("Timecode", keys, field, finish));
    return tc;
  }

  R<ColorInfo> read_color_info() {
    static const std::vector<std::string_view> keys = {"color_space", "transfer_function"};
    ColorInfo ci;
    auto field = [&](std::size_t k) -> R<void> {
      if (k == 0) {
        HOLVEX_TRY(ci.color_space,
                   optional([&] { return read_enum<ColorSpace>(color_space_names(), color_space_from_name); }));
      } else {
        HOLVEX_TRY(ci.transfer_function, optional([&] {
                     return read_enum<TransferFunction>(transfer_function_names(), transfer_function_from_name);
                   }));
      }
      return {};
    };
    auto finish = [](const std::vector<bool>&) -> R<void> { return {}; };
    HOLVEX_TRY_VOID(read_record("ColorInfo", keys, field, finish));
    return ci;
  }

  R<ClipInfo> read_clip() {
    static const std::vector<std::string_view> keys = {
        "id",  "name",           "file_path",  "duration_frames", "timecode_in",     "codec",      "resolution",
        "fps", "audio_channels", "created_at", "thumbnail_path",  "file_size_bytes", "color_info", "extended_metadata"};
    ClipInfo clip;
    auto field = [&](std::size_t k) -> R<void> {
      switch (k) {
        case 0: {
          HOLVEX_TRY(clip.id, read_string());
          break;
        }
        case 1: {
          HOLVEX_TRY(clip.name, read_string());
          break;
        }
        case 2: {
          HOLVEX_TRY(clip.file_path, read_string());
          break;
        }
        case 3: {
          HOLVEX_TRY(auto v, read_unsigned(4294967295ULL, "u32"));
          clip.duration_frames = static_cast<std::uint32_t>(v);
          break;
        }
        case 4: {
          HOLVEX_TRY(clip.timecode_in, optional([&] { return read_timecode(); }));
          break;
        }
        case 5: {
          HOLVEX_TRY(clip.codec, optional([&] { return read_string(); }));
          break;
        }
        case 6: {
          HOLVEX_TRY(clip.resolution, optional([&] { return read_resolution(); }));
          break;
        }
        case 7: {
          HOLVEX_TRY(clip.fps, optional([&] { return read_f64(); }));
          break;
        }
        case 8: {
          HOLVEX_TRY(auto v, optional([&] { return read_unsigned(255, "u8"); }));
          if (v) clip.audio_channels = static_cast<std::uint8_t>(*v);
          break;
        }
        case 9: {
          HOLVEX_TRY(clip.created_at, optional([&] { return read_string(); }));
          break;
        }
        case 10: {
          HOLVEX_TRY(clip.thumbnail_path, optional([&] { return read_string(); }));
          break;
        }
        case 11: {
          HOLVEX_TRY(clip.file_size_bytes, read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"));
          break;
        }
        case 12: {
          HOLVEX_TRY(clip.color_info, optional([&] { return read_color_info(); }));
          break;
        }
        case 13: {
          HOLVEX_TRY(clip.extended_metadata, optional([&] { return read_string_map(); }));
          break;
        }
      }
      return {};
    };
    auto finish = [&](const std::vector<bool>& seen) { return require(seen, keys, {0, 1, 2, 3, 11}); };
    HOLVEX_TRY_VOID(read_record("ClipInfo", keys, field, finish));
    return clip;
  }

  R<std::vector<ClipInfo>> read_clip_list() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(invalid_type("a sequence"));
    HOLVEX_TRY_VOID(enter());
    std::vector<ClipInfo> out;
    bool first = true;
    R<void> inner;
    for (;;) {
      auto more = next_element(first);
      if (!more) {
        inner = std::unexpected(more.error());
        break;
      }
      if (!*more) break;
      auto clip = read_clip();
      if (!clip) {
        inner = std::unexpected(clip.error());
        break;
      }
      out.push_back(std::move(*clip));
    }
    leave();
    auto closed = end_seq();
    if (!inner) return std::unexpected(fix(inner.error()));
    if (!closed) return std::unexpected(closed.error());
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 128;
};

}  // namespace

std::expected<std::vector<ClipInfo>, std::string> parse_clip_list_json(std::string_view text) {
  return Reader(text).run();
}

}  // namespace holvex::model
