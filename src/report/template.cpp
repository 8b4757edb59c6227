/*
 * Turns template source into text in three stages: a lexer cuts it into text pieces and tags, a
 * recursive parser builds a tree of nodes and expressions, and a renderer walks that tree against
 * a JSON context. Adding a template does the first two stages, while parents are looked up when it
 * is rendered. Rendering follows the chain of parents, starts at the root's body and fills each
 * block from the definition nearest to the requested template. Lists can be supplied lazily and
 * text handed to a sink in pieces, so neither has to be in memory whole. Failures inside a
 * template carry its name, line and column.
 */
#include "report/template.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "report/display.hpp"

namespace holvex::report {

namespace {

// Bounds that keep hostile templates from exhausting the stack or the machine. Real reports
// stay far below them.
constexpr int kMaxTagNesting = 64;         // if/for/block inside each other
// Applied twice: the parser counts its own recursion before going deeper, and finish() limits the
// height of the finished tree, which eval later recurses over.
constexpr int kMaxExpressionDepth = 64;    // operators, filters and parentheses
// Counts the templates in a chain, the rendered one included, so a chain of 32 is accepted and a
// 33rd is refused.
constexpr std::size_t kMaxInheritance = 32;
// The limit on tag nesting holds within one template, but a block's body may come from another
// template of the chain, so depth is counted again while rendering.
constexpr int kMaxRenderDepth = 128;       // bodies being rendered at once, across blocks

// ---------------------------------------------------------------------------------------
// Tokens of one `{{ }}` or `{% %}`.

enum class Tok { Ident, Int, Float, String, Op, End };

// For a String, text holds what stands between the quotes. pos is a byte offset into the
// template's source, from which errors work out line and column.
struct Token {
  Tok kind;
  std::string text;
  std::size_t pos;
};

// ---------------------------------------------------------------------------------------
// Syntax tree.

enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Segment {
  std::string name;
  std::optional<std::size_t> index;  // numeric segment: an array index (or a key of that text)
};

// Which fields count depends on kind. Operators use a and b; filters keep the filtered value in a
// and their argument in b: the fallback of Default, the rate of Duration (null when none was
// written) or the size of Batch. A literal is shared so that evaluation can hand it out without
// copying it.
struct Expr {
  enum class Kind { Literal, Path, Not, And, Or, Compare, Default, Length, LocalTime, FileSize, Duration, Batch } kind;
  std::size_t pos = 0;
  // Height of the tree below and including this node; a literal or a path is 1.
  int depth = 1;
  std::shared_ptr<const json> literal;
  std::vector<Segment> path;
  std::string path_text;
  CompareOp op = CompareOp::Eq;
  ExprPtr a;
  ExprPtr b;
  ExprPtr c;  // Batch: the first list's size
};

// Declared ahead because nodes hold bodies of nodes; std::vector accepts the incomplete type here
// as long as Node is complete before the vector is used.
struct Node;
using Body = std::vector<Node>;

struct Branch {
  ExprPtr condition;  // null for `else`
  Body body;
};

struct Node {
  enum class Kind { Text, Output, If, For, Set, Block } kind;
  std::size_t pos = 0;
  std::string text;      // Text: the text; Block: its name; Set: the variable; For: the value variable
  std::string key_var;   // For over an object: the key variable
  bool global = false;   // Set: set_global
  ExprPtr expr;          // Output; Set: the value; For: what is iterated
  std::vector<Branch> branches;  // If
  Body body;             // For, Block
};

}  // namespace

// blocks points at bodies inside body's own tree, so body must not change once the blocks have
// been collected. source is kept after parsing because rendering errors still need it to find
// their line.
struct ParsedTemplate {
  std::string name;
  std::string source;
  std::optional<std::string> parent;
  std::size_t parent_pos = 0;
  Body body;
  std::map<std::string, const Body*, std::less<>> blocks;
};

namespace {

std::string position_text(const ParsedTemplate& t, std::size_t pos) {
  // An error about a missing closing tag points at the end of the source, and anything beyond that
  // is pulled back to it.
  pos = std::min(pos, t.source.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < pos; ++i)
    if (t.source[i] == '\n') ++line, line_start = i + 1;
  return fmt::format("{}:{}:{}", t.name, line, pos - line_start + 1);
}

AppError error_at(const ParsedTemplate& t, std::size_t pos, std::string_view what) {
  return AppError::Report(fmt::format("{}: {}", position_text(t, pos), what));
}

// These tests cover ASCII only and do not depend on the locale. A byte of a multi-byte UTF-8
// character belongs to none of the classes, so inside a tag such characters can appear only within
// quotes.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// ---------------------------------------------------------------------------------------
// Lexing: the source as text pieces and tags, trim markers applied.

struct Item {
  enum class Kind { Text, Output, Tag } kind;
  // Where the piece began before trimming, or where the opening delimiter stands.
  std::size_t pos;
  std::string text;
  std::vector<Token> tokens;  // ends with an End token
};

// Keeps a reference to the template and a view of its source, so the template must stay in place
// while the lexer runs. The items it returns own their texts.
class Lexer {
public:
  explicit Lexer(const ParsedTemplate& t) : t_(t), s_(t.source) {}

  // Each round handles the text up to the next opening delimiter and then the tag or comment found
  // there. "a {{- x -}} b" becomes the text "a", an output of x and the text "b": the first dash
  // strips the space before the tag, and the second is remembered in trim_next until the following
  // text is cut.
  Result<std::vector<Item>> run() {
    std::vector<Item> items;
    bool trim_next = false;
    std::size_t i = 0;
    while (i < s_.size()) {
      const std::size_t open = find_open(i);
      std::string_view text = s_.substr(i, open - i);
      if (trim_next) {
        while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
        trim_next = false;
      }
      // A dash directly after the delimiter is a trim marker, never a minus sign: "{{-1}}" prints
      // 1, while "{{ -1 }}" prints -1.
      const bool trim_before = open + 2 < s_.size() && s_[open + 2] == '-';
      if (open < s_.size() && trim_before)
        while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
      // A piece trimmed to nothing produces no item.
      if (!text.empty()) items.push_back(Item{Item::Kind::Text, i, std::string(text), {}});
      if (open >= s_.size()) break;

      const char kind = s_[open + 1];
      std::size_t p = open + 2 + (trim_before ? 1 : 0);
      if (kind == '#') {
        const auto close = s_.find("#}", p);
        // The first "#}" ends the comment, so comments do not nest and quotes inside them have no
        // meaning. No item is made for a comment.
        if (close == std::string_view::npos) return fail(error_at(t_, open, "comment is not closed with '#}'"));
        // The test against p keeps one dash from serving twice: in "{#-#}" the dash belongs to the
        // opening side, p already stands at the close, and the text after it is not trimmed.
        trim_next = close > p && s_[close - 1] == '-';
        i = close + 2;
        continue;
      }
      Item item{kind == '{' ? Item::Kind::Output : Item::Kind::Tag, open, {}, {}};
      const char closer = kind == '{' ? '}' : '%';
      // This moves p behind the closing delimiter and may set trim_next for the text that follows.
      HOLVEX_TRY_VOID(tokenize(p, closer, open, item.tokens, trim_next));
      i = p;
      items.push_back(std::move(item));
    }
    return items;
  }

private:
  // Returns the source's size when no delimiter is left, which run() takes as the sign to emit the
  // remaining text and stop.
  std::size_t find_open(std::size_t from) const {
    for (std::size_t i = from; i + 1 < s_.size(); ++i)
      if (s_[i] == '{' && (s_[i + 1] == '{' || s_[i + 1] == '%' || s_[i + 1] == '#')) return i;
    return s_.size();
  }

