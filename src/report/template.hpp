#pragma once
// The report template dialect: `{{ expression }}`, `{% tag %}`, `{# comment #}`, a "-" inside
// a delimiter trimming the white space on that side; dotted paths, text, number and boolean
// literals, the filters `default(value=…)`, `length`, `local_time` (a stored time in local
// time), `filesize` (bytes in drive units) and `duration` (seconds, or frames with
// `duration(fps=…)`, as h:mm:ss; null when the rate is unknown), `batch(size=…, first=…)` (a
// list cut into lists of that size, the first of `first`), comparisons, `and`, `or`, `not`;
// `if`/`elif`/`else`, `for` (also `for key, value in object`), `set`, `set_global`,
// `extends` and `block`.
//
// Templates are user text, so the dialect can reach nothing but the context it is given:
// no functions, includes, files or environment. Rendering is bounded (nesting, inheritance
// depth, work and output size) so a hostile template fails with an error instead of
// exhausting the stack or running for ever.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace holvex::report {

struct ParsedTemplate;

// A list whose items are made only when a render reaches them (a report's clips, read from
// the database a page at a time): to a template it is a list like any other.
class LazyList {
public:
  virtual ~LazyList() = default;
  virtual std::size_t size() const = 0;
  // The item at `index` (below size()); an error ends the render with it.
  virtual Result<json> at(std::size_t index) = 0;
};

// A render's top-level variables: the members of `values` (a JSON object), where each name of
// `lists` stands for that list instead (its member in `values` is an empty list the render
// never reads), and `whole`, when given, a variable naming all of them at once.
struct RenderContext {
  json values = json::object();
  std::map<std::string, std::shared_ptr<LazyList>, std::less<>> lists;
  std::optional<std::string> whole;
};

// Receives the rendered text piece by piece, in order; an error ends the render with it.
using RenderSink = std::function<Result<void>(std::string_view)>;

// What one render may do at most; a render that would go further fails.
struct RenderLimits {
  std::uint64_t max_steps = 100'000'000;      // tags, outputs and loop passes
  std::size_t max_output_bytes = 256u << 20;  // the rendered text
};

// A set of named templates; copies are cheap (parsed templates are shared, never changed).
class TemplateSet {
public:
  // Parses `source` and adds it under `name`, replacing a template of that name. A refused
  // text is a Report error whose detail is "<name>:<line>:<column>: <what is wrong>"; the set
  // is then unchanged. The parent an `extends` names is looked up only when rendering.
  Result<void> add_template(std::string name, std::string_view source);

  bool contains(std::string_view name) const;

  // Renders the named template; the members of `context` (a JSON object) are the top-level
  // variables. Values written by `{{ }}` are HTML-escaped when `name` ends in ".html",
  // ".htm" or ".xml". Failures are Report errors: an unknown template, a broken inheritance
  // chain, or a fault while rendering ("<template>:<line>:<column>: <what>").
  Result<std::string> render(std::string_view name, const json& context, const RenderLimits& limits = {}) const;
  // The same, the text handed to `sink` as it is made instead of held whole.
  Result<void> render_to(std::string_view name, const RenderContext& context, const RenderSink& sink,
                         const RenderLimits& limits = {}) const;

private:
  // The template first, the root it extends last.
  Result<std::vector<const ParsedTemplate*>> chain_of(std::string_view name) const;
  std::map<std::string, std::shared_ptr<const ParsedTemplate>, std::less<>> templates_;
};

}  // namespace holvex::report
