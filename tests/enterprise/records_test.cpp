/*
 * Checks how JSON is turned into connector, profile, mapping and rule records, one at a time or as
 * lists. A record may come as an object, where absent keys take defaults and unknown keys are
 * ignored, or as an array that fills the fields in order. Wrong types are refused, not converted,
 * and one bad element fails the list that holds it. The tests share no state and call the readers
 * directly on parsed text, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "enterprise/records.hpp"

namespace holvex::enterprise {
namespace {

TEST(IntegrationRecordsTest, EmptyObjectsGiveTheDefaults) {
  auto c = read_connector_config(json::object());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->id);
  EXPECT_FALSE(c->site_id);
  EXPECT_EQ(c->connector_key, "");
  EXPECT_EQ(c->category, "editorial");
  EXPECT_EQ(c->display_name, "");
  EXPECT_TRUE(c->enabled);
  // An absent config becomes an empty object, which is different from an explicit null: the next
  // test shows that a null is kept.
  EXPECT_EQ(c->config, json::object());

  auto p = read_profile_config(json::object());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->id);
  EXPECT_FALSE(p->connector_id);
  EXPECT_FALSE(p->connector_key);
  EXPECT_EQ(p->profile_type, "editorial");
  EXPECT_EQ(p->name, "");
  EXPECT_EQ(p->payload, json::object());
  EXPECT_EQ(p->version, 1);
  EXPECT_TRUE(p->is_active);

  auto m = read_mapping_config(json::object());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->rules.empty());
  EXPECT_TRUE(m->required_fields.empty());
  EXPECT_EQ(m->transform_rules, json::object());

  auto r = read_mapping_rule(json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->source_field, "");
  EXPECT_EQ(r->target_field, "");
  EXPECT_TRUE(r->transforms.empty());
  EXPECT_FALSE(r->required);
  EXPECT_FALSE(r->default_value);
}

// Null is accepted for optional fields and for fields that hold free JSON, such as config, payload
// and transform_rules, but not for plain text or lists. The version must be a whole number that
// fits 32 signed bits: -2147483648 reads, 3000000000 is above 2147483647 and does not. An empty
// array is a valid rule made up of defaults, while an array with more elements than fields is
// refused.
TEST(IntegrationRecordsTest, WhatReadsAndWhatIsRefused) {
  enum Kind { Connector, Profile, Mapping, Rule };
  struct Case {
    Kind kind;
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {Connector, R"({"colour":"red","connector_key":"storage.nfs"})", true},
      {Connector, R"({"enabled":"true"})", false},
      {Connector, R"({"enabled":1})", false},
      {Connector, R"({"connector_key":null})", false},
      {Connector, R"({"config":null})", true},
      {Connector, R"({"id":null,"site_id":"s"})", true},
      {Connector, R"({"id":5})", false},
      {Connector, R"(["a",null,"k","c","d",true,{},"extra"])", false},
      {Connector, R"(null)", false},
      {Connector, R"("storage.nfs")", false},
      {Profile, R"({"version":2.5})", false},
      {Profile, R"({"version":3000000000})", false},
      {Profile, R"({"version":-1})", true},
      {Profile, R"({"version":-2147483648})", true},
      {Profile, R"({"connector_key":null})", true},
      {Profile, R"({"payload":null,"is_active":false})", true},
      {Mapping, R"({"rules":null})", false},
      {Mapping, R"({"rules":[{"transforms":"upper"}]})", false},
      {Mapping, R"({"rules":[{"transforms":["upper"]},[]]})", true},
      {Mapping, R"({"required_fields":["a",1]})", false},
      {Mapping, R"({"required_fields":null})", false},
      {Mapping, R"({"transform_rules":null})", true},
      {Rule, R"({"default_value":5})", false},
      {Rule, R"({"default_value":true})", false},
      {Rule, R"({"default_value":[]})", false},
      {Rule, R"({"default_value":{}})", false},
      {Rule, R"({"default_value":null})", true},
      {Rule, R"(["a","b",["trim"],true,"d","extra"])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json v = json::parse(c.text);
    bool ok = false;
    // The kind selects the reader, since the same text can be valid for one record and not for
    // another.
    switch (c.kind) {
      case Connector: ok = read_connector_config(v).has_value(); break;
      case Profile: ok = read_profile_config(v).has_value(); break;
      case Mapping: ok = read_mapping_config(v).has_value(); break;
      case Rule: ok = read_mapping_rule(v).has_value(); break;
    }
    EXPECT_EQ(ok, c.reads);
  }
  // A null config stays null; the negative version is kept.
  EXPECT_TRUE(read_connector_config(json::parse(R"({"config":null})"))->config.is_null());
  EXPECT_EQ(read_profile_config(json::parse(R"({"version":-1})"))->version, -1);
  // The refusals name the record or the expected type.
  auto not_record = read_connector_config(json("storage.nfs"));
  ASSERT_FALSE(not_record);
  EXPECT_EQ(not_record.error().kind(), AppError::Kind::Workflow);
  // Only a part of the detail is looked for, so the wording around the record name may change
  // without breaking the test.
  EXPECT_NE(not_record.error().detail().find("struct IntegrationConnectorConfig"), std::string::npos)
      << not_record.error().detail();
  auto quoted = read_connector_config(json::parse(R"({"enabled":"true"})"));
  EXPECT_NE(quoted.error().detail().find("boolean"), std::string::npos) << quoted.error().detail();
}

TEST(IntegrationRecordsTest, ArrayFormFillsFieldsInOrder) {
  // Three elements fill the first three of seven fields, and the rest take their defaults. A null
  // still uses up its position, so "storage.nfs" lands in connector_key.
  auto c = read_connector_config(json::parse(R"(["x", null, "storage.nfs"])"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "x");
  EXPECT_FALSE(c->site_id);
  EXPECT_EQ(c->connector_key, "storage.nfs");
  EXPECT_EQ(c->category, "editorial");
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->config, json::object());

  // The array form also works inside itself: the fourth element is the list of rules, and its one
  // rule is again an array of source, target, transforms, required flag and default.
  auto m = read_mapping_config(json::parse(R"(["m1", null, "n", [["clip.name", "Name", ["upper", "trim"], false, "x"]]])"));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->rules.size(), 1u);
  EXPECT_EQ(m->rules[0].source_field, "clip.name");
  EXPECT_EQ(m->rules[0].target_field, "Name");
  EXPECT_EQ(m->rules[0].transforms, (std::vector<std::string>{"upper", "trim"}));
  EXPECT_EQ(m->rules[0].default_value, "x");

  // A connector has seven fields, so the eighth element makes the array too long; the error names
  // the length it met instead of dropping the extra value.
  auto too_long = read_connector_config(json::parse(R"(["a",null,"k","c","d",true,{},"extra"])"));
  ASSERT_FALSE(too_long);
  EXPECT_NE(too_long.error().detail().find("invalid length 8"), std::string::npos) << too_long.error().detail();
}

TEST(IntegrationRecordsTest, OneBadElementFailsTheWholeList) {
  // The bad element stands between two good ones, so neither the part read before it nor the part
  // after it may come back as a shorter list.
  const json three = json::parse(R"([{"id":"a"}, {"enabled":"yes"}, {"id":"c"}])");
  auto list = read_connector_list(three);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), AppError::Kind::Workflow);
  EXPECT_TRUE(list.error().message().starts_with("Workflow error: Failed to decode enterprise runtime state: "))
      << list.error().message();

  // A lone object is read as a list of one. Null is not treated as an empty list but refused,
  // whereas an empty array does give an empty list.
  auto single = read_connector_list(json::parse(R"({"id":"only","connector_key":"storage.nfs"})"));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].id, "only");
  EXPECT_FALSE(read_connector_list(json(nullptr)));
  EXPECT_EQ(read_profile_list(json::array())->size(), 0u);
  EXPECT_EQ(read_mapping_list(json::parse(R"([{}, {}])"))->size(), 2u);
}

}  // namespace
}  // namespace holvex::enterprise