  bool at_close(std::size_t p, char closer) const {
    return p + 1 < s_.size() && s_[p] == closer && s_[p + 1] == '}';
  }

  // Reads tokens up to the closing delimiter; `p` ends just after it.
  Result<void> tokenize(std::size_t& p, char closer, std::size_t open, std::vector<Token>& out, bool& trim_after) {
    // The closing delimiter is looked for between tokens, not inside them. A quoted text is taken
    // whole, so "}}" within quotes does not end the tag.
    while (true) {
      while (p < s_.size() && is_space(s_[p])) ++p;
      if (p >= s_.size())
        return fail(error_at(t_, open, closer == '}' ? "'{{' is not closed with '}}'" : "'{%' is not closed with '%}'"));
      if (at_close(p, closer)) {
        // The End token lets the parsers look at the next token without a bounds check, and its
        // position is where an error about a tag that ends too early points.
        out.push_back(Token{Tok::End, {}, p});
        p += 2;
        return {};
      }
      // Must be tested before the operators below, or the dash of a closing trim marker would be
      // read as a minus sign.
      if (s_[p] == '-' && at_close(p + 1, closer)) {
        out.push_back(Token{Tok::End, {}, p});
        trim_after = true;
        p += 3;
        return {};
      }
      const std::size_t start = p;
      const char c = s_[p];
      // With this, "item.0.1" gives the tokens item, dot, 0, dot, 1; otherwise "0.1" would be read
      // as one fraction and the path would be lost.
      const bool after_dot = !out.empty() && out.back().kind == Tok::Op && out.back().text == ".";
      if (is_ident_start(c)) {
        while (p < s_.size() && is_ident_char(s_[p])) ++p;
        out.push_back(Token{Tok::Ident, std::string(s_.substr(start, p - start)), start});
      } else if (is_digit(c)) {
        while (p < s_.size() && is_digit(s_[p])) ++p;
        bool is_float = false;
        // After a dot a number is a path segment ("item.0.name"), never a fraction.
        if (!after_dot && p + 1 < s_.size() && s_[p] == '.' && is_digit(s_[p + 1])) {
          ++p;
          while (p < s_.size() && is_digit(s_[p])) ++p;
          is_float = true;
        }
        out.push_back(Token{is_float ? Tok::Float : Tok::Int, std::string(s_.substr(start, p - start)), start});
      } else if (c == '"' || c == '\'' || c == '`') {
        // There are no escape sequences: the text runs to the next quote of the same kind. A text
        // containing one kind of quote has to be written with another of the three.
        const auto end = s_.find(c, p + 1);
        if (end == std::string_view::npos) return fail(error_at(t_, start, "text literal is not closed"));
        out.push_back(Token{Tok::String, std::string(s_.substr(p + 1, end - p - 1)), start});
        p = end + 1;
      } else {
        // Pairs are tried before single characters, or "<=" would fall apart into "<" and "=". A
        // lone "!" is not an operator and is reported as unexpected.
        static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">="};
        std::string_view two = s_.substr(p, 2);
        if (std::find(std::begin(kTwo), std::end(kTwo), two) != std::end(kTwo)) {
          out.push_back(Token{Tok::Op, std::string(two), start});
          p += 2;
        } else if (std::string_view("<>|(),=.-").find(c) != std::string_view::npos) {
          out.push_back(Token{Tok::Op, std::string(1, c), start});
          ++p;
        } else {
          return fail(error_at(t_, start, fmt::format("unexpected character '{}'", c)));
        }
      }
    }
  }

  const ParsedTemplate& t_;
  std::string_view s_;
};

// ---------------------------------------------------------------------------------------
// Parsing.

class ExprParser {
public:
  // The tokens are held by reference and must outlive the parser. Tags pass a start index to skip
  // their leading words.
  ExprParser(const ParsedTemplate& t, const std::vector<Token>& toks, std::size_t at = 0)
      : t_(t), toks_(toks), i_(at) {}

  // The methods call each other from the loosest binding to the tightest: or, and, not,
  // comparison, filters, single values. So "not a == b" negates the comparison, and "a | length >
  // 3" compares the length. Parsing stops at the first token that does not fit, and the caller
  // decides whether that token is allowed there.
  Result<ExprPtr> parse() { return parse_or(); }
  std::size_t position() const { return i_; }
  // The index stays in range because the list ends with an End token and no method steps past it.
  const Token& peek() const { return toks_[i_]; }

private:
  bool is_op(std::string_view op) const { return peek().kind == Tok::Op && peek().text == op; }
  bool is_word(std::string_view w) const { return peek().kind == Tok::Ident && peek().text == w; }

  AppError unexpected() const {
    const Token& tok = peek();
    if (tok.kind == Tok::End) return error_at(t_, tok.pos, "expected an expression before the end of the tag");
    return error_at(t_, tok.pos, fmt::format("unexpected '{}'", tok.kind == Tok::String ? "\"" + tok.text + "\"" : tok.text));
  }

  // Chains grow the tree without any recursion in the parser: "a or b or c" has height 3, and one
  // more operand adds one more level. This check therefore has to exist beside nesting_. A Batch
  // node's third child is not seen here and is added by its caller.
  Result<ExprPtr> finish(ExprPtr e) {
    e->depth = 1 + std::max(e->a ? e->a->depth : 0, e->b ? e->b->depth : 0);
    if (e->depth > kMaxExpressionDepth) return fail(error_at(t_, e->pos, "expression is nested too deeply"));
    return e;
  }

  Result<ExprPtr> make(Expr::Kind kind, std::size_t pos, ExprPtr a, ExprPtr b = nullptr) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->pos = pos;
    e->a = std::move(a);
    e->b = std::move(b);
    return finish(std::move(e));
  }

  // A left-associative run of `word` ("or", "and") between operands.
  template <class Operand>
  Result<ExprPtr> parse_chain(std::string_view word, Expr::Kind kind, Operand operand) {
    // Each further operand wraps what has been built so far, so "a or b or c" becomes (a or b) or
    // c, and evaluation goes from left to right.
    HOLVEX_TRY(ExprPtr left, operand());
    while (is_word(word)) {
      const auto pos = peek().pos;
      ++i_;
      HOLVEX_TRY(ExprPtr right, operand());
      HOLVEX_TRY(left, make(kind, pos, std::move(left), std::move(right)));
    }
    return left;
  }

  Result<ExprPtr> parse_or() { return parse_chain("or", Expr::Kind::Or, [this] { return parse_and(); }); }
  Result<ExprPtr> parse_and() { return parse_chain("and", Expr::Kind::And, [this] { return parse_not(); }); }

  Result<ExprPtr> parse_not() {
    if (!is_word("not")) return parse_compare();
    const auto pos = peek().pos;
    ++i_;
    // Counted before descending, because finish() sees the tree only on the way back up, when the
    // stack has already been used. A failure leaves the counter raised, which does no harm since
    // the whole parse is given up.
    if (++nesting_ > kMaxExpressionDepth) return fail(error_at(t_, pos, "expression is nested too deeply"));
    HOLVEX_TRY(ExprPtr operand, parse_not());
    --nesting_;
    return make(Expr::Kind::Not, pos, std::move(operand));
  }

  std::optional<CompareOp> compare_op() const {
    if (peek().kind != Tok::Op) return std::nullopt;
    const auto& t = peek().text;
    if (t == "==") return CompareOp::Eq;
    if (t == "!=") return CompareOp::Ne;
    if (t == "<") return CompareOp::Lt;
    if (t == "<=") return CompareOp::Le;
    if (t == ">") return CompareOp::Gt;
    if (t == ">=") return CompareOp::Ge;
    return std::nullopt;
  }

