/*
 * Reads JSON through one set of typed calls, whether the input is raw text or a value already
 * parsed. TextSource scans characters as the caller asks for them, while ValueSource walks a json
 * tree; both report a JsonError that says what went wrong. read_text and read_value build a
 * source, run the caller's body on it and pass back its fault. parse_json_text turns text into a
 * json and notes repeated object keys, which ValueSource uses to refuse them in records.
 * settings_fault_words rewrites finished fault messages in everyday language by matching their
 * exact wording.
 */
#include "base/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace holvex::base {

namespace {

// Containers a value may nest: the text reader stops at the last one, and a parsed value
// deeper than that is refused too (copying or writing one recurses once a level).
constexpr int kJsonDepthLimit = 128;

// Uses its own stack, since recursing through the value under test is what the limit guards
// against. The root counts as depth 1, so 127 nested containers pass and a 128th is refused, the
// same count that TextSource::enter allows.
bool nested_too_deep(const json& v) {
  std::vector<std::pair<const json*, int>> todo{{&v, 1}};
  while (!todo.empty()) {
    const auto [p, depth] = todo.back();
    todo.pop_back();
    if (!p->is_structured()) continue;
    if (depth >= kJsonDepthLimit) return true;
    for (const auto& child : *p) todo.push_back({&child, depth + 1});
  }
  return false;
}

// A float as faults print it: plain digits, never an exponent, and a fraction on whole
// values (1.0, 18446744073709552000.0).
std::string display_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  const auto e = s.find('e');
  if (e != std::string::npos) {
    // Plain digits: move the decimal point by the exponent.
    std::string mant = s.substr(0, e);
    const int exp = std::stoi(s.substr(e + 1));
    const bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    const auto dot = mant.find('.');
    std::string digits = dot == std::string::npos ? mant : mant.substr(0, dot) + mant.substr(dot + 1);
    // 1.8446744073709552e+19 has 17 digits and its point at 1 + 19 = 20, so three zeros are
    // appended. 1.5e-07 has its point at 1 - 7 = -6, so six zeros go between "0." and "15".
    const int point = static_cast<int>(dot == std::string::npos ? mant.size() : dot) + exp;
    std::string out;
    if (point <= 0) out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    else if (point >= static_cast<int>(digits.size()))
      out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    else out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    s = (neg ? "-" : "") + out;
  }
  // Keeps a whole float from reading like an integer: 2 becomes 2.0.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; `none` when there is nothing to name.
std::string one_of(std::span<const std::string_view> names, std::string_view none) {
  if (names.empty()) return std::string(none);
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_text(std::string_view name, const std::vector<std::string>& names) {
  const std::vector<std::string_view> views(names.begin(), names.end());
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(views, "there are no variants"));
}

std::string unknown_field_text(std::string_view name, std::span<const std::string_view> keys) {
  return fmt::format("unknown field `{}`, expected {}", name, one_of(keys, "there are no fields"));
}

// k is the number of elements present. One element for a two-key shape named Size gives "invalid
// length 1, expected struct Size with 2 elements".
std::string missing_length_text(std::size_t k, const RecordShape& shape) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", k, shape.name, shape.keys.size());
}

// An unknown key gives keys.size(), which is no valid index, so callers must compare with it
// before they index seen or presence.
std::size_t index_of(const RecordShape& shape, std::string_view key) {
  for (std::size_t k = 0; k < shape.keys.size(); ++k)
    if (shape.keys[k] == key) return k;
  return shape.keys.size();
}

// ---- Text ----

// What a number token turned out to be.
struct Number {
  // Set by parse_number: U64 for integers from zero up, I64 for negative ones, F64 for tokens with
  // a fraction or exponent and for integers too large for the other two. Only the member that
  // matches kind is filled in.
  enum class Kind { U64, I64, F64 } kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  json as_json() const {
    switch (kind) {
      case Kind::U64: return json(u);
      case Kind::I64: return json(i);
      case Kind::F64: return json(f);
    }
    return json();
  }
};

// Reads text as it goes. A fault either carries its position already or takes the
// position reached when it surfaces from the innermost sequence or object being read.
class TextSource final : public JsonSource {
public:
  // The text is only viewed, so it must outlive the source. notes may be null; value() then
  // records no repeated keys.
  TextSource(std::string_view text, bool track_path, ParsedJson* notes)
      : JsonSource(track_path), s_(text), notes_(notes) {}

  // Adds the current position only to a fault that has none, so a position set deeper down
  // survives the outer calls.
  JsonError fix(JsonError e) const {
    if (!e.positioned) e = at(std::move(e), i_);
    return e;
  }

  // Nothing but white space may follow the value.
  JsonResult<void> finish() {
    if (skip_ws()) return std::unexpected(peek_error("trailing characters"));
    return {};
  }

  // When the value does not start with n nothing but white space is consumed, so the caller can
  // still read it as something else. A broken word such as `nul` is an error, not false.
  JsonResult<bool> null() override {
    auto c = skip_ws();
    if (c && *c == 'n') {
      ++i_;
      HOLVEX_TRY_VOID(parse_ident("ull"));
      return true;
    }
    return false;
  }

