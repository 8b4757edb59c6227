// A record's field table: the JSON it writes and the TypeScript it declares.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "base/fields.hpp"

namespace holvex::base {
namespace {

// A one-byte member shows that integers of this width are written as numbers: n = 3 comes out as
// 3, not as the character with code 3.
struct Inner {
  std::uint8_t n = 0;
};
// The tag argument carries the type only, so no record has to be built. Because Inner is its
// template argument, argument-dependent lookup also finds this overload inside the unnamed
// namespace.
constexpr auto fields_of(std::type_identity<Inner>) { return fields<Inner>("Inner", field("n", &Inner::n)); }

struct Sample {
  std::string id;
  double ratio = 0.0;
  std::optional<std::string> note;
  std::optional<bool> flag;
  std::vector<std::optional<Inner>> inners;
  std::map<std::string, std::int64_t> counts;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};
// The order here, not the struct's, fixes the keys. note and flag are both optional but differ
// when empty: note is written as null, while flag loses its key.
constexpr auto fields_of(std::type_identity<Sample>) {
  return fields<Sample>("Sample", field("id", &Sample::id), field("ratio", &Sample::ratio),
                        field("note", &Sample::note), omitted_when_empty("flag", &Sample::flag),
                        field("inners", &Sample::inners), field("counts", &Sample::counts),
                        field("size", &Sample::size));
}

TEST(FieldsTest, WritesKeysInDeclaredOrder) {
  struct Case {
    Sample value;
    std::string text;
  };
  // The default Sample pins the empty forms: 0.0 keeps its fraction, and the empty size is null.
  // In the second case the missing Inner stays in the list as null, so positions are kept, and the
  // pair becomes a two-element array.
  const Case cases[] = {
      {Sample{}, R"({"id":"","ratio":0.0,"note":null,"inners":[],"counts":{},"size":null})"},
      {Sample{"a", 1.5, "n", true, {Inner{3}, std::nullopt}, {{"x", -2}}, std::pair{1920u, 1080u}},
       R"({"id":"a","ratio":1.5,"note":"n","flag":true,"inners":[{"n":3},null],"counts":{"x":-2},"size":[1920,1080]})"},
      // A ratio that is no number is written as null.
      {Sample{"b", std::nan(""), {}, false, {}, {}, {}},
       R"({"id":"b","ratio":null,"note":null,"flag":false,"inners":[],"counts":{},"size":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(write_fields(c.value)), c.text);
}

TEST(FieldsTest, DeclaresTheTypeScriptInterface) {
  EXPECT_EQ(ts_interface<Sample>(),
            "export interface Sample {\n"
            "  id: string;\n"
            "  ratio: number;\n"
            "  note: string | null;\n"
            "  flag?: boolean;\n"
            "  inners: (Inner | null)[];\n"
            "  counts: Record<string, number>;\n"
            "  size: [number, number] | null;\n"
            "}\n");
}

struct Stored {
  std::string id;
  std::string raw_json;
};
// raw_json stays in the table but is left out by both write_fields and ts_interface, so the two
// outputs agree on the record's shape.
constexpr auto fields_of(std::type_identity<Stored>) {
  return fields<Stored>("Stored", field("id", &Stored::id), row_only_field("raw_json", &Stored::raw_json));
}

TEST(FieldsTest, ARowOnlyFieldStaysOutOfTheJsonAndTheInterface) {
  EXPECT_EQ(to_json_text(write_fields(Stored{"s", "{}"})), R"({"id":"s"})");
  EXPECT_EQ(ts_interface<Stored>(),
            "export interface Stored {\n"
            "  id: string;\n"
            "}\n");
}

TEST(FieldsTest, AnEventCarriesItsPayloadRecord) {
  RecordingSink sink;
  constexpr Event<Inner> kInner{"inner-changed"};
  // The payload arrives at the sink as JSON text, made from the same field table: Inner{7} gives
  // {"n":7}.
  emit(sink, kInner, Inner{7});
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].name, "inner-changed");
  EXPECT_EQ(sink.events()[0].payload, R"({"n":7})");
}

}  // namespace
}  // namespace holvex::base