  Result<ExprPtr> parse_compare() {
    HOLVEX_TRY(ExprPtr left, parse_filtered());
    const auto op = compare_op();
    if (!op) return left;
    const auto pos = peek().pos;
    ++i_;
    HOLVEX_TRY(ExprPtr right, parse_filtered());
    // Without this check "1 < x < 5" would stop after "1 < x" and be reported as a stray token;
    // here the author is told to use 'and'.
    if (compare_op()) return fail(error_at(t_, peek().pos, "comparisons cannot be chained; join them with 'and'"));
    HOLVEX_TRY(ExprPtr e, make(Expr::Kind::Compare, pos, std::move(left), std::move(right)));
    e->op = *op;
    return e;
  }

  Result<ExprPtr> parse_filtered() {
    HOLVEX_TRY(ExprPtr value, parse_primary());
    // Filters apply from left to right, each taking the result so far as its input: "clips |
    // batch(size=10) | length" counts the batches, not the clips.
    while (is_op("|")) {
      ++i_;
      if (peek().kind != Tok::Ident) return fail(error_at(t_, peek().pos, "expected a filter name after '|'"));
      const Token name = peek();
      ++i_;
      if (name.text == "length") {
        if (is_op("(")) {
          ++i_;
          if (!is_op(")")) return fail(error_at(t_, peek().pos, "the filter 'length' takes no arguments"));
          ++i_;
        }
        HOLVEX_TRY(value, make(Expr::Kind::Length, name.pos, std::move(value)));
      } else if (name.text == "default") {
        if (!is_op("(")) return fail(error_at(t_, peek().pos, "the filter 'default' needs (value=…)"));
        ++i_;
        if (!is_word("value")) return fail(error_at(t_, peek().pos, "the filter 'default' takes one argument, value=…"));
        ++i_;
        if (!is_op("=")) return fail(error_at(t_, peek().pos, "expected '=' after 'value'"));
        ++i_;
        // The argument is a full expression, so it may hold filters with arguments of their own;
        // that recursion is counted like a parenthesis.
        if (++nesting_ > kMaxExpressionDepth) return fail(error_at(t_, name.pos, "expression is nested too deeply"));
        HOLVEX_TRY(ExprPtr fallback, parse_or());
        --nesting_;
        if (!is_op(")")) return fail(error_at(t_, peek().pos, "expected ')' to close the arguments of 'default'"));
        ++i_;
        HOLVEX_TRY(value, make(Expr::Kind::Default, name.pos, std::move(value), std::move(fallback)));
      } else if (name.text == "local_time" || name.text == "filesize") {
        HOLVEX_TRY_VOID(no_arguments(name.text));
        HOLVEX_TRY(value, make(name.text == "local_time" ? Expr::Kind::LocalTime : Expr::Kind::FileSize, name.pos,
                               std::move(value)));
      } else if (name.text == "duration") {
        // Seconds, or frames at a rate: `duration(fps=…)`.
        ExprPtr fps;
        // "duration" and "duration()" both leave fps null, and the renderer then takes the value
        // as seconds.
        if (is_op("(")) {
          ++i_;
          if (!is_op(")")) {
            if (!is_word("fps")) return fail(error_at(t_, peek().pos, "the filter 'duration' takes one argument, fps=…"));
            ++i_;
            if (!is_op("=")) return fail(error_at(t_, peek().pos, "expected '=' after 'fps'"));
            ++i_;
            if (++nesting_ > kMaxExpressionDepth) return fail(error_at(t_, name.pos, "expression is nested too deeply"));
            HOLVEX_TRY(fps, parse_or());
            --nesting_;
            if (!is_op(")")) return fail(error_at(t_, peek().pos, "expected ')' to close the arguments of 'duration'"));
          }
          ++i_;
        }
        HOLVEX_TRY(value, make(Expr::Kind::Duration, name.pos, std::move(value), std::move(fps)));
      } else if (name.text == "batch") {
        // Lists of `size` (the first of `first`), for tables that start a page each.
        if (!is_op("(")) return fail(error_at(t_, peek().pos, "the filter 'batch' needs (size=…)"));
        ++i_;
        ExprPtr size;
        ExprPtr first;
        while (true) {
          const Token arg = peek();
          // size and first may come in either order but once each: a pointer that is already set
          // means the argument was given before.
          if (!(arg.kind == Tok::Ident && (arg.text == "size" || arg.text == "first")) ||
              (arg.text == "size" ? size : first))
            return fail(error_at(t_, arg.pos, "the filter 'batch' takes size=… and optionally first=…"));
          ++i_;
          if (!is_op("=")) return fail(error_at(t_, peek().pos, fmt::format("expected '=' after '{}'", arg.text)));
          ++i_;
          if (++nesting_ > kMaxExpressionDepth) return fail(error_at(t_, name.pos, "expression is nested too deeply"));
          HOLVEX_TRY(ExprPtr v, parse_or());
          --nesting_;
          (arg.text == "size" ? size : first) = std::move(v);
          if (is_op(",")) {
            ++i_;
            continue;
          }
          if (!is_op(")")) return fail(error_at(t_, peek().pos, "expected ')' to close the arguments of 'batch'"));
          ++i_;
          break;
        }
        if (!size) return fail(error_at(t_, name.pos, "the filter 'batch' needs size=…"));
        HOLVEX_TRY(value, make(Expr::Kind::Batch, name.pos, std::move(value), std::move(size)));
        // make() has places for two children only, so the third is attached afterwards. The height
        // is then corrected and checked again, because a deep expression in first was not part of
        // the earlier check.
        value->c = std::move(first);
        if (value->c) value->depth = std::max(value->depth, 1 + value->c->depth);
        if (value->depth > kMaxExpressionDepth) return fail(error_at(t_, name.pos, "expression is nested too deeply"));
      } else {
        return fail(error_at(t_, name.pos,
                             fmt::format("unknown filter '{}' (filters: default, length, local_time, filesize, duration, batch)",
                                         name.text)));
      }
    }
    return value;
  }

  // A filter without arguments may still be written with "()".
  Result<void> no_arguments(const std::string& filter) {
    // Accepts "name" and "name()" alike, and leaves the parser behind the closing parenthesis if
    // there is one.
    if (!is_op("(")) return {};
    ++i_;
    if (!is_op(")")) return fail(error_at(t_, peek().pos, fmt::format("the filter '{}' takes no arguments", filter)));
    ++i_;
    return {};
  }

  Result<ExprPtr> literal(std::size_t pos, json v) {
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Literal;
    e->pos = pos;
    e->literal = std::make_shared<const json>(std::move(v));
    return e;
  }

