#include "commands/rename.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "bridge/dispatch.hpp"
#include "base/utf8.hpp"
#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "parser/common.hpp"

namespace holvex::commands {

namespace {

// A new name longer than this is refused: a padding width or repeated tokens could
// otherwise make names (and replies) of megabytes.
constexpr std::size_t kMaxName = kMaxNameBytes;

AppError too_long() { return AppError::Metadata("Rename pattern expands past 4096 bytes"); }

// Unicode forms of the Perl classes (RE2's own are ASCII only).
constexpr std::string_view kDigit = R"(\p{Nd})";
constexpr std::string_view kSpaceItems = R"(\t-\r\x{85}\p{Z})";
constexpr std::string_view kWordItems = R"(\p{L}\p{M}\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D})";

// False, leaving `text` as it was, once the result would pass `limit` bytes.
bool replace_all(std::string& text, std::string_view token, std::string_view with, std::size_t limit) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(token, from)) != std::string::npos; from = at + token.size()) {
    out.append(text, from, at - from);
    out.append(with);
    if (out.size() > limit) return false;
  }
  if (from == 0) return true;
  out.append(text, from);
  if (out.size() > limit) return false;
  text = std::move(out);
  return true;
}

std::string two_digits(unsigned v) { return fmt::format("{:02}", v); }

// The width of "{n:0DIGITS}": ASCII digits that fit in 64 bits, else 1.
std::uint64_t pad_width(std::string_view digits) {
  std::uint64_t w = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 1;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (w > (UINT64_MAX - d) / 10) return 1;
    w = w * 10 + d;
  }
  return w;
}

Result<std::string> expand_template(std::string_view pattern, const model::ClipInfo& clip, std::string_view camera,
                                    std::uint32_t number) {
  // Compiled once, shared by every thread.
  static const RE2 kNumberToken(R"(\{n:0(\p{Nd}+)\})");
  // Every step's text stays under this: a later step may still shrink it (an empty name).
  const std::size_t limit = std::max(kMaxName, pattern.size());
  const std::string digits = std::to_string(number);
  std::string text;
  {
    re2::StringPiece rest(pattern.data(), pattern.size());
    re2::StringPiece digits_group;
    const char* copied = pattern.data();
    while (RE2::FindAndConsume(&rest, kNumberToken, &digits_group)) {
      const char* token = digits_group.data() - 4;  // "{n:0" before the digits
      text.append(copied, token);
      const std::uint64_t w = pad_width(std::string_view(digits_group.data(), digits_group.size()));
      if (w > kMaxName || text.size() + w > limit) return fail(too_long());
      if (digits.size() < w) text.append(static_cast<std::size_t>(w) - digits.size(), '0');
      text += digits;
      copied = rest.data();
    }
    text.append(copied, pattern.data() + pattern.size());
  }
  std::string date = "unknown";
  if (clip.created_at && clip.created_at->size() >= 10 && base::is_utf8_char_start(*clip.created_at, 10))
    date = clip.created_at->substr(0, 10);
  std::string tc = "00-00-00-00";
  if (clip.timecode_in) {
    const auto& t = *clip.timecode_in;
    tc = two_digits(t.hours) + "-" + two_digits(t.minutes) + "-" + two_digits(t.seconds) + "-" + two_digits(t.frames);
  }
  const std::string res =
      clip.resolution ? fmt::format("{}x{}", clip.resolution->first, clip.resolution->second) : "unknown";
  const std::pair<std::string_view, std::string_view> steps[] = {
      {"{n}", digits},
      {"{name}", clip.name},
      {"{date}", date},
      {"{tc}", tc},
      {"{cam}", camera.empty() ? std::string_view("unknown") : camera},
      {"{codec}", clip.codec ? std::string_view(*clip.codec) : std::string_view("unknown")},
      {"{res}", res},
  };
  for (const auto& [token, with] : steps)
    if (!replace_all(text, token, with, limit)) return fail(too_long());
  if (text.size() > kMaxName) return fail(too_long());
  return text;
}

