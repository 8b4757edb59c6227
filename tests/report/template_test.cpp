/*
 * Checks a text template engine from the outside: each test feeds sources to a TemplateSet,
 * renders them against JSON values and compares the text or the error. Most tests are tables of
 * source and expected result, run in a loop through two helpers that add, render and fold the
 * outcome into one string. Parsing faults come from add_template and rendering faults from render,
 * so the two kinds are tested apart, and both name the place where they arose. Later tests bound
 * nesting, work, output size and inheritance depth, then render lists made item by item into a
 * sink and compare the text with that of the same lists given whole.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "report/template.hpp"
#include "support/env_guard.hpp"

namespace holvex::report {
namespace {

using Sources = std::vector<std::pair<std::string, std::string>>;

// Adds every source (each must parse) and renders `name`.
Result<std::string> render(const Sources& sources, const std::string& name, const json& context,
                           const RenderLimits& limits = {}) {
  // The sources go in as they are ordered, and a child may come before its base or have none:
  // 'extends' is resolved at render time, which lets the tables below test missing bases and
  // cycles.
  TemplateSet set;
  for (const auto& [n, text] : sources) {
    auto added = set.add_template(n, text);
    // An expectation and not an assertion, since gtest's ASSERT macros need a function returning
    // void. After a parse failure the render still runs, so a caller may report a second failure
    // for the same cause.
    EXPECT_TRUE(added) << n << ": " << (added ? "" : added.error().message());
  }
  return set.render(name, context, limits);
}

// Folds success and failure into one string, so a table row needs a single comparison and a failed
// render shows its message in the test output. The message brings its own "Report error: " prefix,
// hence "ERROR Report error: …" where a failure is expected.
std::string text_or_error(const Result<std::string>& r) { return r ? *r : "ERROR " + r.error().message(); }

// Shared by the tests of this namespace, so a changed value can break rows far from here. Null,
// empty and absent are kept apart on purpose: the first clip's fps is null, operator_name is "",
// and timecode_in does not exist. The tags are written b, a, c so that output in key order differs
// from the written order. The backslashes before the quotes in notes belong to JSON, as the C++
// literal is raw.
const json kContext = json::parse(R"({
  "session": {"card_name": "A001", "camera_model": null, "operator_name": "", "notes": "Dailies <B-cam> & 'sound' \"sync\"",
              "started_at": "2024-05-01T10:00:00+00:00"},
  "summary": {"total_clips": 3, "qc_pass": 0, "qc_warn": 2, "qc_fail": 0, "ratio": 25.0, "fps": 23.976, "big": 1e20},
  "clips": [
    {"clip": {"clip_name": "A001C001", "codec": "ProRes", "fps": null, "file_size_bytes": 1024},
     "checksums": [], "qc_result": null},
    {"clip": {"clip_name": "A001C002", "codec": null, "error_message": "read error"},
     "checksums": [{"algorithm": "xxh128", "source_hash": "aa", "dest_hash": null, "mismatch": false, "verified": true},
                   {"algorithm": "md5", "source_hash": "bb", "dest_hash": "cc", "mismatch": true, "verified": false}],
     "qc_result": {"overall_status": "warn"}}
  ],
  "empty_text": "", "zero": 0, "zero_float": 0.0, "nothing": null, "no_list": [], "no_object": {}, "space": " ",
  "text_zero": "0", "yes": true, "no": false, "tags": {"b": 2, "a": 1, "c": 3}
})");

// Covers printing, filters, truth, operators, loops, variables and white space with one render per
// row. Each row gets a new TemplateSet, so nothing set in one row reaches the next.
TEST(TemplateRenderTest, OutputsAndConditions) {
  struct Case {
    const char* source;
    const char* expected;
  };
  // Some rows worked through: 'Ingest — é' has length 10 because characters are counted, while its
  // UTF-8 form has 13 bytes. "yes or no and no" is true because 'and' binds tighter than 'or', and
  // "not zero == 1" negates the whole comparison, giving "13". In the row with "1212" each of the
  // two passes prints the outer a as 1, sets its own a to 2 and prints that; after the loop a is 1
  // again and b is gone.
  const Case cases[] = {
      // Paths, literals and how values print.
      {"{{ session.card_name }}", "A001"},
      {"{{ clips.1.clip.clip_name }}", "A001C002"},
      {"{{ summary.total_clips }} {{ summary.ratio }} {{ summary.fps }} {{ summary.big }}", "3 25.0 23.976 1e+20"},
      {"[{{ nothing }}] [{{ session.camera_model }}]", "[] []"},
      {"{{ yes }} {{ no }} {{ 'single' }} {{ `back` }} {{ -4 }} {{ 2.50 }}", "true false single back -4 2.5"},
      {"{{ tags }} {{ no_list }}", R"({"a":1,"b":2,"c":3} [])"},
      // default: missing and null take it; set values keep theirs.
      {R"({{ clips.0.clip.fps | default(value="—") }}|{{ clips.0.clip.timecode_in | default(value="—") }}|)"
       R"({{ clips.0.clip.codec | default(value="—") }}|{{ nowhere.at.all | default(value=0) }})",
       "—|—|ProRes|0"},
      {R"({{ zero | default(value=7) }}{{ empty_text | default(value="x") }})", "0"},
      {R"({{ missing | default(value=nothing | default(value="inner")) }})", "inner"},
      // length binds tighter than comparisons.
      {"{% if clips | length > 1 %}many{% endif %} {{ clips.1.checksums | length }} {{ tags | length }}", "many 2 3"},
      {"{{ 'Ingest — é' | length }} {{ clips.0.checksums | length == 0 }}", "10 true"},
      // Truth: "", 0, 0.0, null, [], {}, false and undefined are false.
      {"{% if empty_text or zero or zero_float or nothing or no_list or no_object or no or undefined_name %}T{% else %}F{% endif %}",
       "F"},
      {"{% if space and text_zero and yes and tags and clips %}T{% endif %}", "T"},
      {"{% if not undefined_name %}absent{% endif %}{% if not session.camera_model %} no camera{% endif %}",
       "absent no camera"},
      // if / elif / else, and / or / not with Jinja precedence.
      {"{% if summary.qc_fail > 0 %}fail{% elif summary.qc_warn > 0 %}warn{% else %}pass{% endif %}", "warn"},
      {"{% if zero %}a{% elif nothing %}b{% else %}c{% endif %}", "c"},
      {"{% if yes or no and no %}1{% endif %}{% if (yes or no) and no %}2{% endif %}{% if not zero == 1 %}3{% endif %}",
       "13"},
      {"{% if summary.qc_pass > 0 or summary.qc_warn > 0 or summary.qc_fail > 0 %}QC{% endif %}", "QC"},
      // Comparisons: numbers of any kind, texts by bytes, any values for equality.
      {"{{ 1 == 1.0 }} {{ summary.ratio >= 25 }} {{ 'abc' < 'abd' }} {{ 'a' == 1 }} {{ nothing == nothing }} {{ 2 != 3 }}",
       "true true true false true true"},
      // Loops: lists, key/value pairs in key order, nesting.
      {"{% for item in clips %}{{ item.clip.clip_name }}:{% for cs in item.checksums %}{{ cs.algorithm }},{% endfor %};{% endfor %}",
       "A001C001:;A001C002:xxh128,md5,;"},
      {"{% for k, v in tags %}{{ k }}={{ v }} {% endfor %}", "a=1 b=2 c=3 "},
      {"{% for x in no_list %}never{% endfor %}done", "done"},
      // set lasts to the end of its loop pass; set_global reaches the top frame.
      {"{% set a = 1 %}{% for c in clips %}{{ a }}{% set a = 2 %}{{ a }}{% set b = 'in' %}{% endfor %}{{ a }}"
       "{{ b | default(value='gone') }}",
       "1212" "1gone"},
      {"{% for c in clips %}{% if c.clip.clip_name == 'A001C001' %}{% set first = 'x' %}{% endif %}{{ first | default(value='-') }}{% endfor %}",
       "x-"},
      {"{% set has_checksums = false %}{% for item in clips %}{% if item.checksums | length > 0 %}"
       "{% set_global has_checksums = true %}{% endif %}{% endfor %}{{ has_checksums }}",
       "true"},
      {"{% for c in clips %}{% for cs in c.checksums %}{% set_global last = cs.algorithm %}{% endfor %}{% endfor %}{{ last }}",
       "md5"},
      {"{% set clips = 5 %}{{ clips }}", "5"},  // a set variable shadows the context
      // White space control and comments.
      {"a  {%- if yes -%}  b  {%- endif %} c", "ab c"},
      {"<ul>\n  {%- for k, v in tags %}\n  <li>{{ k }}</li>\n  {%- endfor %}\n</ul>", "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
      {"a{# note {{ not rendered }} #}b {#- trimmed -#} c", "abc"},
      {"{{- ' x ' -}}", " x "},
      {"{ {x} } {{ '{{ }}' }} %} #}", "{ {x} } {{ }} %} #}"},
  };
  // The .txt name keeps escaping off, so quotes and angle brackets in the expected texts stand as
  // they are. An expectation lets the remaining rows run after one fails.
  for (const auto& c : cases) EXPECT_EQ(text_or_error(render({{"t.txt", c.source}}, "t.txt", kContext)), c.expected) << c.source;
}

// Stored times, sizes and durations as the report's reader reads them.
TEST(TemplateRenderTest, FiltersWriteTimesSizesAndDurationsForPeople) {
  // Declared first, so it reads the zone again once the guard has put the old one back.
  struct ZoneReread {
    // Locals are destroyed in reverse order, so this runs after the guard's destructor. Without it
    // the C library could keep the test's zone for later tests in the same process, although TZ
    // itself is back.
    ~ZoneReread() { ::tzset(); }
  } reread;
  // POSIX counts the offset westwards, so the minus sign means east of UTC. A zone spelled out
  // like this needs no zone database on the machine, and the fixed offset keeps the expected times
  // the same all year.
  test::EnvGuard zone("TZ", std::string("XYZ-02:00"));  // two hours east, no summer time
  ::tzset();
  // The times differ in form: a nanosecond fraction, a Z, no zone at all (read as UTC), and an
  // offset of its own. 03:57:19-05:00 is 08:57:19 UTC and so 10:57:19 in the test's zone. The
  // sizes and seconds hold the edges: zero, negative, just below a unit's limit, and numbers too
  // large for a 64-bit integer.
  const json context = json::parse(R"({
    "utc": "2026-12-19T03:57:19.408729870+00:00", "zulu": "2026-12-19T23:30:00Z", "sqlite": "2026-12-19 03:57:19",
    "west": "2026-12-19T03:57:19-05:00", "odd": "yesterday", "none": null,
    "sizes": [0, 999, 1000, 1536, 250000000, 999960000, 1500000000000, -5, 1e30],
    "secs": [0, 4.99, 59, 3600, 45296.5, -3, 1e300],
    "frames": 3750, "fps": 25, "ntsc": 23.976, "nofps": null, "zero": 0, "empty": []
  })");
  struct Case {
    const char* source;
    const char* expected;
  };
  // Sizes go by steps of 1000: 999960000 bytes would round to 1000 MB and so moves up to 1.0 GB,
  // and negative sizes print as 0 B. Durations drop fractions and stop at 878400 hours. With fps
  // the number is a count of frames: 3750 / 25 is 150 s, or 0:02:30; without it 3750 is seconds,
  // or 1:02:30. A null, zero or missing fps gives a result that 'default' replaces. Nine sizes cut
  // by 4 give parts of 4, 4 and 1; with first=2 they give 2, 4 and 3.
  const Case cases[] = {
      {"{{ utc | local_time }}", "2026-12-19 05:57:19"},
      {"{{ zulu | local_time }}", "2026-12-20 01:30:00"},
      {"{{ sqlite | local_time }}", "2026-12-19 05:57:19"},
      {"{{ west | local_time }}", "2026-12-19 10:57:19"},
      {"{{ odd | local_time }}|{{ none | local_time | default(value='—') }}", "yesterday|—"},
      {"{% for n in sizes %}{{ n | filesize }};{% endfor %}",
       "0 B;999 B;1.0 KB;1.5 KB;250 MB;1.0 GB;1.5 TB;0 B;1000000000000000 PB;"},
      {"{% for n in secs %}{{ n | duration }};{% endfor %}", "0:00:00;0:00:04;0:00:59;1:00:00;12:34:56;0:00:00;878400:00:00;"},
      {"{{ frames | duration(fps=fps) }} {{ frames | duration(fps=ntsc) }}", "0:02:30 0:02:36"},
      {"{{ frames | duration(fps=nofps) | default(value='—') }}|{{ frames | duration(fps=zero) | default(value='—') }}|"
       "{{ frames | duration(fps=missing) | default(value='—') }}|{{ frames | duration() }}",
       "—|—|—|1:02:30"},
      // Lists cut for pages: the first part of its own size, the last part what is left.
      {"{% for p in sizes | batch(size=4) %}[{{ p | length }}]{% endfor %}", "[4][4][1]"},
      {"{% for p in sizes | batch(size=4, first=2) %}[{% for n in p %}{{ n }},{% endfor %}]{% endfor %}",
       "[0,999,][1000,1536,250000000,999960000,][1500000000000,-5,1e+30,]"},
      {"{% for p in empty | batch(size=3) %}x{% endfor %}|", "|"},
  };
  // An .html name turns escaping on, but none of the expected texts holds a character that
  // escaping would change.
  for (const auto& c : cases) EXPECT_EQ(text_or_error(render({{"t.html", c.source}}, "t.html", context)), c.expected) << c.source;
}

TEST(TemplateRenderTest, EscapesOutputOfMarkupTemplatesOnly) {
  // Only what a {{ }} tag puts out is escaped, and that includes a text literal written in the
  // template. The template's own markup, here <p> and &bull;, passes through unchanged, so the
  // same source shows both sides.
  const std::string source = R"(<p>{{ session.notes }}</p>&bull;{{ '<&>' }})";
  const std::string escaped = "<p>Dailies &lt;B-cam&gt; &amp; &#x27;sound&#x27; &quot;sync&quot;</p>&bull;&lt;&amp;&gt;";
  const std::string plain = R"(<p>Dailies <B-cam> & 'sound' "sync"</p>&bull;<&>)";
  // Only the last extension counts, and its case matters: r.html.txt and r.HTML both render
  // unescaped. The pointers let several names share one expected text.
  const std::pair<const char*, const std::string*> cases[] = {
      {"r.html", &escaped}, {"r.htm", &escaped}, {"r.xml", &escaped},
      {"r.txt", &plain},    {"r.html.txt", &plain}, {"r.HTML", &plain},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(text_or_error(render({{name, source}}, name, kContext)), *expected) << name;
}

TEST(TemplateRenderTest, InheritanceOverSeveralLevels) {
  // The leaf fills blocks at different depths: title and extra_styles come from the base two
  // levels up, while inner exists only inside the middle's content block. Text of a child outside
  // its blocks is dropped ("ignored text"), and a comment and a line break may stand before
  // 'extends'. An 'endblock' may repeat the name of its block.
  const Sources sources = {
      {"base.html", "<title>{% block title %}Ingest Report{% endblock %}</title>"
                    "<style>x{% block extra_styles %}{% endblock %}</style>"
                    "<div class=\"container\">{% block content %}base content{% endblock content %}</div>"},
      {"middle.html", "{# a frame of our own #}\n{% extends \"base.html\" %}ignored text"
                      "{% block content %}<main>{% block inner %}middle inner{% endblock %}|"
                      "{% block footer %}middle footer{% endblock %}</main>{% endblock %}"},
      {"leaf.html", "{% extends 'middle.html' %}"
                    "{% block title %}Ingest Report — {{ session.card_name }}{% endblock %}"
                    "{% block inner %}{% for c in clips %}{{ c.clip.clip_name }} {% endfor %}{% endblock %}"
                    "{% block extra_styles %}.brand{}{% endblock %}"},
  };
  struct Case {
    const char* name;
    const char* expected;
  };
  // The same three sources are rendered from each level. The lower two results show that a
  // template is not affected by those extending it: the middle keeps "middle inner" although the
  // leaf replaces that block. A block nobody overrides, such as footer, shows the text from where
  // it was defined.
  const Case cases[] = {
      {"leaf.html", "<title>Ingest Report — A001</title><style>x.brand{}</style>"
                    "<div class=\"container\"><main>A001C001 A001C002 |middle footer</main></div>"},
      {"middle.html", "<title>Ingest Report</title><style>x</style>"
                      "<div class=\"container\"><main>middle inner|middle footer</main></div>"},
      {"base.html", "<title>Ingest Report</title><style>x</style><div class=\"container\">base content</div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_or_error(render(sources, c.name, kContext)), c.expected) << c.name;
}

TEST(TemplateSetTest, CopiesAndReplacementsAreIndependent) {
  TemplateSet engine;
  ASSERT_TRUE(engine.add_template("base.html", "[{% block content %}{% endblock %}]"));
  // The copy brings base.html along, which the custom template needs to extend. Adding to the copy
  // must leave the first set alone, so one set of built-in templates can serve as the start for
  // several custom ones.
  TemplateSet copy = engine;
  ASSERT_TRUE(copy.add_template("custom_report.html", "{% extends 'base.html' %}{% block content %}custom{% endblock %}"));
  EXPECT_EQ(text_or_error(copy.render("custom_report.html", kContext)), "[custom]");
  EXPECT_FALSE(engine.contains("custom_report.html"));
  // message() puts "Report error: " in front of the text; detail(), used in the tables below,
  // gives the text without it.
  EXPECT_EQ(engine.render("custom_report.html", kContext).error().message(),
            "Report error: Template 'custom_report.html' not found");

  // A refused text leaves the template of that name as it was.
  ASSERT_TRUE(copy.add_template("x.txt", "one"));
  ASSERT_FALSE(copy.add_template("x.txt", "{% if %}"));
  EXPECT_EQ(text_or_error(copy.render("x.txt", kContext)), "one");
  // Adding under a name already taken is allowed and replaces the earlier template, provided the
  // new text parses.
  ASSERT_TRUE(copy.add_template("x.txt", "two"));
  EXPECT_EQ(text_or_error(copy.render("x.txt", kContext)), "two");
}

// Faults that add_template itself must find, before any values are known. They include unknown
// tags and filters, calls and wrong filter arguments, so a bad custom template is refused when it
// is added and not when a report is due.
TEST(TemplateParseTest, RefusedTextsSayWhereAndWhy) {
  struct Case {
    const char* source;
    const char* detail;
  };
  // Details read name:line:column, both counted from 1. The place is that of the offending token:
  // in "{{ now() }}" it is column 4, the n. A tag or comment without its closing mark is reported
  // where it opens, but a missing 'endif' or 'endfor' where the text ends, so the source ending in
  // a line break after its third line gives 4:1. A filter lacking its brackets is reported where
  // they should begin, one lacking a required argument at the filter's name.
  const Case cases[] = {
      {R"({{ get_env(name="HOME") }})", "custom_report.html:1:4: 'get_env(…)': templates cannot call functions"},
      {"{{ now() }}", "custom_report.html:1:4: 'now(…)': templates cannot call functions"},
      {"{{ session.card_name.upper() }}", "custom_report.html:1:22: 'session.card_name.upper(…)': templates cannot call functions"},
      {"{% include \"other.html\" %}", "custom_report.html:1:1: unknown tag 'include' (tags: if, for, set, set_global, extends, block)"},
      {"{% import 'm.html' as m %}", "custom_report.html:1:1: unknown tag 'import' (tags: if, for, set, set_global, extends, block)"},
      {"{% raw %}{{ x }}{% endraw %}", "custom_report.html:1:1: unknown tag 'raw' (tags: if, for, set, set_global, extends, block)"},
      {"{{ x | upper }}", "custom_report.html:1:8: unknown filter 'upper' (filters: default, length, local_time, filesize, duration, batch)"},
      {"{{ x | safe }}", "custom_report.html:1:8: unknown filter 'safe' (filters: default, length, local_time, filesize, duration, batch)"},
      {"{{ x | filesize(2) }}", "custom_report.html:1:17: the filter 'filesize' takes no arguments"},
      {"{{ x | duration(rate=25) }}", "custom_report.html:1:17: the filter 'duration' takes one argument, fps=…"},
      {"{{ x | duration(fps=25 }}", "custom_report.html:1:24: expected ')' to close the arguments of 'duration'"},
      {"{{ x | batch }}", "custom_report.html:1:14: the filter 'batch' needs (size=…)"},
      {"{{ x | batch(first=2) }}", "custom_report.html:1:8: the filter 'batch' needs size=…"},
      {"{{ x | batch(size=2, size=3) }}", "custom_report.html:1:22: the filter 'batch' takes size=… and optionally first=…"},
      {"{{ x | default('a') }}", "custom_report.html:1:16: the filter 'default' takes one argument, value=…"},
      {"{{ x | default }}", "custom_report.html:1:16: the filter 'default' needs (value=…)"},
      {"{{ x | length(1) }}", "custom_report.html:1:15: the filter 'length' takes no arguments"},
      {"line one\nline two\n    {% if x %}\n", "custom_report.html:4:1: end of template reached, expected 'elif' or 'else' or 'endif'"},
      {"{% for x in y %}", "custom_report.html:1:17: end of template reached, expected 'endfor'"},
      {"{% endif %}", "custom_report.html:1:1: 'endif' without a matching opening tag"},
      {"{% for x in y %}{% endif %}", "custom_report.html:1:17: 'endif' without a matching opening tag"},
      {"{% if a %}{% else %}{% elif b %}{% endif %}", "custom_report.html:1:21: 'elif' after 'else'"},
      {"{% if a %}{% else %}{% else %}{% endif %}", "custom_report.html:1:21: 'else' after 'else'"},
      {"{{ x ", "custom_report.html:1:1: '{{' is not closed with '}}'"},
      {"ok {% if x ", "custom_report.html:1:4: '{%' is not closed with '%}'"},
      {"ok {% if x }}", "custom_report.html:1:12: unexpected character '}'"},
      {"{# never closed", "custom_report.html:1:1: comment is not closed with '#}'"},
      {"{{ \"abc }}", "custom_report.html:1:4: text literal is not closed"},
      {"{{ x @ y }}", "custom_report.html:1:6: unexpected character '@'"},
      {"{{ }}", "custom_report.html:1:4: expected an expression before the end of the tag"},
      {"{{ a b }}", "custom_report.html:1:6: unexpected 'b'"},
      {"{{ a < b < c }}", "custom_report.html:1:10: comparisons cannot be chained; join them with 'and'"},
      {"{{ and }}", "custom_report.html:1:4: expected an expression, found 'and'"},
      {"{{ x. }}", "custom_report.html:1:7: expected a name after '.'"},
      {"{{ (x }}", "custom_report.html:1:7: expected ')'"},
      {"{{ 99999999999999999999 }}", "custom_report.html:1:4: number 99999999999999999999 is out of range"},
      {"{%  %}", "custom_report.html:1:1: expected a tag name after '{%'"},
      {"{% for x items %}{% endfor %}", "custom_report.html:1:10: expected 'in' after the loop variable"},
      {"{% for in items %}{% endfor %}", "custom_report.html:1:11: expected 'in' after the loop variable"},
      {"{% for k, in items %}{% endfor %}", "custom_report.html:1:14: expected 'in' after the loop variable"},
      {"{% for k, %}{% endfor %}", "custom_report.html:1:11: expected a second loop variable"},
      {"{% set x 1 %}", "custom_report.html:1:10: expected '=' after the variable name"},
      {"{% set = 1 %}", "custom_report.html:1:8: expected a variable name"},
      {"{% set_global x = %}", "custom_report.html:1:19: expected an expression before the end of the tag"},
      {"x{% extends 'base.html' %}", "custom_report.html:1:2: 'extends' must be the first tag of a template"},
      {"{% extends 'a.html' %}{% extends 'b.html' %}", "custom_report.html:1:23: 'extends' must be the first tag of a template"},
      {"{% extends base %}", "custom_report.html:1:12: 'extends' needs a template name in quotes"},
      {"{% block a %}{% endblock %}{% block a %}{% endblock %}", "custom_report.html:1:28: block 'a' is defined twice"},
      {"{% block a %}{% block a %}{% endblock %}{% endblock %}", "custom_report.html:1:14: block 'a' is defined twice"},
      {"{% block a %}{% endblock b %}", "custom_report.html:1:14: 'endblock b' closes block 'a'"},
      {"{% block %}{% endblock %}", "custom_report.html:1:10: expected a block name"},
      {"{% if x %}{% endif y %}", "custom_report.html:1:20: unexpected 'y'"},
  };
  for (const auto& c : cases) {
    TemplateSet set;
    auto r = set.add_template("custom_report.html", c.source);
    // An assertion, because the lines after it read the error, which a successful result does not
    // have. The first source wrongly accepted therefore ends the whole test.
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Report);
    EXPECT_EQ(r.error().detail(), c.detail) << c.source;
    // A refused text under a new name must not leave a half-built or empty template behind.
    EXPECT_FALSE(set.contains("custom_report.html"));
  }
  // The report engine puts its own text in front of the parser's.
  TemplateSet set;
  // The same call as in the table's first row, now after "<p>", which moves the reported column
  // from 4 to 7.
  auto r = set.add_template("custom_report.html", R"(<p>{{ get_env(name="HOME") }}</p>)");
  ASSERT_FALSE(r);
  // Wrapping detail() and not message() keeps "Report error: " from appearing twice in the final
  // text.
  EXPECT_EQ(AppError::Report("Invalid custom template: " + r.error().detail()).message(),
            "Report error: Invalid custom template: custom_report.html:1:7: 'get_env(…)': templates cannot call functions");
}

// Here every source parses, and the fault shows only once values are known. An undefined name is
// accepted as a bare condition or in front of 'default'; printed, looped over, compared, assigned
// or given to another filter it is an error.
TEST(TemplateRenderTest, RenderFaultsSayWhereAndWhy) {
  struct Case {
    // A list of sources and not one text, as a cycle takes two templates and the "not found" row
    // takes none.
    Sources sources;
    const char* name;
    const char* detail;
  };
  // The place depends on who is at fault: a missing variable is reported at its name, a wrong loop
  // operand at the tag, a failed ordering at the operator, a wrong filter input at the filter, and
  // a bad size or first at the argument's value. 'default' guards only its input, so an undefined
  // name in its value is still an error. Cycles and unknown names belong to no single spot and
  // carry no position.
  const Case cases[] = {
      {{{"t.html", "a\n  {{ missing }}"}}, "t.html", "t.html:2:6: variable 'missing' is not defined"},
      {{{"t.html", "{{ session.nothing.deeper }}"}}, "t.html", "t.html:1:4: variable 'session.nothing.deeper' is not defined"},
      {{{"t.html", "{{ clips.7.clip }}"}}, "t.html", "t.html:1:4: variable 'clips.7.clip' is not defined"},
      {{{"t.html", "{% set x = missing %}"}}, "t.html", "t.html:1:12: variable 'missing' is not defined"},
      {{{"t.html", "{% for c in missing %}{% endfor %}"}}, "t.html", "t.html:1:13: variable 'missing' is not defined"},
      {{{"t.html", "{{ missing | length }}"}}, "t.html", "t.html:1:4: variable 'missing' is not defined"},
      {{{"t.html", "{% if missing == 1 %}{% endif %}"}}, "t.html", "t.html:1:7: variable 'missing' is not defined"},
      {{{"t.html", "{{ missing | default(value=other) }}"}}, "t.html", "t.html:1:28: variable 'other' is not defined"},
      {{{"t.html", "{% for c in summary.total_clips %}{% endfor %}"}}, "t.html", "t.html:1:1: 'for c' needs a list, not a number"},
      {{{"t.html", "{% for c in tags %}{% endfor %}"}}, "t.html", "t.html:1:1: 'for c' over an object needs 'for key, value in …'"},
      {{{"t.html", "{% for k, v in clips %}{% endfor %}"}}, "t.html", "t.html:1:1: 'for k, v' needs an object, not a list"},
      {{{"t.html", "{{ 1 < 'a' }}"}}, "t.html", "t.html:1:6: cannot order a number and a text"},
      {{{"t.html", "{% if nothing > 0 %}{% endif %}"}}, "t.html", "t.html:1:15: cannot order null and a number"},
      {{{"t.html", "{{ summary.total_clips | length }}"}}, "t.html", "t.html:1:26: 'length' needs a list, an object or a text, not a number"},
      {{{"t.html", "{{ nothing | length }}"}}, "t.html", "t.html:1:14: 'length' needs a list, an object or a text, not null"},
      {{{"t.html", "{{ zero | local_time }}"}}, "t.html", "t.html:1:11: 'local_time' needs a text, not a number"},
      {{{"t.html", "{{ 'big' | filesize }}"}}, "t.html", "t.html:1:12: 'filesize' needs a number of bytes, not a text"},
      {{{"t.html", "{{ tags | duration }}"}}, "t.html", "t.html:1:11: 'duration' needs a number, not an object"},
      {{{"t.html", "{{ missing | filesize }}"}}, "t.html", "t.html:1:4: variable 'missing' is not defined"},
      {{{"t.html", "{{ tags | batch(size=2) }}"}}, "t.html", "t.html:1:11: 'batch' needs a list, not an object"},
      {{{"t.html", "{{ clips | batch(size=0) }}"}}, "t.html", "t.html:1:23: 'batch' needs size from 1 to 100000"},
      {{{"t.html", "{{ clips | batch(size=1, first=1.5) }}"}}, "t.html", "t.html:1:32: 'batch' needs first from 1 to 100000"},
      {{{"child.html", "{% extends 'nope.html' %}"}}, "child.html", "child.html:1:1: extends 'nope.html', which is not a known template"},
      {{{"a.html", "{% extends 'b.html' %}"}, {"b.html", "{% extends 'a.html' %}"}}, "a.html",
       "Templates extend each other in a cycle: a.html -> b.html -> a.html"},
      {{{"self.html", "{% extends 'self.html' %}"}}, "self.html", "Templates extend each other in a cycle: self.html -> self.html"},
      {{}, "default_report.html", "Template 'default_report.html' not found"},
  };
  for (const auto& c : cases) {
    // The helper also expects each source to parse, so a row whose fault moved into the parser
    // fails there as well.
    auto r = render(c.sources, c.name, kContext);
    ASSERT_FALSE(r) << c.detail;
    EXPECT_EQ(r.error().kind(), AppError::Kind::Report);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

// Hostile templates end with an error, neither overflowing the stack nor running on.
TEST(TemplateLimitsTest, HostileTemplatesAreBounded) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // Only the end of the detail is compared, so these rows do not fix the position at which the
  // parser gives up.
  struct Case {
    std::string source;
    const char* detail_end;
  };
  // Rows of 100000 would exhaust the stack of a parser recursing without a limit. Length alone
  // counts too: the chains of "| length" and "and yes" open no bracket, yet are refused as nested
  // too deeply. The last row needs 100001 closing brackets, one for the outer 'default' and one
  // for each repeated one, so that depth is its only fault.
  const Case refused[] = {
      {repeat("{% if yes %}", 100000) + repeat("{% endif %}", 100000), "tags are nested too deeply"},
      {repeat("{% for c in clips %}", 65) + repeat("{% endfor %}", 65), "tags are nested too deeply"},
      {"{{ " + repeat("not ", 100000) + "yes }}", "expression is nested too deeply"},
      {"{{ " + repeat("(", 100000) + "yes" + repeat(")", 100000) + " }}", "expression is nested too deeply"},
      {"{{ clips" + repeat(" | length", 100000) + " }}", "expression is nested too deeply"},
      {"{{ yes" + repeat(" and yes", 100000) + " }}", "expression is nested too deeply"},
      {"{{ x | default(value=" + repeat("y | default(value=", 100000) + "1" + repeat(")", 100001) + " }}",
       "expression is nested too deeply"},
  };
  for (const auto& c : refused) {
    TemplateSet set;
    auto r = set.add_template("t.html", c.source);
    ASSERT_FALSE(r) << c.detail_end;
    EXPECT_TRUE(r.error().detail().ends_with(c.detail_end)) << r.error().detail();
  }

  // What may still be nested is accepted.
  TemplateSet ok;
  // 64 nested tags pass here and 65 are refused above, which pins the limit from both sides.
  EXPECT_TRUE(ok.add_template("t.html", repeat("{% if yes %}", 64) + "deep" + repeat("{% endif %}", 64)));
  EXPECT_EQ(text_or_error(ok.render("t.html", kContext)), "deep");

  // Work and size: loops over loops over the context's lists.
  const json wide = {{"xs", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})}};
  // Nine loops would mean a billion passes. The body sets a variable and prints nothing, so the
  // output limit cannot end this render and the step limit has to.
  const std::string nested = repeat("{% for a in xs %}", 9) + "{% set n = a %}" + repeat("{% endfor %}", 9);
  auto work = render({{"w.txt", nested}}, "w.txt", wide, RenderLimits{.max_steps = 100000});
  ASSERT_FALSE(work);
  EXPECT_TRUE(work.error().detail().ends_with("rendering stopped after 100000 steps (a loop does too much work)"))
      << work.error().detail();
  // Six loops printing ten bytes each would give 10,000,000 bytes against a limit of 1,048,576.
  // That limit is reached after about 105,000 passes, so the default step limit, left in place
  // here, has to allow at least that many.
  const std::string loud = repeat("{% for a in xs %}", 6) + "0123456789" + repeat("{% endfor %}", 6);
  auto size = render({{"s.txt", loud}}, "s.txt", wide, RenderLimits{.max_output_bytes = 1 << 20});
  ASSERT_FALSE(size);
  EXPECT_TRUE(size.error().detail().ends_with("the rendered text would exceed 1048576 bytes")) << size.error().detail();
  // Cutting a list copies it: each value copied counts, so copying large items in a loop stops.
  json heavy = wide;
  heavy["big"] = json::array();
  // Ten items, each a list of 1000 numbers, so copying a single item is costly while the list
  // itself is short.
  for (int i = 0; i < 10; ++i) heavy["big"].push_back(json(std::vector<int>(1000, i)));
  // Each outer pass cuts big into ten parts and so copies about 10,000 numbers; ten passes make
  // about 100,000. With the lists and loop passes counted on top, that exceeds 100000 steps,
  // although the template runs only 100 inner passes.
  const std::string copies = "{% for a in xs %}{% for p in big | batch(size=1) %}{% endfor %}{% endfor %}";
  auto copied = render({{"c.txt", copies}}, "c.txt", heavy, RenderLimits{.max_steps = 100000});
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().detail().ends_with("rendering stopped after 100000 steps (a loop does too much work)"))
      << copied.error().detail();
  // The same template ends normally with twice the steps, so it was stopped for its cost and not
  // for its form. Together the two renders hold the cost between 100000 and 200000.
  EXPECT_TRUE(render({{"c.txt", copies}}, "c.txt", heavy, RenderLimits{.max_steps = 200000}));

  // Inheritance chains end at 32 levels.
  Sources chain = {{"t0.html", "root"}};
  // Each template extends the one before it, with "root" at the bottom. fmt needs the braces
  // doubled, so "{{%" comes out as "{%".
  for (int i = 1; i <= 40; ++i) chain.push_back({fmt::format("t{}.html", i), fmt::format("{{% extends 't{}.html' %}}", i - 1)});
  // t31 down to t0 makes 32 templates, the longest chain accepted.
  EXPECT_EQ(text_or_error(render(chain, "t31.html", kContext)), "root");
  // The error names the template that was asked for, not the one at which the limit was reached.
  EXPECT_EQ(text_or_error(render(chain, "t40.html", kContext)),
            "ERROR Report error: Template 't40.html' extends more than 32 levels deep");
}

}  // namespace
}  // namespace holvex::report

namespace holvex::report {
namespace {

// A list made item by item, counting what was asked of it.
class CountingList : public LazyList {
public:
  // Parentheses matter in the initializer: with braces, nlohmann's json can take the array as the
  // single element of a new array.
  explicit CountingList(json items) : items_(std::move(items)) {}
  std::size_t size() const override { return items_.size(); }
  Result<json> at(std::size_t index) override {
    ++made;
    // The failure goes back as a Result, the way a list reading from storage would report it. The
    // index in the text lets the test tell which item stopped the render.
    if (fail_at && index == *fail_at) return fail(AppError::Report("page {} cannot be read", index));
    // Past the end nlohmann's at() throws instead of returning an error. The template below asks
    // for clips.40 of a list of 40, so an index has to be compared with size() before it comes
    // here.
    return items_.at(index);
  }
  std::size_t made = 0;
  // Empty means that no item fails. It can be set after the list has been handed to a context,
  // since the context shares the object.
  std::optional<std::size_t> fail_at;

private:
  json items_;
};

// Lists given lazily render exactly as the same lists given whole, in every use a template
// can make of a list; the text reaches the sink in pieces, and a failing item or sink ends the
// render with its error.
TEST(TemplateRenderTest, LazyListsRenderAsWholeListsAndTheTextIsStreamed) {
  json clips = json::array();
  // C000 to C039 with sizes 0 to 390, so the template's test "c.size > 380" picks the last clip
  // alone.
  for (int i = 0; i < 40; ++i) clips.push_back({{"name", fmt::format("C{:03}", i)}, {"size", i * 10}});
  const json rows = json::array({{{"n", 1}}, {{"n", 2}}});
  // Uses the lists in loops, by index, by length, as conditions, in a comparison, printed whole,
  // through a variable and inside report. Batches of 7 after a first of 3 cut the 40 clips into 3,
  // five times 7, and 2; batches of 16 make three parts, whose second begins with C016. clips.40
  // lies one past the end and must give "none". The last line runs a batch inside another loop, so
  // the list is gone through again for each row.
  const std::string text = R"TPL(
{%- for c in clips %}[{{ c.name }}:{{ c.size }}]{% endfor %}
{%- for part in clips | batch(size=7, first=3) %}<{{ part | length }}:{% for c in part %}{{ c.name }}{% endfor %}>{% endfor %}
{%- set parts = clips | batch(size=16) %}{{ parts | length }}/{{ parts.1.0.name }}
|{{ clips | length }}|{{ clips.39.name }}|{{ clips.40.name | default(value="none") }}
{%- if clips %} some{% endif %}{% if rows and not empty %} rows{% endif %}{% if empty %} never{% endif %}
|{{ rows }}|{{ empty }}|{{ rows == report.rows }}|{{ report.clips | length }}|{{ report.title }}
{%- for key, value in report %}{{ key }};{% endfor %}
{%- set kept = clips %}{% for c in kept %}{% if c.size > 380 %}{{ c.name }}{% endif %}{% endfor %}
{%- for r in rows %}{% for c in clips | batch(size=20) %}{{ r.n }}{{ c | length }}{% endfor %}{% endfor %})TPL";
  TemplateSet set;
  ASSERT_TRUE(set.add_template("t.txt", text));

  json whole = {{"clips", clips}, {"rows", rows}, {"empty", json::array()}, {"title", "Day 1"}};
  // Gives the template all the values once more as one object, the counterpart of lazy.whole
  // below.
  whole["report"] = whole;
  auto expected = set.render("t.txt", whole);
  ASSERT_TRUE(expected) << expected.error().message();

  RenderContext lazy;
  // The lists stand here as empty arrays under the same names as in lazy.lists. Should the
  // renderer take one of these instead of the lazy list, the text would differ from the expected
  // one for clips and rows.
  lazy.values = {{"clips", json::array()}, {"rows", json::array()}, {"empty", json::array()}, {"title", "Day 1"}};
  // Kept in a variable of its own so that the test can make one item fail later, through the same
  // object the context holds.
  auto clip_list = std::make_shared<CountingList>(clips);
  lazy.lists.emplace("clips", clip_list);
  lazy.lists.emplace("rows", std::make_shared<CountingList>(rows));
  lazy.lists.emplace("empty", std::make_shared<CountingList>(json::array()));
  // The name under which the template sees all values together; report.clips and report.rows must
  // lead to the lazy lists too.
  lazy.whole = "report";
  std::string streamed;
  std::size_t pieces = 0;
  // The sink gets a view, so the text is copied at once and the view is not kept. An empty Result
  // tells the renderer to go on.
  auto rendered = set.render_to("t.txt", lazy, [&](std::string_view piece) -> Result<void> {
    streamed += piece;
    ++pieces;
    return {};
  });
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(streamed, *expected);
  // One piece is enough here, as a short text may be handed over in one go; the larger render
  // below demands more.
  EXPECT_GE(pieces, 1u);

  // A long text comes in several pieces, never held whole.
  json many = json::array();
  // 3000 names of 200 bytes make 600,000 bytes, nearly twice the 300 KiB that a single piece has
  // to stay below.
  for (int i = 0; i < 3000; ++i) many.push_back({{"name", std::string(200, 'x')}});
  RenderContext big;
  big.values = {{"clips", json::array()}};
  big.lists.emplace("clips", std::make_shared<CountingList>(many));
  TemplateSet loop;
  ASSERT_TRUE(loop.add_template("l.txt", "{% for c in clips %}{{ c.name }}{% endfor %}"));
  std::size_t longest = 0, total = 0;
  pieces = 0;
  ASSERT_TRUE(loop.render_to("l.txt", big, [&](std::string_view piece) -> Result<void> {
    longest = std::max(longest, piece.size());
    total += piece.size();
    ++pieces;
    return {};
  }));
  // The exact total shows that nothing is lost or sent twice where one piece ends and the next
  // begins.
  EXPECT_EQ(total, 3000u * 200u);
  EXPECT_GT(pieces, 1u);
  // Bounds what the renderer gathers before handing it on. A render that built the whole text
  // first and then passed it over would fail here.
  EXPECT_LT(longest, 300u * 1024u);

  // An item that cannot be made, or a sink that cannot take the text, ends the render.
  clip_list->fail_at = 5;
  auto broken = set.render_to("t.txt", lazy, [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(broken);
  // The list's error arrives as it was made, without the name, line and column that template
  // faults carry.
  EXPECT_EQ(broken.error().detail(), "page 5 cannot be read");
  clip_list->fail_at.reset();
  // Refuses the first piece, as a full disk would. The sink's own error must come back from
  // render_to, so the caller learns why the writing stopped.
  auto refused = loop.render_to("l.txt", big, [](std::string_view) -> Result<void> {
    return fail(AppError::Report("No space left on device"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), "No space left on device");
}

}  // namespace
}  // namespace holvex::report