  Result<ExprPtr> number(const Token& tok, bool negative) {
    // The sign is joined to the digits before conversion. The smallest 64-bit integer,
    // -9223372036854775808, can be written this way, while its digits alone would be out of range.
    const std::string text = (negative ? "-" : "") + tok.text;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (tok.kind == Tok::Int) {
      std::int64_t v = 0;
      const auto [ptr, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || ptr != last) return fail(error_at(t_, tok.pos, fmt::format("number {} is out of range", text)));
      return literal(tok.pos, v);
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return fail(error_at(t_, tok.pos, fmt::format("number {} is out of range", text)));
    return literal(tok.pos, v);
  }

  Result<ExprPtr> parse_primary() {
    const Token tok = peek();
    switch (tok.kind) {
      case Tok::String: ++i_; return literal(tok.pos, tok.text);
      case Tok::Int:
      case Tok::Float: ++i_; return number(tok, false);
      case Tok::Op:
        // A minus sign is accepted only directly before a number token; there is no arithmetic, so
        // "-x" ends in an error. The look at the next token is within bounds because End follows
        // every operator.
        if (tok.text == "-" && (toks_[i_ + 1].kind == Tok::Int || toks_[i_ + 1].kind == Tok::Float)) {
          i_ += 2;
          return number(toks_[i_ - 1], true);
        }
        if (tok.text == "(") {
          ++i_;
          if (++nesting_ > kMaxExpressionDepth) return fail(error_at(t_, tok.pos, "expression is nested too deeply"));
          HOLVEX_TRY(ExprPtr inner, parse_or());
          --nesting_;
          if (!is_op(")")) return fail(error_at(t_, peek().pos, "expected ')'"));
          ++i_;
          return inner;
        }
        return fail(unexpected());
      case Tok::Ident: break;
      case Tok::End: return fail(unexpected());
    }
    if (tok.text == "true" || tok.text == "True" || tok.text == "false" || tok.text == "False") {
      ++i_;
      return literal(tok.pos, tok.text == "true" || tok.text == "True");
    }
    // These words cannot name a variable. 'not' arrives here when it follows a comparison
    // operator: "a == not b" is refused, and "a == (not b)" is accepted.
    if (tok.text == "and" || tok.text == "or" || tok.text == "not" || tok.text == "in")
      return fail(error_at(t_, tok.pos, fmt::format("expected an expression, found '{}'", tok.text)));
    ++i_;
    if (is_op("("))
      return fail(error_at(t_, tok.pos, fmt::format("'{}(…)': templates cannot call functions", tok.text)));
    auto e = std::make_unique<Expr>();
    e->kind = Expr::Kind::Path;
    e->pos = tok.pos;
    e->path.push_back(Segment{tok.text, std::nullopt});
    // The path as written, kept for the message about an undefined variable.
    e->path_text = tok.text;
    while (is_op(".")) {
      ++i_;
      const Token seg = peek();
      if (seg.kind == Tok::Ident) {
        e->path.push_back(Segment{seg.text, std::nullopt});
      } else if (seg.kind == Tok::Int) {
        std::size_t index = 0;
        const auto [ptr, ec] = std::from_chars(seg.text.data(), seg.text.data() + seg.text.size(), index);
        // Digits too large for an index leave it empty. The segment can still match an object's
        // key of that text, but no array element.
        e->path.push_back(Segment{seg.text, ec == std::errc() ? std::optional(index) : std::nullopt});
      } else {
        return fail(error_at(t_, seg.pos, "expected a name after '.'"));
      }
      ++i_;
      e->path_text += "." + seg.text;
      if (is_op("("))
        return fail(error_at(t_, seg.pos, fmt::format("'{}(…)': templates cannot call functions", e->path_text)));
    }
    return e;
  }

  const ParsedTemplate& t_;
  const std::vector<Token>& toks_;
  std::size_t i_;
  // Levels of recursion now open through 'not', parentheses and filter arguments.
  int nesting_ = 0;
};

// Fills the given template in place: its body, its parent's name and its block index. Items are
// read in order and never changed, so references to them stay valid through the recursion.
class Parser {
public:
  Parser(ParsedTemplate& t, std::vector<Item> items) : t_(t), items_(std::move(items)) {}

  Result<void> run() {
    // With no stop words the call returns successfully only at the end of the input, so there is
    // no closing tag to look at.
    HOLVEX_TRY(auto end, parse_body(t_.body, 0, {}));
    (void)end;
    collect_blocks(t_.body);
    return {};
  }

private:
  // The tag that ended a body. The item's index is returned too, so the caller can check the
  // tokens after the word.
  struct Closing {
    std::string word;
    std::size_t item = 0;
  };

  // A tag's first word, or "" for an empty tag.
  static std::string_view tag_word(const Item& item) {
    // Taking the front token is valid even for an empty tag, whose list still holds End.
    return item.tokens.front().kind == Tok::Ident ? std::string_view(item.tokens.front().text) : std::string_view();
  }

  Result<ExprPtr> expression(const Item& item, std::size_t from) {
    ExprParser p(t_, item.tokens, from);
    HOLVEX_TRY(ExprPtr e, p.parse());
    // The expression must use up the tag: "{{ a b }}" parses a and is then refused at b.
    if (p.peek().kind != Tok::End)
      return fail(error_at(t_, p.peek().pos, fmt::format("unexpected '{}'", p.peek().text)));
    return e;
  }

  Result<void> expect_end(const Item& item, std::size_t at) {
    if (item.tokens[at].kind != Tok::End)
      return fail(error_at(t_, item.tokens[at].pos, fmt::format("unexpected '{}'", item.tokens[at].text)));
    return {};
  }

  Result<std::string> name_at(const Item& item, std::size_t at, std::string_view what) {
    const Token& tok = item.tokens[at];
    if (tok.kind != Tok::Ident) return fail(error_at(t_, tok.pos, fmt::format("expected {}", what)));
    return tok.text;
  }

  bool only_whitespace_before_extends() const {
    // pos_ is already one past the 'extends' tag, so the loop covers the items before it and
    // leaves out the tag itself. Comments made no item and may stand in front.
    for (std::size_t k = 0; k + 1 < pos_; ++k) {
      const Item& it = items_[k];
      if (it.kind != Item::Kind::Text) return false;
      if (!std::all_of(it.text.begin(), it.text.end(), is_space)) return false;
    }
    return true;
  }

  // Parses items into `body` until one of `stops` (a tag word) or the end of input.
  Result<Closing> parse_body(Body& body, int depth, std::initializer_list<std::string_view> stops) {
    while (pos_ < items_.size()) {
      const Item& item = items_[pos_++];
      if (item.kind == Item::Kind::Text) {
        body.push_back(Node{Node::Kind::Text, item.pos, item.text, {}, false, nullptr, {}, {}});
        continue;
      }
      if (item.kind == Item::Kind::Output) {
        HOLVEX_TRY(ExprPtr e, expression(item, 0));
        Node n{Node::Kind::Output, item.pos, {}, {}, false, std::move(e), {}, {}};
        body.push_back(std::move(n));
        continue;
      }
      const std::string word(tag_word(item));
      // Stop words are tested before the tag names, so a closing tag reaches the error below only
      // when it does not belong to the innermost open tag, as 'endif' inside a 'for'. The closing
      // item counts as read when the caller gets it.
      if (std::find(stops.begin(), stops.end(), word) != stops.end()) return Closing{word, pos_ - 1};
      if (word.empty()) return fail(error_at(t_, item.pos, "expected a tag name after '{%'"));
      if (word == "if" || word == "for" || word == "block") {
        // Checked before the recursion starts: 64 tags inside each other are accepted and the 65th
        // is refused.
        if (depth + 1 > kMaxTagNesting) return fail(error_at(t_, item.pos, "tags are nested too deeply"));
      }
      if (word == "if") {
        HOLVEX_TRY_VOID(parse_if(body, item, depth));
      } else if (word == "for") {
        HOLVEX_TRY_VOID(parse_for(body, item, depth));
      } else if (word == "block") {
        HOLVEX_TRY_VOID(parse_block(body, item, depth));
      } else if (word == "set" || word == "set_global") {
        // Tokens are addressed by place: the tag word is 0, the name 1, "=" 2, and the value
        // starts at 3. Each place is checked before the next is read, so the index cannot run past
        // End.
        HOLVEX_TRY(std::string var, name_at(item, 1, "a variable name"));
        if (!(item.tokens[2].kind == Tok::Op && item.tokens[2].text == "="))
          return fail(error_at(t_, item.tokens[2].pos, "expected '=' after the variable name"));
        HOLVEX_TRY(ExprPtr e, expression(item, 3));
        body.push_back(Node{Node::Kind::Set, item.pos, var, {}, word == "set_global", std::move(e), {}, {}});
      } else if (word == "extends") {
        // At most one parent, named outside of any other tag. Whether that template exists is
        // checked only when rendering.
        if (depth != 0 || t_.parent || !only_whitespace_before_extends())
          return fail(error_at(t_, item.pos, "'extends' must be the first tag of a template"));
        if (item.tokens[1].kind != Tok::String)
          return fail(error_at(t_, item.tokens[1].pos, "'extends' needs a template name in quotes"));
        HOLVEX_TRY_VOID(expect_end(item, 2));
        t_.parent = item.tokens[1].text;
        t_.parent_pos = item.pos;
      } else if (word == "elif" || word == "else" || word == "endif" || word == "endfor" || word == "endblock") {
        return fail(error_at(t_, item.pos, fmt::format("'{}' without a matching opening tag", word)));
      } else {
        return fail(error_at(t_, item.pos, fmt::format("unknown tag '{}' (tags: if, for, set, set_global, extends, block)", word)));
      }
    }
    // Input ran out. That is the normal end for the outermost body, but inside a tag it means the
    // closing tag is absent; for an 'if' the message lists 'elif' or 'else' or 'endif'.
    if (stops.size() != 0) {
      std::string list;
      for (auto s : stops) list += (list.empty() ? "'" : " or '") + std::string(s) + "'";
      return fail(error_at(t_, t_.source.size(), fmt::format("end of template reached, expected {}", list)));
    }
    return Closing{};
  }