bool is_name_byte(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// The replacement with "$1", "$name", "${1}", "${name}" and "$$" expanded; an unbraced
// reference is the longest run of letters, digits and "_"; a group that does not exist or
// took no part inserts nothing.
void expand_replacement(std::string& out, std::string_view rep, const std::vector<re2::StringPiece>& groups,
                        const std::map<std::string, int>& names) {
  auto insert = [&](std::string_view ref) {
    // A number: decimal digits, a leading "+" allowed, that fit in 32 bits.
    std::optional<std::size_t> index = parser::parse_u32(ref);
    if (!index) {
      auto it = names.find(std::string(ref));
      if (it != names.end()) index = static_cast<std::size_t>(it->second);
    }
    if (index && *index < groups.size() && groups[*index].data()) out.append(groups[*index].data(), groups[*index].size());
  };
  while (!rep.empty()) {
    const auto dollar = rep.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(rep.substr(0, dollar));
    rep.remove_prefix(dollar);
    if (rep.size() >= 2 && rep[1] == '$') {
      out += '$';
      rep.remove_prefix(2);
      continue;
    }
    if (rep.size() >= 2 && rep[1] == '{') {
      const auto close = rep.find('}', 2);
      if (close != std::string_view::npos) {
        insert(rep.substr(2, close - 2));
        rep.remove_prefix(close + 1);
        continue;
      }
    } else {
      std::size_t end = 1;
      while (end < rep.size() && is_name_byte(rep[end])) ++end;
      if (end > 1) {
        insert(rep.substr(1, end - 1));
        rep.remove_prefix(end);
        continue;
      }
    }
    out += '$';
    rep.remove_prefix(1);
  }
  out.append(rep);
}


// A word character as \w reads it: Unicode letters, marks, digits, connector punctuation.
bool is_word_char(std::string_view text, std::size_t pos) {
  static const RE2 kWord(fmt::format("[{}]", kWordItems));
  const auto step = base::decode_utf8_at(text, pos);
  if (!step.ok) return false;
  return RE2::FullMatch(re2::StringPiece(text.data() + pos, step.length), kWord);
}

// Unicode \b at a character start: a word character on one side only.
bool at_word_boundary(std::string_view text, std::size_t pos) {
  std::size_t before = pos;
  while (before > 0 && !base::is_utf8_char_start(text, --before)) {
  }
  const bool left = pos > 0 && is_word_char(text, before);
  const bool right = pos < text.size() && is_word_char(text, pos);
  return left != right;
}

// One piece of a find expression as RE2 reads it, for the rewrites that walk it: text kept
// as it is (\Q…\E quoted text, a [:name:] inside a class), an escape pair, the opening of a
// class ("[" or "[^"), or any other character. `in_class` is whether the piece lies inside a
// class; a class's closing "]" still does.
struct RegexPiece {
  enum Kind { kAsIs, kEscape, kClassOpen, kChar } kind;
  std::string_view text;
  std::size_t pos;
  bool in_class;
};

// Hands each piece of `x` to `on_piece` in order; the walk stops when it answers false.
template <typename OnPiece>
void walk_regex(std::string_view x, OnPiece&& on_piece) {
  bool in_class = false;
  std::size_t class_start = 0;  // where the class's items begin (after "[" or "[^")
  const auto run_to = [&](std::size_t i, std::string_view stop_at) {
    const auto stop = x.find(stop_at, i + 2);
    return stop == std::string_view::npos ? x.size() : stop + stop_at.size();
  };
  for (std::size_t i = 0; i < x.size(); ++i) {
    const char ch = x[i];
    RegexPiece piece{RegexPiece::kChar, x.substr(i, 1), i, in_class};
    if (ch == '\\' && i + 1 < x.size()) {
      if (x[i + 1] == 'Q') {  // quoted text runs to \E as it is
        const std::size_t end = run_to(i, "\\E");
        piece = {RegexPiece::kAsIs, x.substr(i, end - i), i, in_class};
      } else {
        piece = {RegexPiece::kEscape, x.substr(i, 2), i, in_class};
      }
    } else if (!in_class && ch == '[') {
      const std::size_t len = i + 1 < x.size() && x[i + 1] == '^' ? 2 : 1;
      piece = {RegexPiece::kClassOpen, x.substr(i, len), i, false};
      in_class = true;
      class_start = i + len;
    } else if (in_class && ch == '[' && i + 1 < x.size() && x[i + 1] == ':') {  // [:alpha:]
      const std::size_t end = run_to(i, ":]");
      piece = {RegexPiece::kAsIs, x.substr(i, end - i), i, true};
    } else if (in_class && ch == ']' && i != class_start) {
      in_class = false;
    }
    if (!on_piece(piece)) return;
    i += piece.text.size() - 1;
  }
}

// \b or \B at the start and at the end of a find expression: RE2's are ASCII only, so they
// are taken off the expression and checked on the edges of each match instead.
struct WordEdges {
  std::optional<bool> start, end;  // true: \b, false: \B
};

Result<std::string> take_word_edges(std::string_view find, WordEdges& edges) {
  constexpr std::string_view kEdgesOnly =
      "\\b and \\B are taken only at the start or the end of the expression";
  std::string core;
  std::string_view refused;
  bool alternation = false;
  int depth = 0;
  walk_regex(find, [&](const RegexPiece& piece) {
    if (piece.kind == RegexPiece::kEscape) {
      const char e = piece.text[1];
      if (e == 'C') {
        refused = "\\C (one byte) is not allowed in a rename";
        return false;
      }
      if ((e == 'b' || e == 'B') && !piece.in_class) {
        const bool top = depth == 0;
        if (top && piece.pos == 0) edges.start = e == 'b';
        else if (top && piece.pos + 2 == find.size()) edges.end = e == 'b';
        else {
          refused = kEdgesOnly;
          return false;
        }
        return true;
      }
    } else if (piece.kind == RegexPiece::kChar && !piece.in_class) {
      const char ch = piece.text[0];
      if (ch == '(') ++depth;
      else if (ch == ')' && depth > 0) --depth;
      else if (ch == '|' && depth == 0) alternation = true;
    }
    core.append(piece.text);
    return true;
  });
  if (refused.empty() && alternation && (edges.start || edges.end))
    refused = kEdgesOnly;
  if (!refused.empty()) return fail(AppError::Metadata("Invalid regex '{}': {}", find, refused));
  return core;
}

Result<std::string> find_replace(std::string_view body, std::string_view name) {
  const auto slash = body.find('/');
  if (slash == std::string_view::npos)
    return fail(AppError::Metadata("Invalid regex pattern: missing separator after find"));
  const std::string_view find = body.substr(0, slash);
  std::string_view rep = body.substr(slash + 1);
  if (!rep.empty() && rep.back() == '/') rep.remove_suffix(1);

  WordEdges edges;
  HOLVEX_TRY(const std::string core, take_word_edges(find, edges));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_encoding(RE2::Options::EncodingUTF8);
  const RE2 re(unicode_perl_classes(core), options);
  if (!re.ok()) return fail(AppError::Metadata("Invalid regex '{}': {}", find, re.error()));
  const auto edge_holds = [&](const std::optional<bool>& edge, std::size_t pos) {
    return !edge || at_word_boundary(name, pos) == *edge;
  };

  // A name already longer than the bound may keep its length, never grow.
  const std::size_t limit = std::max(kMaxName, name.size());
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const re2::StringPiece text(name.data(), name.size());
  std::string out;
  std::size_t copied = 0, search_from = 0;
  std::optional<std::size_t> last_match;
  while (search_from <= name.size()) {
    if (!re.Match(text, search_from, name.size(), RE2::UNANCHORED, groups.data(), n)) break;
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - name.data());
    const std::size_t end = start + groups[0].size();
    // RE2 searches bytes: a match with an edge inside a character, or failing a word edge,
    // is none, and the search goes on from the next character.
    if (!base::is_utf8_char_start(name, start) || !base::is_utf8_char_start(name, end) || !edge_holds(edges.start, start) ||
        !edge_holds(edges.end, end)) {
      search_from = base::next_utf8_char(name, start);
      continue;
    }
    if (start == end) {
      search_from = base::next_utf8_char(name, end);
      // An empty match right where the previous match ended is not one.
      if (last_match == end) continue;
    } else {
      search_from = end;
    }
    last_match = end;
    out.append(name.substr(copied, start - copied));
    expand_replacement(out, rep, groups, re.NamedCapturingGroups());
    if (out.size() > limit) return fail(too_long());
    copied = end;
  }
  out.append(name.substr(copied));
  if (out.size() > limit) return fail(too_long());
  return out;
}