  JsonResult<std::string> string() override {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '"') return std::unexpected(wrong_type_here("a string"));
    ++i_;
    return parse_str();
  }

  JsonResult<bool> boolean() override {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == 't' || *c == 'f') {
      ++i_;
      HOLVEX_TRY_VOID(parse_ident(*c == 't' ? "rue" : "alse"));
      return *c == 't';
    }
    return std::unexpected(wrong_type_here("a boolean"));
  }

  // A fraction or exponent makes the number a type fault even when it is whole, so 1.0 is refused.
  // A negative or too large integer is a value fault: with max 255 and word "u8", 256 gives
  // "invalid value: integer `256`, expected u8".
  JsonResult<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view word) override {
    HOLVEX_TRY(Number n, read_number(word));
    if (n.kind == Number::Kind::F64) return std::unexpected(fix(fault(invalid_type_text(n.as_json(), word))));
    if (n.kind == Number::Kind::I64 || n.u > max) return std::unexpected(fix(fault(invalid_value(n, word))));
    return n.u;
  }

  // Integers from zero up arrive as U64 and are compared with max alone, so min is taken to be
  // zero or below and max not negative. Comparing before the cast keeps numbers beyond the int64
  // range from wrapping.
  JsonResult<std::int64_t> signed_int(std::int64_t min, std::int64_t max, std::string_view word) override {
    HOLVEX_TRY(Number n, read_number(word));
    if (n.kind == Number::Kind::F64) return std::unexpected(fix(fault(invalid_type_text(n.as_json(), word))));
    if (n.kind == Number::Kind::U64) {
      if (n.u > static_cast<std::uint64_t>(max)) return std::unexpected(fix(fault(invalid_value(n, word))));
      return static_cast<std::int64_t>(n.u);
    }
    if (n.i < min || n.i > max) return std::unexpected(fix(fault(invalid_value(n, word))));
    return n.i;
  }

  // Integers are accepted too; beyond 2^53 the conversion may round.
  JsonResult<double> float64() override {
    HOLVEX_TRY(Number n, read_number("f64"));
    switch (n.kind) {
      case Number::Kind::U64: return static_cast<double>(n.u);
      case Number::Kind::I64: return static_cast<double>(n.i);
      case Number::Kind::F64: return n.f;
    }
    return 0.0;
  }

  // Recurses through each_element and each_member, and enter bounds that recursion. leave runs
  // before an inner error is handed on, so the depth count stays balanced on failure as well.
  JsonResult<json> value() override {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    switch (*c) {
      case 'n': ++i_; HOLVEX_TRY_VOID(parse_ident("ull")); return json(nullptr);
      case 't': ++i_; HOLVEX_TRY_VOID(parse_ident("rue")); return json(true);
      case 'f': ++i_; HOLVEX_TRY_VOID(parse_ident("alse")); return json(false);
      case '"': {
        ++i_;
        HOLVEX_TRY(auto s, parse_str());
        return json(std::move(s));
      }
      case '-': {
        ++i_;
        HOLVEX_TRY(Number n, parse_number(true));
        return n.as_json();
      }
      case '[': {
        HOLVEX_TRY_VOID(enter());
        json out = json::array();
        auto inner = each_element([&](std::size_t) -> JsonResult<void> {
          HOLVEX_TRY(json v, value());
          out.push_back(std::move(v));
          return {};
        });
        leave();
        if (!inner) return std::unexpected(inner.error());
        HOLVEX_TRY_VOID(end_seq());
        return out;
      }
      case '{': {
        HOLVEX_TRY_VOID(enter());
        json out = json::object();
        // The address of the map inside out is the key for its notes. Moving a json hands that
        // heap object over, so the address still holds when the value reaches its parent; a copy
        // would have another one.
        const void* self = out.get_ptr<const json::object_t*>();
        auto inner = each_member([&](const std::string& key) -> JsonResult<void> {
          HOLVEX_TRY_VOID(colon());
          HOLVEX_TRY(json v, value());
          // The last value wins, but the repeat is noted. The old value is destroyed below, so
          // notes on objects inside it go first; otherwise a later object at the same address
          // would inherit them.
          if (auto it = out.find(key); it != out.end() && notes_) {
            forget(*it);
            notes_->repeated[self].push_back(key);
          }
          out[key] = std::move(v);
          return {};
        });
        leave();
        if (!inner) return std::unexpected(inner.error());
        HOLVEX_TRY_VOID(end_map());
        return out;
      }
      default:
        if (*c >= '0' && *c <= '9') {
          HOLVEX_TRY(Number n, parse_number(false));
          return n.as_json();
        }
        return std::unexpected(peek_error("expected value"));
    }
  }

  JsonResult<void> sequence(FnRef<JsonResult<void>()> element) override {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(wrong_type_here("a sequence"));
    HOLVEX_TRY_VOID(enter());
    auto inner = each_element([&](std::size_t k) {
      // The step surrounds the callback so that a fault raised in it carries this index; it is
      // popped after a failure too.
      push_index(k);
      auto r = element();
      pop();
      return r;
    });
    leave();
    return close_seq(inner);
  }

  // Too few elements fail inside the loop; a surplus one is found by close_seq, which then meets a
  // comma where the bracket should be. `[1]` for size 2 gives "invalid length 1, expected a tuple
  // of size 2".
  JsonResult<void> tuple(std::size_t size, FnRef<JsonResult<void>(std::size_t)> element) override {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(wrong_type_here(fmt::format("a tuple of size {}", size)));
    HOLVEX_TRY_VOID(enter());
    bool first = true;
    JsonResult<void> inner;
    for (std::size_t k = 0; k < size; ++k) {
      auto more = next_element(first);
      if (!more) {
        inner = std::unexpected(more.error());
        break;
      }
      if (!*more) {
        inner = std::unexpected(fault(fmt::format("invalid length {}, expected a tuple of size {}", k, size)));
        break;
      }
      push_index(k);
      inner = element(k);
      pop();
      if (!inner) break;
    }
    leave();
    return close_seq(inner);
  }

  // Repeated keys are not detected here: entry runs once for each occurrence, in text order.
  JsonResult<void> map(FnRef<JsonResult<void>(const std::string&)> entry) override {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c != '{') return std::unexpected(wrong_type_here("a map"));
    HOLVEX_TRY_VOID(enter());
    auto inner = each_member([&](const std::string& key) -> JsonResult<void> {
      HOLVEX_TRY_VOID(colon());
      push_key(key);
      auto r = entry(key);
      pop();
      return r;
    });
    leave();
    return close_map(inner);
  }

  // Accepts an object, or an array whose elements stand for the shape's keys in order. Fields of
  // an object arrive in text order, so the callback must not count on the order of the shape.
  JsonResult<void> record(const RecordShape& shape, FnRef<JsonResult<void>(std::size_t)> field) override {
    const std::size_t n = shape.keys.size();
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    if (*c == '{') {
      HOLVEX_TRY_VOID(enter());
      std::vector<bool> seen(n, false);
      auto inner = each_member([&](const std::string& key) -> JsonResult<void> {
        const std::size_t idx = index_of(shape, key);
        // Refused at the key, before its value is read.
        if (idx < n && seen[idx]) return std::unexpected(fault(fmt::format("duplicate field `{}`", shape.keys[idx])));
        if (idx == n && shape.unknown == UnknownFields::Refuse)
          return std::unexpected(fault(unknown_field_text(key, shape.keys)));
        HOLVEX_TRY_VOID(colon());
        if (idx == n) {
          // skip_value checks the syntax without spending depth, while value() below builds and
          // drops a json and so applies the depth limit.
          if (shape.unknown == UnknownFields::Skip) return skip_value();
          HOLVEX_TRY_VOID(value());
          return {};
        }
        seen[idx] = true;
        push_key(shape.keys[idx]);
        auto r = field(idx);
        pop();
        return r;
      });
      // Asked only after the members were read without fault, so a missing key does not hide an
      // earlier error.
      if (inner) inner = missing_field(shape, seen);
      leave();
      return close_map(inner);
    }
    if (*c == '[') {
      HOLVEX_TRY_VOID(enter());
      bool first = true;
      bool ended = false;
      JsonResult<void> inner;
      for (std::size_t k = 0; k < n; ++k) {
        if (!ended) {
          auto more = next_element(first);
          if (!more) {
            inner = std::unexpected(more.error());
            break;
          }
          // Once the list has ended, next_element is not asked again and the remaining keys need
          // only be Defaulted. field is not called for those, so `[1]` suits a two-key shape whose
          // second key has a default, and the caller has to supply it.
          ended = !*more;
        }
        if (ended) {
          if (shape.presence[k] == Presence::Defaulted) continue;
          inner = std::unexpected(fault(missing_length_text(k, shape)));
          break;
        }
        push_key(shape.keys[k]);
        inner = field(k);
        pop();
        if (!inner) break;
      }
      leave();
      return close_seq(inner);
    }
    return std::unexpected(wrong_type_here(fmt::format("struct {}", shape.name)));
  }

  // Accepts the name by itself, or an object with the name as its one key and null as its value:
  // `"fast"` and `{"fast": null}` both give the index of fast.
  JsonResult<std::size_t> variant(const std::vector<std::string>& names) override {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    auto name = [&]() -> JsonResult<std::size_t> {
      auto c2 = skip_ws();
      if (!c2) return std::unexpected(peek_error("EOF while parsing a value"));
      if (*c2 != '"') return std::unexpected(wrong_type_here("variant identifier"));
      ++i_;
      HOLVEX_TRY(auto s, parse_str());
      for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == s) return k;
      return std::unexpected(fix(fault(unknown_variant_text(s, names))));
    };
    if (*c == '"') return name();
    if (*c == '{') {
      HOLVEX_TRY_VOID(enter());
      // Errors from here on are collected in out and not returned, so that leave runs on each
      // path.
      JsonResult<std::size_t> out = name();
      if (out) {
        if (auto r = colon(); !r) out = std::unexpected(r.error());
      }
      if (out) {
        auto d = skip_ws();
        if (!d) {
          out = std::unexpected(peek_error("EOF while parsing a value"));
        } else if (*d == 'n') {
          ++i_;
          if (auto r = parse_ident("ull"); !r) out = std::unexpected(r.error());
        } else {
          out = std::unexpected(wrong_type_here("unit"));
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

  JsonError invalid_type(const json& found, std::string_view expected) override {
    return fix(fault(invalid_type_text(found, expected)));
  }

private:
  // ---- positions ----
  JsonError at(JsonError e, std::size_t index) const {
    std::size_t line = 1, col = 0;
    for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
      if (s_[k] == '\n') {
        ++line;
        col = 0;
      } else {
        ++col;
      }
    }
    e.positioned = true;
    e.line = line;
    e.column = col;
    return e;
  }
  // For a character already consumed. peek_error is for one only looked at, so it counts one
  // further, capped at the end of the text.
  JsonError error(std::string m) const { return at(fault(std::move(m)), i_); }
  JsonError peek_error(std::string m) const { return at(fault(std::move(m)), std::min(s_.size(), i_ + 1)); }

  // Closing a sequence or map whose contents were read (or failed on the way).
  JsonResult<void> close_seq(const JsonResult<void>& inner) {
    // end_seq runs even after a failed read: it may move past the bracket, and a fault without a
    // position takes the one reached then. The inner fault still outranks one from closing.
    auto closed = end_seq();
    if (!inner) return std::unexpected(fix(inner.error()));
    return closed;
  }
  JsonResult<void> close_map(const JsonResult<void>& inner) {
    // For `{}` with a required key, the missing-field fault has no position yet; end_map moves
    // past the brace, so the fault lands on column 2.
    auto closed = end_map();
    if (!inner) return std::unexpected(fix(inner.error()));
    return closed;
  }

  JsonResult<void> missing_field(const RecordShape& shape, const std::vector<bool>& seen) const {
    // Goes in shape order, so of several missing keys the first declared is reported.
    for (std::size_t k = 0; k < shape.keys.size(); ++k)
      if (!seen[k] && shape.presence[k] == Presence::Required)
        return std::unexpected(fault(fmt::format("missing field `{}`", shape.keys[k])));
    return {};
  }

  static std::string invalid_value(const Number& n, std::string_view word) {
    return fmt::format("invalid value: {}, expected {}", describe_json_value(n.as_json()), word);
  }

  // Drops the notes of a value that a repeated key replaces.
  void forget(const json& v) {
    // Goes down through the whole value, since an object at any level may have notes of its own.
    // Erasing is by address, so this must run while the old value still exists and notes_ is set.
    if (v.is_object()) {
      notes_->repeated.erase(v.get_ptr<const json::object_t*>());
      for (const auto& [k, child] : v.items()) forget(child);
    } else if (v.is_array()) {
      for (const auto& child : v) forget(child);
    }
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

  // rest is the word without its first letter, which the caller has taken. A character that does
  // not fit is consumed before the fault so that the column names it: `nux` fails at column 3.
  // What follows the word is left to the next read.
  JsonResult<void> parse_ident(std::string_view rest) {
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
  JsonResult<std::string> parse_str() {
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20)
        return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      if (static_cast<unsigned char>(c) >= 0x80) {
        // Text is UTF-8: a value that is not could never be written out again.
        const auto step = decode_utf8_at(s_, i_ - 1);
        if (!step.ok) return std::unexpected(error("invalid unicode code point"));
        out.append(s_.substr(i_ - 1, step.length));
        i_ += step.length - 1;
        continue;
      }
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
          HOLVEX_TRY(std::uint32_t code, parse_hex4());
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              HOLVEX_TRY(std::uint32_t lo, parse_hex4());
              if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
              code = 0x10000 + ((code - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              return std::unexpected(error("unexpected end of hex escape"));
            }
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          append_utf8(out, code);
          break;
        }
        default: return std::unexpected(error("invalid escape"));
      }
    }
  }

  JsonResult<std::uint32_t> parse_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char c = s_[i_++];
      const int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
      if (d < 0) return std::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  // A number starting at the current character (after an eaten '-' when `negative`).
  JsonResult<Number> parse_number(bool negative) {
    // start lies past any minus, so tok begins with a digit; from_chars into an unsigned type
    // would not accept a sign.
    const std::size_t start = i_;
    auto digit = [&](std::size_t k) { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; };
    auto invalid = [&]() {
      // Steps over the offending character so that the column names it.
      if (i_ < s_.size()) ++i_;
      return std::unexpected(error("invalid number"));
    };
    if (!digit(i_)) return invalid();
    // A leading zero must stand alone: 0, 0.5 and 0e1 pass, 01 does not.
    if (s_[i_] == '0') {
      ++i_;
      if (digit(i_)) return invalid();
    } else {
      while (digit(i_)) ++i_;
    }
    bool is_float = false;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit(i_)) return invalid();
      while (digit(i_)) ++i_;
      is_float = true;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit(i_)) return invalid();
      while (digit(i_)) ++i_;
      is_float = true;
    }
    const std::string_view tok = s_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), u);
      constexpr std::uint64_t kMinMagnitude = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      // An integer too large for its type falls through to strtod, so 18446744073709551616 becomes
      // a double and not an error.
      if (ec == std::errc() && (!negative || u <= kMinMagnitude)) {
        // -0 is stored as a plain unsigned 0 and loses its sign; -0.0 takes the float path and
        // keeps it.
        if (!negative || u == 0) {
          n.kind = Number::Kind::U64;
          n.u = u;
          return n;
        }
        n.kind = Number::Kind::I64;
        // The smallest int64 has the magnitude 2^63, which does not fit the positive range, so it
        // cannot be made by negating a cast.
        n.i = u == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(u);
        return n;
      }
    }
    n.kind = Number::Kind::F64;
    n.f = std::strtod(std::string(tok).c_str(), nullptr);
    if (negative) n.f = -n.f;
    // 1e400 overflows to infinity and is refused, while a value too small for a double, such as
    // 1e-400, becomes zero and passes.
    if (std::isinf(n.f)) return std::unexpected(error("number out of range"));
    return n;
  }

  // A number value where `expected` names what was wanted if it is not one.
  JsonResult<Number> read_number(std::string_view expected) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
    bool negative = false;
    if (*c == '-') {
      negative = true;
      ++i_;
    } else if (!(*c >= '0' && *c <= '9')) {
      return std::unexpected(wrong_type_here(expected));
    }
    return parse_number(negative);
  }

  // The fault for whatever value starts here, its scalars taken first.
  JsonError wrong_type_here(std::string_view expected) {
    // A misspelt word or bad number gives its own syntax error, not a type fault. Scalars are
    // consumed, so the position is their end: `12` where a string is wanted fails at column 2.
    // Arrays and objects are only looked at and stand empty in found, because the message names
    // just "sequence" or "map".
    auto c = skip_ws();
    if (!c) return peek_error("EOF while parsing a value");
    json found;
    switch (*c) {
      case 'n':
        ++i_;
        if (auto r = parse_ident("ull"); !r) return r.error();
        found = nullptr;
        break;
      case 't':
        ++i_;
        if (auto r = parse_ident("rue"); !r) return r.error();
        found = true;
        break;
      case 'f':
        ++i_;
        if (auto r = parse_ident("alse"); !r) return r.error();
        found = false;
        break;
      case '-': {
        ++i_;
        auto n = parse_number(true);
        if (!n) return n.error();
        found = n->as_json();
        break;
      }
      case '"': {
        ++i_;
        auto str = parse_str();
        if (!str) return str.error();
        found = std::move(*str);
        break;
      }
      case '[': found = json::array(); break;
      case '{': found = json::object(); break;
      default:
        if (*c >= '0' && *c <= '9') {
          auto n = parse_number(false);
          if (!n) return n.error();
          found = n->as_json();
          break;
        }
        return peek_error("expected value");
    }
    return fix(fault(invalid_type_text(found, expected)));
  }

  // Reads past one well-formed value without keeping it or spending the nesting budget;
  // iterative, so no depth exhausts the stack.
  JsonResult<void> skip_value() {
    // One closing character for each open container, innermost last; it takes the place of the
    // call stack.
    std::vector<char> closers;
    for (;;) {
      auto c = skip_ws();
      if (!c) return std::unexpected(peek_error("EOF while parsing a value"));
      // Turned false when a container with contents was opened, so that the next turn reads its
      // first value. An empty container is finished at once and counts as a scalar.
      bool scalar = true;
      switch (*c) {
        case 'n': ++i_; HOLVEX_TRY_VOID(parse_ident("ull")); break;
        case 't': ++i_; HOLVEX_TRY_VOID(parse_ident("rue")); break;
        case 'f': ++i_; HOLVEX_TRY_VOID(parse_ident("alse")); break;
        case '"': {
          ++i_;
          HOLVEX_TRY_VOID(parse_str());
          break;
        }
        case '-': {
          ++i_;
          HOLVEX_TRY_VOID(parse_number(true));
          break;
        }
        case '[': {
          ++i_;
          auto d = skip_ws();
          if (d && *d == ']') {
            ++i_;
          } else {
            closers.push_back(']');
            scalar = false;
          }
          break;
        }
        case '{': {
          ++i_;
          auto d = skip_ws();
          if (d && *d == '}') {
            ++i_;
          } else {
            if (!d) return std::unexpected(peek_error("EOF while parsing an object"));
            if (*d != '"') return std::unexpected(peek_error("key must be a string"));
            // The key and its colon are taken here, so that the outer loop starts on a value.
            ++i_;
            HOLVEX_TRY_VOID(parse_str());
            HOLVEX_TRY_VOID(colon());
            closers.push_back('}');
            scalar = false;
          }
          break;
        }
        default:
          if (*c >= '0' && *c <= '9') {
            HOLVEX_TRY_VOID(parse_number(false));
            break;
          }
          return std::unexpected(peek_error("expected value"));
      }
      if (!scalar) continue;
      // A value ended: close what it ended, or move on to the next element or member.
      for (;;) {
        if (closers.empty()) return {};
        auto d = skip_ws();
        const bool list = closers.back() == ']';
        if (!d) return std::unexpected(peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object"));
        if (*d == closers.back()) {
          ++i_;
          closers.pop_back();
          // A closed container is itself a finished value of its parent, so the checks run again.
          // In `[[1],2]` the first `]` ends the inner list, and the comma after it is then judged
          // against the outer one.
          continue;
        }
        if (*d != ',') return std::unexpected(peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`"));
        ++i_;
        auto e = skip_ws();
        if (!e) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*e == ']' || *e == '}') return std::unexpected(peek_error("trailing comma"));
        if (!list) {
          if (*e != '"') return std::unexpected(peek_error("key must be a string"));
          ++i_;
          HOLVEX_TRY_VOID(parse_str());
          HOLVEX_TRY_VOID(colon());
        }
        break;
      }
    }
  }

  JsonResult<void> enter() {
    // The budget reaches 0 at the 128th open container, so 127 levels are allowed. The bracket is
    // consumed only on success.
    if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
    ++i_;
    return {};
  }
  void leave() { ++depth_; }

  JsonResult<void> end_seq() {
    // The caller wants no more elements, so anything but the bracket is a fault. `[1,2]` read as a
    // tuple of size 1 stops at the comma and gives "trailing characters".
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
    }
    return std::unexpected(peek_error("trailing characters"));
  }
  JsonResult<void> end_map() {
    // After a clean read each_member has stopped at the brace, so the faults below arise only when
    // an inner fault already outranks them.
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      ++i_;
      return {};
    }
    if (*c == ',') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }

  // The elements of an array whose bracket was taken, `element(k)` for each, up to the
  // closing bracket (left for the caller).
  template <class F>
  JsonResult<void> each_element(F&& element) {
    bool first = true;
    for (std::size_t k = 0;; ++k) {
      HOLVEX_TRY(const bool more, next_element(first));
      if (!more) return {};
      HOLVEX_TRY_VOID(element(k));
    }
  }
  // The members of an object whose brace was taken: `member(key)` reads each from just
  // after its key, colon included, up to the closing brace (left for the caller).
  template <class F>
  JsonResult<void> each_member(F&& member) {
    bool first = true;
    for (;;) {
      HOLVEX_TRY(auto key, next_key(first));
      if (!key) return {};
      HOLVEX_TRY_VOID(member(*key));
    }
  }

  // Between elements: true when another element follows.
  JsonResult<bool> next_element(bool& first) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing a list"));
    if (*c == ']') return false;
    // No comma is wanted before the first element. The flag is cleared here, so the caller sets it
    // once per list and passes the same variable each time.
    if (first) {
      first = false;
      return true;
    }
    if (*c == ',') {
      ++i_;
      auto d = skip_ws();
      if (!d) return std::unexpected(peek_error("EOF while parsing a value"));
      // Without this, `[1,]` would go on to read an element at the bracket and fail with a less
      // fitting message.
      if (*d == ']') return std::unexpected(peek_error("trailing comma"));
      return true;
    }
    return std::unexpected(peek_error("expected `,` or `]`"));
  }
  // Between members: the next key, or nothing at the closing brace.
  JsonResult<std::optional<std::string>> next_key(bool& first) {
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
    // Both branches leave i_ on the opening quote, which parse_str expects to be taken already.
    ++i_;
    HOLVEX_TRY(auto key, parse_str());
    return std::optional<std::string>(std::move(key));
  }
  JsonResult<void> colon() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error("EOF while parsing an object"));
    if (*c != ':') return std::unexpected(peek_error("expected `:`"));
    ++i_;
    return {};
  }

  std::string_view s_;
  // The next character to read. It only moves forward, so a value cannot be read twice.
  std::size_t i_ = 0;
  // Containers that may still be opened: enter counts down, leave counts up.
  int depth_ = kJsonDepthLimit;
  ParsedJson* notes_;
};

// ---- Parsed values ----

class ValueSource final : public JsonSource {
public:
  // Only pointers are kept, so value and notes must outlive the source. The notes must belong to
  // this very tree, because they are keyed by the addresses of its objects.
  ValueSource(const json& v, const ParsedJson* notes, bool track_path)
      : JsonSource(track_path), cur_(&v), notes_(notes) {}

  JsonResult<bool> null() override { return cur_->is_null(); }

  JsonResult<std::string> string() override {
    if (cur_->is_string()) return cur_->get<std::string>();
    return std::unexpected(invalid_type(*cur_, "a string"));
  }

  JsonResult<bool> boolean() override {
    if (cur_->is_boolean()) return cur_->get<bool>();
    return std::unexpected(invalid_type(*cur_, "a boolean"));
  }

  JsonResult<std::uint64_t> unsigned_int(std::uint64_t max, std::string_view word) override {
    const json& v = *cur_;
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > max) return std::unexpected(invalid_value(v, word));
      return n;
    }
    // The unsigned test has to come first, since is_number_integer is true for unsigned numbers as
    // well. A json built from an int is signed even when positive, so 5 may arrive here and is
    // accepted.
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < 0 || static_cast<std::uint64_t>(n) > max) return std::unexpected(invalid_value(v, word));
      return static_cast<std::uint64_t>(n);
    }
    return std::unexpected(invalid_type(v, word));
  }

  JsonResult<std::int64_t> signed_int(std::int64_t min, std::int64_t max, std::string_view word) override {
    const json& v = *cur_;
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, word));
      return static_cast<std::int64_t>(n);
    }
    if (v.is_number_integer()) {
      const auto n = v.get<std::int64_t>();
      if (n < min || n > max) return std::unexpected(invalid_value(v, word));
      return n;
    }
    return std::unexpected(invalid_type(v, word));
  }

  JsonResult<double> float64() override {
    if (cur_->is_number()) return cur_->get<double>();
    return std::unexpected(invalid_type(*cur_, "f64"));
  }

  JsonResult<json> value() override {
    // A tree built in code never went through enter, so its depth is checked before the copy. It
    // is counted from the current value, not from the root.
    if (nested_too_deep(*cur_)) return std::unexpected(fault("recursion limit exceeded"));
    return *cur_;
  }

  JsonResult<void> sequence(FnRef<JsonResult<void>()> element) override {
    const json& v = *cur_;
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    for (std::size_t k = 0; k < v.size(); ++k) {
      HOLVEX_TRY_VOID(at_element(v[k], k, [&] { return element(); }));
    }
    return {};
  }

  JsonResult<void> tuple(std::size_t size, FnRef<JsonResult<void>(std::size_t)> element) override {
    const json& v = *cur_;
    if (!v.is_array()) return std::unexpected(invalid_type(v, fmt::format("a tuple of size {}", size)));
    for (std::size_t k = 0; k < size; ++k) {
      if (k >= v.size())
        return std::unexpected(fault(fmt::format("invalid length {}, expected a tuple of size {}", k, size)));
      HOLVEX_TRY_VOID(at_element(v[k], k, [&] { return element(k); }));
    }
    // Surplus elements are reported after the wanted ones were read, so a fault inside an element
    // comes first.
    return fewer_elements(v, size);
  }

  JsonResult<void> map(FnRef<JsonResult<void>(const std::string&)> entry) override {
    const json& v = *cur_;
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    for (auto it = v.begin(); it != v.end(); ++it) {
      HOLVEX_TRY_VOID(at_key(it.value(), it.key(), [&] { return entry(it.key()); }));
    }
    return {};
  }

  JsonResult<void> record(const RecordShape& shape, FnRef<JsonResult<void>(std::size_t)> field) override {
    const json& v = *cur_;
    const std::size_t n = shape.keys.size();
    if (v.is_object()) {
      // A json object holds each key once, so repeats are known only through the notes. The check
      // comes before any field is read.
      if (auto dup = repeated_field(v)) return std::unexpected(fault(fmt::format("duplicate field `{}`", *dup)));
      std::vector<bool> seen(n, false);
      // Keys in the value's own (sorted) order; unknown ones skip unless refused.
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::size_t idx = index_of(shape, it.key());
        if (idx == n) {
          if (shape.unknown == UnknownFields::Refuse)
            return std::unexpected(fault(unknown_field_text(it.key(), shape.keys)));
          continue;
        }
        seen[idx] = true;
        HOLVEX_TRY_VOID(at_key(it.value(), shape.keys[idx], [&] { return field(idx); }));
      }
      for (std::size_t k = 0; k < n; ++k)
        if (!seen[k] && shape.presence[k] == Presence::Required)
          return std::unexpected(fault(fmt::format("missing field `{}`", shape.keys[k])));
      return {};
    }
    if (v.is_array()) {
      for (std::size_t k = 0; k < n; ++k) {
        if (k >= v.size()) {
          if (shape.presence[k] == Presence::Defaulted) continue;
          return std::unexpected(fault(missing_length_text(k, shape)));
        }
        HOLVEX_TRY_VOID(at_key(v[k], shape.keys[k], [&] { return field(k); }));
      }
      return fewer_elements(v, n);
    }
    return std::unexpected(invalid_type(v, fmt::format("struct {}", shape.name)));
  }

  JsonResult<std::size_t> variant(const std::vector<std::string>& names) override {
    const json& v = *cur_;
    auto match = [&](const std::string& name) -> JsonResult<std::size_t> {
      for (std::size_t k = 0; k < names.size(); ++k)
        if (names[k] == name) return k;
      return std::unexpected(fault(unknown_variant_text(name, names)));
    };
    if (v.is_string()) return match(v.get<std::string>());
    if (v.is_object()) {
      if (v.size() != 1) return std::unexpected(fault("invalid value: map, expected map with a single key"));
      auto it = v.begin();
      HOLVEX_TRY(const std::size_t k, match(it.key()));
      if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
      return k;
    }
    return std::unexpected(invalid_type(v, "string or map"));
  }

  // Adds no position, unlike TextSource: a tree has no lines or columns.
  JsonError invalid_type(const json& found, std::string_view expected) override {
    return fault(invalid_type_text(found, expected));
  }

private:
  JsonError invalid_value(const json& v, std::string_view word) const {
    return fault(fmt::format("invalid value: {}, expected {}", describe_json_value(v), word));
  }

  JsonResult<void> fewer_elements(const json& v, std::size_t n) const {
    // Three elements where two are wanted give "invalid length 3, expected fewer elements in
    // array". Too few are caught in the callers' loops.
    if (v.size() > n)
      return std::unexpected(fault(fmt::format("invalid length {}, expected fewer elements in array", v.size())));
    return {};
  }

  // The first key the record's object repeated, one it ignores included: a repeat is
  // refused rather than silently resolved.
  std::optional<std::string> repeated_field(const json& v) const {
    if (!notes_) return std::nullopt;
    // Looks up the address that TextSource::value stored, so it finds nothing for a copied tree.
    // Without notes the repeats cannot be known and the record is read as it stands.
    auto it = notes_->repeated.find(v.get_ptr<const json::object_t*>());
    if (it == notes_->repeated.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }

  template <class F>
  JsonResult<void> at_element(const json& child, std::size_t index, F&& read) {
    push_index(index);
    return within(child, read);
  }
  template <class F>
  JsonResult<void> at_key(const json& child, std::string_view key, F&& read) {
    push_key(key);
    return within(child, read);
  }
  // Reads `child` as the current value, then steps back out of it (the path step pushed).
  template <class F>
  JsonResult<void> within(const json& child, F& read) {
    // cur_ and the path are restored after a failure too, because r is held until the end. A fault
    // has copied the path by then, so popping does not change it.
    const json* saved = std::exchange(cur_, &child);
    auto r = read();
    pop();
    cur_ = saved;
    return r;
  }

  const json* cur_;
  const ParsedJson* notes_;
};

}  // namespace

std::string JsonError::text(bool with_path) const {
  std::string out = with_path && !path.empty() ? path + ": " + message : message;
  if (positioned) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

// Containers are named by kind alone, whatever they hold, while strings are quoted whole.
// found_words takes this wording apart again, so the two must change together.
std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", display_float(v.get<double>()));
    case json::value_t::string: return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

namespace {

// What the reader calls a kind of value, as a person names it.
std::string kind_words(std::string_view kind) {
  // Compiled once, on first use, and tried in order. The patterns cover the whole text: "a tuple
  // of size 3" gives "a list", and a wording that fits none is handed back unchanged.
  static const std::vector<std::pair<std::regex, std::string>> kinds = {
      {std::regex(R"(^(?:i8|i16|i32|i64|u8|u16|u32|u64|usize|isize)$)"), "a whole number"},
      {std::regex(R"(^(?:f32|f64)$)"), "a number"},
      {std::regex(R"(^a (?:string|character)$)"), "a text"},
      {std::regex(R"(^a boolean$)"), "true or false"},
      {std::regex(R"(^(?:a sequence|a tuple of size \d+)$)"), "a list"},
      {std::regex(R"(^(?:struct \w+|a map)$)"), "a group of settings"},
      {std::regex(R"(^newtype variant$)"), "a choice with its value"},
      {std::regex(R"(^(?:unit variant|string or map)$)"), "one of its named choices"},
  };
  for (const auto& [re, words] : kinds)
    if (std::regex_match(kind.begin(), kind.end(), re)) return words;
  return std::string(kind);
}

// What the reader calls a value it found, as a person names it.
std::string found_words(std::string_view found) {
  // Takes the wording of describe_json_value: "integer `5`" becomes "the number 5" and "boolean
  // `true`" becomes "true".
  std::match_results<std::string_view::const_iterator> m;
  static const std::regex number(R"(^(?:integer|floating point) `(.*)`$)");
  static const std::regex boolean(R"(^boolean `(.*)`$)");
  if (found == "null") return "nothing";
  if (found == "unit variant") return "a choice without its value";
  if (found == "sequence") return "a list";
  if (found == "map") return "a group of settings";
  if (found.starts_with("string ")) return "the text " + std::string(found.substr(7));
  if (std::regex_match(found.begin(), found.end(), m, number)) return "the number " + m[1].str();
  if (std::regex_match(found.begin(), found.end(), m, boolean)) return m[1].str();
  return std::string(found);
}

}  // namespace

// Works on the text of a fault, not on a JsonError. A leading path is split off, then the rest is
// tried against each known wording; a text that fits none comes back whole, path included. "width:
// invalid type: null, expected u32" becomes “width”: nothing is given where a whole number is
// wanted.
std::string settings_fault_words(std::string_view fault) {
  std::string path;
  std::string_view rest = fault;
  // The part before the colon may hold no blank, so "invalid type: null" is not taken for a path.
  static const std::regex path_prefix(R"(^([\w.\[\]]+): )");
  std::match_results<std::string_view::const_iterator> m;
  if (std::regex_search(rest.begin(), rest.end(), m, path_prefix)) {
    path = m[1].str();
    rest.remove_prefix(static_cast<std::size_t>(m.length(0)));
  }
  auto where = [&](std::string_view what) { return path.empty() ? std::string(what) : fmt::format("“{}”: {}", path, what); };
  // regex_match demands the whole text, so a missing-field fault that still ends in a line and
  // column does not fit.
  static const std::regex missing(R"(^missing field `([^`]*)`$)");
  static const std::regex unknown_field(R"(^unknown field `([^`]*)`, expected .*$)");
  static const std::regex unknown_variant(R"(^unknown variant `([^`]*)`, expected (.*)$)");
  static const std::regex wrong_type(R"(^invalid type: (.*), expected (.*)$)");
  if (std::regex_match(rest.begin(), rest.end(), m, missing)) return where(fmt::format("“{}” is missing", m[1].str()));
  if (std::regex_match(rest.begin(), rest.end(), m, unknown_field))
    return where(fmt::format("“{}” is not one of its settings", m[1].str()));
  if (std::regex_match(rest.begin(), rest.end(), m, unknown_variant)) {
    // Both "one of `a`, `b`, `c`" and "`a` or `b`" come down to a plain comma list: "a, b, c" and
    // "a, b".
    std::string choices = std::regex_replace(m[2].str(), std::regex("`"), "");
    choices = std::regex_replace(choices, std::regex("^one of "), "");
    choices = std::regex_replace(choices, std::regex(" or "), ", ");
    return where(fmt::format("“{}” is not one of {}", m[1].str(), choices));
  }
  if (std::regex_match(rest.begin(), rest.end(), m, wrong_type)) {
    const std::string found = found_words(m[1].str());
    const std::string wanted = kind_words(m[2].str());
    if (found == "nothing" && wanted == "a group of settings") return where("no settings are given");
    return where(fmt::format("{} is given where {} is wanted", found, wanted));
  }
  return std::string(fault);
}

// marks_ keeps the length of path_ before each step, so pop can cut it back exactly. Key b after a
// gives "a.b", and push_index(2) then gives "a.b[2]". With track_path_ off, the path methods do
// nothing.
void JsonSource::push_key(std::string_view key) {
  if (!track_path_) return;
  marks_.push_back(path_.size());
  if (!path_.empty()) path_ += '.';
  path_ += key;
}

void JsonSource::push_index(std::size_t index) {
  if (!track_path_) return;
  marks_.push_back(path_.size());
  path_ += fmt::format("[{}]", index);
}

void JsonSource::pop() {
  if (!track_path_) return;
  // Needs a matching push, since back() on an empty marks_ is undefined.
  path_.resize(marks_.back());
  marks_.pop_back();
}

// The path is copied when the fault is made, so a fault must be built before its step is popped.
// No position is set here; TextSource::fix adds it.
JsonError JsonSource::fault(std::string message) const {
  JsonError e;
  e.message = std::move(message);
  if (track_path_) e.path = path_;
  return e;
}

Result<ParsedJson> parse_json_text(std::string_view text, AppError::Kind kind) {
  ParsedJson out;
  TextSource src(text, false, &out);
  auto v = src.value();
  JsonResult<void> done = v ? src.finish() : JsonResult<void>(std::unexpected(v.error()));
  if (!done) return fail(AppError(kind, "parse error: " + src.fix(done.error()).text()));
  // Moving keeps the address of each object, which the notes in out.repeated rely on; a copy would
  // cut them loose.
  out.value = std::move(*v);
  return out;
}

// Malformed text and text nested too deep both give nullopt, while a valid `null` gives a json
// that holds null. The error, and with it the kind passed here, is dropped.
std::optional<json> json_value_or_none(std::string_view text) {
  auto parsed = parse_json_text(text, AppError::Kind::Internal);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

// The 128th open bracket triggers a full parse, because its error carries a position and may name
// an earlier fault. The plain message covers the case where that parse succeeds.
Result<void> refuse_deep_json_text(std::string_view text, AppError::Kind kind) {
  // A scan of the brackets outside strings: cheap, and blind to any other fault.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Passes over the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth >= kJsonDepthLimit) {
        auto parsed = parse_json_text(text, kind);
        if (!parsed) return fail(parsed.error());
        return fail(AppError(kind, "parse error: recursion limit exceeded"));
      }
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return {};
}

namespace json_detail {

// The body is expected to read one value, and finish refuses whatever follows it. fix gives faults
// raised by the body itself the position the reader had reached.
JsonResult<void> read_text(std::string_view text, bool track_path, Body body) {
  TextSource src(text, track_path, nullptr);
  if (auto r = body(src); !r) return std::unexpected(src.fix(r.error()));
  return src.finish();
}

// A null parsed turns off the check for repeated keys. No finish step is needed, as nothing can
// follow the root of a tree.
JsonResult<void> read_value(const json& value, const ParsedJson* parsed, bool track_path, Body body) {
  ValueSource src(value, parsed, track_path);
  return body(src);
}

}  // namespace json_detail

JsonResult<void> with_json_value_source(const json& value, json_detail::Body body) {
  return json_detail::read_value(value, nullptr, false, body);
}

}  // namespace holvex::base