  Result<void> parse_if(Body& body, const Item& open, int depth) {
    Node n{Node::Kind::If, open.pos, {}, {}, false, nullptr, {}, {}};
    HOLVEX_TRY(ExprPtr cond, expression(open, 1));
    n.branches.push_back(Branch{std::move(cond), {}});
    bool seen_else = false;
    while (true) {
      // The body of the newest branch is filled by reference. That works because a new branch,
      // which may move the others in memory, is added only after the call has returned.
      HOLVEX_TRY(Closing c, parse_body(n.branches.back().body, depth + 1, {"elif", "else", "endif"}));
      const Item& item = items_[c.item];
      if (c.word == "endif") {
        HOLVEX_TRY_VOID(expect_end(item, 1));
        break;
      }
      // After 'else' only 'endif' may follow; a further 'elif' or 'else' could never be reached.
      if (seen_else) return fail(error_at(t_, item.pos, fmt::format("'{}' after 'else'", c.word)));
      if (c.word == "else") {
        HOLVEX_TRY_VOID(expect_end(item, 1));
        seen_else = true;
        n.branches.push_back(Branch{nullptr, {}});
      } else {
        HOLVEX_TRY(ExprPtr e, expression(item, 1));
        n.branches.push_back(Branch{std::move(e), {}});
      }
    }
    body.push_back(std::move(n));
    return {};
  }

  Result<void> parse_for(Body& body, const Item& open, int depth) {
    Node n{Node::Kind::For, open.pos, {}, {}, false, nullptr, {}, {}};
    HOLVEX_TRY(std::string first, name_at(open, 1, "a loop variable"));
    // at is the place where 'in' must stand: 2 for "for x in list" and 4 for "for k, v in object".
    // In the second form k goes to key_var and v to text; an empty key_var later tells the
    // renderer to expect a list.
    std::size_t at = 2;
    if (open.tokens[at].kind == Tok::Op && open.tokens[at].text == ",") {
      HOLVEX_TRY(std::string second, name_at(open, 3, "a second loop variable"));
      n.key_var = first;
      n.text = second;
      at = 4;
    } else {
      n.text = first;
    }
    if (!(open.tokens[at].kind == Tok::Ident && open.tokens[at].text == "in"))
      return fail(error_at(t_, open.tokens[at].pos, "expected 'in' after the loop variable"));
    HOLVEX_TRY(n.expr, expression(open, at + 1));
    HOLVEX_TRY(Closing c, parse_body(n.body, depth + 1, {"endfor"}));
    HOLVEX_TRY_VOID(expect_end(items_[c.item], 1));
    body.push_back(std::move(n));
    return {};
  }

  Result<void> parse_block(Body& body, const Item& open, int depth) {
    HOLVEX_TRY(std::string name, name_at(open, 1, "a block name"));
    HOLVEX_TRY_VOID(expect_end(open, 2));
    if (std::find(block_names_.begin(), block_names_.end(), name) != block_names_.end())
      return fail(error_at(t_, open.pos, fmt::format("block '{}' is defined twice", name)));
    // The name is recorded before the body is parsed, so a block nested in one of the same name is
    // refused too. render_block relies on this to end its recursion.
    block_names_.push_back(name);
    Node n{Node::Kind::Block, open.pos, name, {}, false, nullptr, {}, {}};
    HOLVEX_TRY(Closing c, parse_body(n.body, depth + 1, {"endblock"}));
    const Item& close = items_[c.item];
    std::size_t at = 1;
    // The name after 'endblock' is optional, but when given it must match the block being closed.
    if (close.tokens[1].kind == Tok::Ident) {
      if (close.tokens[1].text != name)
        return fail(error_at(t_, close.pos, fmt::format("'endblock {}' closes block '{}'", close.tokens[1].text, name)));
      at = 2;
    }
    HOLVEX_TRY_VOID(expect_end(close, at));
    body.push_back(std::move(n));
    return {};
  }

  // After parsing, when no body moves any more: every block by name, wherever it stands.
  void collect_blocks(const Body& body) {
    // Descends into branches and loop bodies as well, so a block inside an 'if' or a 'for' can be
    // overridden like one at the top.
    for (const Node& n : body) {
      if (n.kind == Node::Kind::Block) t_.blocks.emplace(n.text, &n.body);
      for (const Branch& b : n.branches) collect_blocks(b.body);
      collect_blocks(n.body);
    }
  }

  ParsedTemplate& t_;
  std::vector<Item> items_;
  // The next item to read, shared by all levels of the recursion.
  std::size_t pos_ = 0;
  std::vector<std::string> block_names_;
};

// ---------------------------------------------------------------------------------------
// Rendering.

// A value during rendering: shares ownership of what it points into, so a variable
// replaced by `set` cannot leave a loop over its old value dangling. Null: undefined.
using Value = std::shared_ptr<const json>;

Value owned(json v) { return std::make_shared<const json>(std::move(v)); }

// Empty texts, lists and objects count as false, as do null and zero. Content is not interpreted:
// the texts "0" and "false" are true.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return v.get<bool>();
    case json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return v.get<double>() != 0.0;
    case json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !v.empty();
    default: return true;
  }
}

std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    default: return "a value";
  }
}

// The values in v, itself included (the context's values nest only as deep as its reader let them).
std::size_t value_count(const json& v) {
  // A list holding 1 and an object with one number counts 4: the list, the 1, the object and its
  // number. Object keys are not counted.
  std::size_t n = 1;
  if (v.is_structured())
    for (const json& inner : v) n += value_count(inner);
  return n;
}

// Both kinds of quote are replaced, so the result also fits inside a quoted attribute. Each input
// character is looked at once, so the "&" of an inserted entity is not replaced again.
void append_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
}

// Null prints as nothing and a text without quotes; lists and objects appear as JSON.
std::string display_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return {};
    case json::value_t::string: return v.get<std::string>();
    // Floats come out shortest, with ".0" when whole (as JSON writes them).
    default: return to_json_text(v);
  }
}

// The ending of the requested template's name decides on escaping for the whole chain, whatever
// its parents are called. The comparison is case-sensitive.
bool ends_with_escaped_suffix(std::string_view name) {
  return name.ends_with(".html") || name.ends_with(".htm") || name.ends_with(".xml");
}