struct BatchArgs {
  std::string card_id;
  std::vector<std::string> clip_ids;
  std::string pattern;
  std::uint32_t start = 0;
};

Result<ojson> batch(bridge::CallContext& c, bool apply) {
  const BatchArgs a{c.get<std::string>("cardId"), c.get<std::vector<std::string>>("clipIds"),
                    c.get<std::string>("pattern"), c.get<std::uint32_t>("startNum")};
  HOLVEX_TRY(auto state, c.service<card::AppState>().lock());
  auto card = state->cards.find(a.card_id);
  if (card == state->cards.end()) return fail(AppError::NotFound("Card {} not found", a.card_id));
  const std::string camera = card->second.camera_model.value_or("");
  std::vector<RenameResult> out;
  for (std::size_t i = 0; i < a.clip_ids.size(); ++i) {
    auto& clips = card->second.clips;
    auto clip = std::find_if(clips.begin(), clips.end(), [&](const model::ClipInfo& x) { return x.id == a.clip_ids[i]; });
    if (clip == clips.end()) return fail(AppError::NotFound("Clip {} not found", a.clip_ids[i]));
    const auto number = static_cast<std::uint32_t>(a.start + i);
    HOLVEX_TRY(auto new_name, apply_rename_pattern(a.pattern, *clip, camera, number));
    out.push_back({a.clip_ids[i], clip->name, new_name});
    if (apply) clip->name = std::move(new_name);
  }
  return base::write_field_value(out);
}

}  // namespace