// Holds the state of one rendering: variable frames, counters and text not yet handed on. After a
// failure that state is left as it is, so a renderer is meant for a single run.
class Renderer {
public:
  // The text goes to `sink` in pieces of about this size (or is kept whole without one).
  static constexpr std::size_t kFlushBytes = 256u << 10;

  // The context is wrapped in a pointer that owns nothing, so the context, the lists and the sink
  // must outlive the renderer. Each lazy list is registered under the address of the array
  // standing in for it, which means the context must not change while rendering.
  Renderer(const std::vector<const ParsedTemplate*>& chain, const json& context,
           const std::map<std::string, std::shared_ptr<LazyList>, std::less<>>* lists,
           const std::optional<std::string>& whole, bool escape, const RenderLimits& limits, const RenderSink* sink)
      : chain_(chain), context_(Value(), &context), escape_(escape), limits_(limits), sink_(sink) {
    frames_.emplace_back();
    if (lists && context.is_object())
      for (const auto& [name, list] : *lists)
        if (auto it = context.find(name); it != context.end() && list) {
          lazy_.emplace(&*it, list.get());
          lazy_names_.emplace(name, list.get());
        }
    // Makes the entire context available as one variable. It lives in the top frame, so it hides a
    // context key of the same name.
    if (whole) frames_.front().emplace(*whole, context_);
  }

  Result<std::string> run() {
    // Rendering starts with the root of the chain. From the other templates only blocks are taken,
    // so text or a 'set' outside the blocks of a child has no effect.
    HOLVEX_TRY_VOID(render_body(chain_.back()->body, *chain_.back()));
    // Hands on the last piece, which was too small to be flushed earlier. With a sink the returned
    // string is empty.
    if (sink_) HOLVEX_TRY_VOID(flush());
    return std::move(out_);
  }

private:
  using Frame = std::map<std::string, Value, std::less<>>;

  Result<void> step(const ParsedTemplate& t, std::size_t pos) {
    // One counter serves the whole rendering, so nested loops add up in it: 1000 passes inside
    // 1000 passes cost over a million steps.
    if (++steps_ > limits_.max_steps)
      return fail(error_at(t, pos, fmt::format("rendering stopped after {} steps (a loop does too much work)", limits_.max_steps)));
    return {};
  }

  Result<void> emit(const ParsedTemplate& t, std::size_t pos, std::string_view text, bool escape) {
    const std::size_t before = out_.size();
    if (escape) append_escaped(out_, text);
    else out_.append(text);
    // Counted after escaping, so one "<" adds 4. The total is kept apart from out_ because
    // flushing empties that buffer.
    written_ += out_.size() - before;
    // Tested before flushing, so the piece that breaks the limit is not handed to the sink.
    if (written_ > limits_.max_output_bytes)
      return fail(error_at(t, pos, fmt::format("the rendered text would exceed {} bytes", limits_.max_output_bytes)));
    if (sink_ && out_.size() >= kFlushBytes) return flush();
    return {};
  }

  Result<void> flush() {
    if (out_.empty()) return {};
    // The buffer is cleared whatever the sink answers, and the answer is passed on, so a failing
    // sink stops the rendering.
    auto handed = (*sink_)(out_);
    out_.clear();
    return handed;
  }

  // A value is recognised as lazy by address. Paths and 'set' pass on pointers into the context
  // instead of copies, so a list keeps being lazy when it is given another name.
  LazyList* lazy_of(const Value& v) const {
    if (!v || lazy_.empty()) return nullptr;
    auto it = lazy_.find(v.get());
    return it == lazy_.end() ? nullptr : it->second;
  }

  // The length and the items of a list, lazy or not (`v` is known to be a list).
  std::size_t list_size(const Value& v) const {
    if (auto* lazy = lazy_of(v)) return lazy->size();
    return v->size();
  }
  Result<Value> list_item(const Value& v, std::size_t index) {
    if (auto* lazy = lazy_of(v)) {
      // The item is made anew at each request and owned by the returned value, so it is freed once
      // nothing refers to it.
      HOLVEX_TRY(json item, lazy->at(index));
      return owned(std::move(item));
    }
    // Points at the element but shares ownership of the whole list, so the list lives as long as
    // the item is in use, without a copy.
    return Value(v, &(*v)[index]);
  }

  // The value with its lazy lists made whole, for the uses that need all of it at once (an
  // output of the list itself, a comparison); each item made counts a step.
  Result<Value> whole_value(const ParsedTemplate& t, std::size_t pos, const Value& v) {
    auto list_of = [&](LazyList& lazy) -> Result<json> {
      json out = json::array();
      for (std::size_t i = 0; i < lazy.size(); ++i) {
        HOLVEX_TRY_VOID(step(t, pos));
        HOLVEX_TRY(json item, lazy.at(i));
        out.push_back(std::move(item));
      }
      return out;
    };
    if (auto* lazy = lazy_of(v)) {
      HOLVEX_TRY(json out, list_of(*lazy));
      return owned(std::move(out));
    }
    if (v && v.get() == context_.get() && !lazy_names_.empty()) {
      json out = *v;
      for (const auto& [name, lazy] : lazy_names_) {
        HOLVEX_TRY(out[name], list_of(*lazy));
      }
      return owned(std::move(out));
    }
    return v;
  }

  Result<Value> lookup(const Expr& e) {
    Value v;
    const std::string& first = e.path.front().name;
    // Inner frames come first, so a loop variable hides an outer one of the same name; the context
    // is asked last. A variable holding null counts as found and ends the search.
    for (auto f = frames_.rbegin(); f != frames_.rend() && !v; ++f)
      if (auto it = f->find(first); it != f->end()) v = it->second;
    if (!v && context_->is_object())
      if (auto it = context_->find(first); it != context_->end()) v = Value(context_, &*it);
    // A missing key, an index out of range or a step into a plain value makes the result undefined
    // rather than an error. Callers differ in what they do with that: conditions take it as false,
    // outputs fail.
    for (std::size_t k = 1; k < e.path.size() && v; ++k) {
      const Segment& seg = e.path[k];
      if (v->is_object()) {
        auto it = v->find(seg.name);
        v = it == v->end() ? Value() : Value(v, &*it);
      } else if (v->is_array() && seg.index && *seg.index < list_size(v)) {
        HOLVEX_TRY(v, list_item(v, *seg.index));
      } else {
        v = Value();
      }
    }
    return v;
  }

  AppError undefined(const ParsedTemplate& t, const Expr& e) const {
    return error_at(t, e.pos, fmt::format("variable '{}' is not defined", e.path_text));
  }

  // Evaluates to a defined value; an undefined name is an error.
  Result<Value> defined(const ParsedTemplate& t, const Expr& e) {
    HOLVEX_TRY(Value v, eval(t, e));
    // Only a path can come back undefined, as the other kinds give a value or fail by themselves;
    // path_text is therefore always filled for this message.
    if (!v) return fail(undefined(t, e));
    return v;
  }

  // Truth in a condition: an undefined name is false.
  Result<bool> truth(const ParsedTemplate& t, const Expr& e) {
    HOLVEX_TRY(Value v, eval(t, e));
    if (auto* lazy = lazy_of(v)) return lazy->size() > 0;
    return v && truthy(*v);
  }

  Result<bool> compare(const ParsedTemplate& t, const Expr& e) {
    HOLVEX_TRY(Value a, defined(t, *e.a));
    HOLVEX_TRY(Value b, defined(t, *e.b));
    // Equality must see the real items, so lazy lists are built in full here. Comparing such a
    // list costs a step per item; testing its length does not.
    HOLVEX_TRY(a, whole_value(t, e.pos, a));
    HOLVEX_TRY(b, whole_value(t, e.pos, b));
    if (e.op == CompareOp::Eq) return *a == *b;
    if (e.op == CompareOp::Ne) return *a != *b;
    const bool both_numbers = a->is_number() && b->is_number();
    const bool both_texts = a->is_string() && b->is_string();
    // Equality works across types, but an order exists only between two numbers or two texts.
    // Comparing null with "<" is therefore an error, not false.
    if (!both_numbers && !both_texts)
      return fail(error_at(t, e.pos, fmt::format("cannot order {} and {}", type_name(*a), type_name(*b))));
    switch (e.op) {
      case CompareOp::Lt: return *a < *b;
      case CompareOp::Le: return *a <= *b;
      case CompareOp::Gt: return *a > *b;
      default: return *a >= *b;
    }
  }

  // A whole number of items from 1 to 100000.
  Result<std::size_t> batch_size(const ParsedTemplate& t, const Expr& e, std::string_view what) {
    HOLVEX_TRY(Value v, defined(t, e));
    // The type test also refuses whole numbers written as fractions, such as 10.0.
    if (!v->is_number_integer() || v->get<std::int64_t>() < 1 || v->get<std::int64_t>() > 100'000)
      return fail(error_at(t, e.pos, fmt::format("'batch' needs {} from 1 to 100000", what)));
    return static_cast<std::size_t>(v->get<std::int64_t>());
  }

  Result<Value> eval(const ParsedTemplate& t, const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::Literal: return e.literal;
      case Expr::Kind::Path: return lookup(e);
      case Expr::Kind::Not: {
        HOLVEX_TRY(bool v, truth(t, *e.a));
        return owned(!v);
      }
      // Gives a boolean, not one of the operands. The right side is left alone when the left is
      // false, so "x and x > 3" is false for an undefined x, although "x > 3" by itself would
      // fail.
      case Expr::Kind::And: {
        HOLVEX_TRY(bool l, truth(t, *e.a));
        if (!l) return owned(false);
        HOLVEX_TRY(bool r, truth(t, *e.b));
        return owned(r);
      }
      case Expr::Kind::Or: {
        HOLVEX_TRY(bool l, truth(t, *e.a));
        if (l) return owned(true);
        HOLVEX_TRY(bool r, truth(t, *e.b));
        return owned(r);
      }
      case Expr::Kind::Compare: {
        HOLVEX_TRY(bool v, compare(t, e));
        return owned(v);
      }
      case Expr::Kind::Default: {
        HOLVEX_TRY(Value v, eval(t, *e.a));
        // The fallback replaces undefined and null, but not other empty values: 0, false and ""
        // are kept. The fallback itself must be defined.
        if (v && !v->is_null()) return v;
        return defined(t, *e.b);
      }
      case Expr::Kind::Length: {
        HOLVEX_TRY(Value v, defined(t, *e.a));
        // Texts go through the UTF-8 count rather than their size in bytes.
        if (v->is_string()) return owned(base::utf8_char_count(v->get_ref<const std::string&>()));
        if (v->is_array()) return owned(list_size(v));
        if (v->is_object()) return owned(v->size());
        return fail(error_at(t, e.pos, fmt::format("'length' needs a list, an object or a text, not {}", type_name(*v))));
      }
      case Expr::Kind::LocalTime: {
        HOLVEX_TRY(Value v, defined(t, *e.a));
        // Null passes through unchanged, here and in the two filters below, so a 'default' written
        // after the filter can still replace it.
        if (v->is_null()) return v;
        if (!v->is_string())
          return fail(error_at(t, e.pos, fmt::format("'local_time' needs a text, not {}", type_name(*v))));
        // A text that is no time is shown as it is.
        if (auto local = local_time_text(v->get_ref<const std::string&>())) return owned(std::move(*local));
        return v;
      }
      case Expr::Kind::FileSize: {
        HOLVEX_TRY(Value v, defined(t, *e.a));
        if (v->is_null()) return v;
        if (!v->is_number())
          return fail(error_at(t, e.pos, fmt::format("'filesize' needs a number of bytes, not {}", type_name(*v))));
        return owned(display_size(v->get<double>()));
      }
      case Expr::Kind::Duration: {
        HOLVEX_TRY(Value v, defined(t, *e.a));
        if (v->is_null()) return v;
        if (!v->is_number())
          return fail(error_at(t, e.pos, fmt::format("'duration' needs a number, not {}", type_name(*v))));
        double seconds = v->get<double>();
        if (e.b) {
          // Evaluated without demanding that it is defined, because an absent rate is an expected
          // case. 250 frames at 25 give 10 seconds.
          HOLVEX_TRY(Value fps, eval(t, *e.b));
          // Frames at an unknown rate have no duration: null, for `default` to fill.
          if (!fps || !fps->is_number() || !(fps->get<double>() > 0)) return owned(nullptr);
          seconds /= fps->get<double>();
        }
        return owned(clock_duration(seconds));
      }
      case Expr::Kind::Batch: {
        json out = json::array();
        // Outside a loop the parts are needed together, so they are collected into one list.
        HOLVEX_TRY_VOID(for_each_batch(t, e, [&](json part) -> Result<void> {
          out.push_back(std::move(part));
          return {};
        }));
        return owned(std::move(out));
      }
    }
    return fail(error_at(t, e.pos, "unknown expression"));
  }

  // The parts `list | batch(size=…, first=…)` cuts, each handed on as it is made: a loop over
  // them holds one part at a time.
  template <class F>
  Result<void> for_each_batch(const ParsedTemplate& t, const Expr& e, F&& each) {
    HOLVEX_TRY(Value v, defined(t, *e.a));
    if (!v->is_array()) return fail(error_at(t, e.pos, fmt::format("'batch' needs a list, not {}", type_name(*v))));
    HOLVEX_TRY(std::size_t size, batch_size(t, *e.b, "size"));
    // next is the length at which the current part is complete: first for the opening part, size
    // from then on. Seven items with size=3 and first=2 give parts of 2, 3 and 2.
    std::size_t next = size;
    if (e.c) {
      HOLVEX_TRY(next, batch_size(t, *e.c, "first"));
    }
    json part = json::array();
    const std::size_t n = list_size(v);
    for (std::size_t i = 0; i < n; ++i) {
      HOLVEX_TRY(Value item, list_item(v, i));
      // A copy is work in proportion to what is copied: each value in it counts a step.
      for (std::size_t k = value_count(*item); k > 0; --k) HOLVEX_TRY_VOID(step(t, e.pos));
      part.push_back(*item);
      if (part.size() == next) {
        // Gives the full part away and starts an empty one in its place, so the copied items do
        // not pile up here.
        HOLVEX_TRY_VOID(each(std::exchange(part, json::array())));
        next = size;
      }
    }
    // Hands on a shorter last part. When the items divide evenly nothing is left, and an empty
    // list yields no part at all.
    if (!part.empty()) HOLVEX_TRY_VOID(each(std::move(part)));
    return {};
  }

  Result<void> render_body(const Body& body, const ParsedTemplate& t) {
    // The counter falls back only on success; a failure ends the whole rendering, so its value no
    // longer matters then.
    if (++depth_ > kMaxRenderDepth) return fail(error_at(t, body.empty() ? 0 : body.front().pos, "templates nest too deeply"));
    for (const Node& n : body) HOLVEX_TRY_VOID(render_node(n, t));
    --depth_;
    return {};
  }