std::string unicode_perl_classes(std::string_view x) {
  std::string out;
  out.reserve(x.size());
  walk_regex(x, [&](const RegexPiece& piece) {
    if (piece.kind != RegexPiece::kEscape) {
      out.append(piece.text);
      return true;
    }
    const char e = piece.text[1];
    if (piece.in_class) {
      if (e == 'd') out.append(kDigit);
      else if (e == 's') out.append(kSpaceItems);
      else if (e == 'w') out.append(kWordItems);
      else out.append(piece.text);
    } else if (e == 'd' || e == 'D') {
      out.append(e == 'd' ? kDigit : std::string_view(R"(\P{Nd})"));
    } else if (e == 's' || e == 'S' || e == 'w' || e == 'W') {
      out.append(e == 'S' || e == 'W' ? "[^" : "[");
      out.append(e == 's' || e == 'S' ? kSpaceItems : kWordItems);
      out += ']';
    } else {
      out.append(piece.text);
    }
    return true;
  });
  return out;
}

Result<void> check_new_name(std::string_view what, std::string_view name) {
  if (name.size() <= kMaxNameBytes) return {};
  return fail(AppError::Metadata("{} may be at most {} bytes long; this one is {} bytes", what, kMaxNameBytes,
                                 name.size()));
}

Result<void> check_changed_name(std::string_view what, const std::optional<std::string>& name) {
  return name ? check_new_name(what, *name) : Result<void>{};
}

Result<std::string> apply_rename_pattern(std::string_view pattern, const model::ClipInfo& clip,
                                         std::string_view camera, std::uint32_t number) {
  if (pattern.starts_with("s/")) return find_replace(pattern.substr(2), clip.name);
  return expand_template(pattern, clip, camera, number);
}

void register_rename_commands(bridge::Dispatcher& d) {
  d.set_handler("batch_rename_clips", [](bridge::CallContext& c) { return batch(c, true); });
  d.set_handler("preview_batch_rename", [](bridge::CallContext& c) { return batch(c, false); });
  d.set_handler("rename_clip", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card_id = c.get<std::string>("cardId");
    const auto clip_id = c.get<std::string>("clipId");
    auto new_name = c.get<std::string>("newName");
    HOLVEX_TRY_VOID(check_new_name("A clip's name", new_name));
    HOLVEX_TRY(auto state, c.service<card::AppState>().lock());
    auto card = state->cards.find(card_id);
    if (card == state->cards.end()) return fail(AppError::NotFound("Card {} not found", card_id));
    auto& clips = card->second.clips;
    auto clip = std::find_if(clips.begin(), clips.end(), [&](const model::ClipInfo& x) { return x.id == clip_id; });
    if (clip == clips.end()) return fail(AppError::NotFound("Clip {} not found", clip_id));
    std::swap(clip->name, new_name);
    return ojson(new_name);
  });
}

}  // namespace holvex::commands