  Result<void> render_node(const Node& n, const ParsedTemplate& t) {
    HOLVEX_TRY_VOID(step(t, n.pos));
    switch (n.kind) {
      // The template's own text is written as it stands; escaping applies to output values alone.
      case Node::Kind::Text: return emit(t, n.pos, n.text, false);
      case Node::Kind::Output: {
        HOLVEX_TRY(Value v, defined(t, *n.expr));
        HOLVEX_TRY(v, whole_value(t, n.pos, v));
        return emit(t, n.pos, display_text(*v), escape_);
      }
      case Node::Kind::If:
        for (const Branch& b : n.branches) {
          bool take = true;
          if (b.condition) {
            HOLVEX_TRY(take, truth(t, *b.condition));
          }
          // The first branch whose condition holds is rendered and the rest are not evaluated. A
          // branch without a condition is 'else' and is taken when reached.
          if (take) return render_body(b.body, t);
        }
        return {};
      case Node::Kind::For: return render_for(n, t);
      case Node::Kind::Set: {
        HOLVEX_TRY(Value v, defined(t, *n.expr));
        // Loops are what opens frames, so 'set' inside an 'if' or a block writes to the
        // surrounding loop pass or the top. In a loop the variable is gone after the pass;
        // set_global writes to the top frame and lasts, though an inner variable of the same name
        // still hides it.
        Frame& target = n.global ? frames_.front() : frames_.back();
        target.insert_or_assign(n.text, std::move(v));
        return {};
      }
      case Node::Kind::Block: return render_block(n, t);
    }
    return {};
  }

  Result<void> render_for(const Node& n, const ParsedTemplate& t) {
    const bool pairs = !n.key_var.empty();
    auto pass = [&](Value item, std::optional<std::string> key) -> Result<void> {
      // Charged for each pass, so a long loop with an empty body also runs into the step limit.
      HOLVEX_TRY_VOID(step(t, n.pos));
      Frame frame;
      frame.emplace(n.text, std::move(item));
      if (key) frame.emplace(n.key_var, owned(std::move(*key)));
      frames_.push_back(std::move(frame));
      // The result is held back until the frame is removed, so the frames match again on failure
      // as well.
      auto r = render_body(n.body, t);
      frames_.pop_back();
      return r;
    };
    // Parts of a batch are made as the loop reaches them.
    if (!pairs && n.expr->kind == Expr::Kind::Batch)
      return for_each_batch(t, *n.expr, [&](json part) { return pass(owned(std::move(part)), std::nullopt); });
    // seq keeps the list alive for the whole loop, even if the body sets the variable it came from
    // to something else.
    HOLVEX_TRY(Value seq, defined(t, *n.expr));
    if (pairs && !seq->is_object())
      return fail(error_at(t, n.pos, fmt::format("'for {}, {}' needs an object, not {}", n.key_var, n.text, type_name(*seq))));
    if (!pairs && !seq->is_array())
      return fail(error_at(t, n.pos,
                           seq->is_object() ? fmt::format("'for {}' over an object needs 'for key, value in …'", n.text)
                                            : fmt::format("'for {}' needs a list, not {}", n.text, type_name(*seq))));
    if (pairs) {
      for (auto it = seq->begin(); it != seq->end(); ++it) HOLVEX_TRY_VOID(pass(Value(seq, &*it), it.key()));
      return {};
    }
    const std::size_t count = list_size(seq);
    for (std::size_t i = 0; i < count; ++i) {
      // A lazy list makes one item per pass, so the loop does not hold the others.
      HOLVEX_TRY(Value item, list_item(seq, i));
      HOLVEX_TRY_VOID(pass(std::move(item), std::nullopt));
    }
    return {};
  }

  // A block renders the lowest definition of its name along the inheritance chain. That
  // definition cannot hold the same name again: a block inside it is defined in the same
  // template, and a template defines each name once.
  Result<void> render_block(const Node& n, const ParsedTemplate& t) {
    // The chain runs from the requested template to its root, so the first match is the most
    // specific one. Its owner is passed along so that errors name the template the body was
    // written in.
    for (const ParsedTemplate* owner : chain_)
      if (auto it = owner->blocks.find(n.text); it != owner->blocks.end()) return render_body(*it->second, *owner);
    return render_body(n.body, t);
  }

  const std::vector<const ParsedTemplate*>& chain_;  // the rendered template first, its root last
  // The root value for lookups; it points at the caller's context without owning it.
  Value context_;
  bool escape_;
  RenderLimits limits_;
  // Null when the finished text is to be returned as one string.
  const RenderSink* sink_;
  std::map<const json*, LazyList*> lazy_;                    // the lazy lists by their place in the context
  std::map<std::string, LazyList*, std::less<>> lazy_names_;  // and by name
  std::vector<Frame> frames_;  // the first is the top frame: the context's own level
  std::string out_;            // the text not handed to the sink yet (all of it without one)
  std::size_t written_ = 0;    // the text made so far
  std::uint64_t steps_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<void> TemplateSet::add_template(std::string name, std::string_view source) {
  auto t = std::make_shared<ParsedTemplate>();
  t->name = name;
  t->source = std::string(source);
  HOLVEX_TRY(auto items, Lexer(*t).run());
  HOLVEX_TRY_VOID(Parser(*t, std::move(items)).run());
  // Reached only after both stages have succeeded, so a source that does not parse leaves an
  // earlier template of that name in place. Parents are not looked up here, and templates can be
  // added in any order.
  templates_.insert_or_assign(std::move(name), std::move(t));
  return {};
}

bool TemplateSet::contains(std::string_view name) const { return templates_.find(name) != templates_.end(); }

Result<std::vector<const ParsedTemplate*>> TemplateSet::chain_of(std::string_view name) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return fail(AppError::Report(fmt::format("Template '{}' not found", name)));
  // The chain holds plain pointers, valid while the set keeps these templates.
  std::vector<const ParsedTemplate*> chain{it->second.get()};
  while (chain.back()->parent) {
    const ParsedTemplate& child = *chain.back();
    const std::string& parent = *child.parent;
    auto p = templates_.find(parent);
    if (p == templates_.end())
      return fail(error_at(child, child.parent_pos, fmt::format("extends '{}', which is not a known template", parent)));
    // Must be found before the chain is extended. If a extends b and b extends a, the chain holds
    // a and b when a turns up again, and the message shows "a -> b -> a".
    if (std::find(chain.begin(), chain.end(), p->second.get()) != chain.end()) {
      std::string path;
      for (const auto* c : chain) path += c->name + " -> ";
      return fail(AppError::Report(fmt::format("Templates extend each other in a cycle: {}{}", path, parent)));
    }
    if (chain.size() >= kMaxInheritance)
      return fail(AppError::Report(fmt::format("Template '{}' extends more than {} levels deep", name, kMaxInheritance)));
    chain.push_back(p->second.get());
  }
  return chain;
}

Result<std::string> TemplateSet::render(std::string_view name, const json& context, const RenderLimits& limits) const {
  HOLVEX_TRY(const auto chain, chain_of(name));
  // Renders without lazy lists or a sink, so the full text is built in memory and returned.
  return Renderer(chain, context, nullptr, std::nullopt, ends_with_escaped_suffix(name), limits, nullptr).run();
}

Result<void> TemplateSet::render_to(std::string_view name, const RenderContext& context, const RenderSink& sink,
                                    const RenderLimits& limits) const {
  HOLVEX_TRY(const auto chain, chain_of(name));
  // Each lazy list needs an array under its name in the context, since lookups go through the
  // context and recognise the list by that array's address. This is checked before any text is
  // handed to the sink.
  for (const auto& [list_name, list] : context.lists)
    if (!context.values.is_object() || !context.values.contains(list_name) || !context.values[list_name].is_array())
      return fail(AppError::Internal("the render context has no place for the list '{}'", list_name));
  // The returned string is dropped: with a sink the text has already gone out through it, and only
  // success or failure is of interest.
  HOLVEX_TRY_VOID(Renderer(chain, context.values, &context.lists, context.whole, ends_with_escaped_suffix(name), limits,
                           &sink)
                      .run());
  return {};
}

}  // namespace holvex::report
