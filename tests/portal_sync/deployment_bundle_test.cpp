// The deployment bundle as the portal sends it, read all or nothing, and the acknowledgement
// written for each item.
#include <gtest/gtest.h>

#include <string>

#include "portal_sync/deployments.hpp"

namespace holvex::portal_sync {
namespace {

// Checks what `parse_deployment_bundle` accepts and refuses, and the exact text
// `serialize_deployment_ack` writes. The JSON bodies are built inside out: `config_item_with`
// makes an item, `bundle_of` puts items into the two lists, `envelope` adds the outer members, and
// `with_config` chains the last two. A case therefore changes one piece of an otherwise valid
// body, and a refusal can be put down to that piece. The tests share no state beyond the constant
// items.
const std::string kWorkflowItem =
    R"({"deployment_id":"w1","workflow_id":"wf","version":1,"schema":{},"deployed_at":"t","payload_hash":"h2"})";

// A config item, each member as written unless `replace` gives its text ("" leaves it out).
std::string config_item_with(const std::string& name = "", const std::string& text = "-") {
  // The order here is the order written out, and it matches the positional form used in
  // `ReaderTable`, where an item is given as a plain array.
  const std::pair<const char*, const char*> members[] = {
      {"deployment_id", R"("deployment_id":"d1")"},
      {"site_id", R"("site_id":"s")"},
      {"deployment_type", R"("deployment_type":"lut_catalog")"},
      {"version", R"("version":3)"},
      {"payload", R"("payload":{"b":1,"a":2})"},
      {"payload_hash", R"("payload_hash":"h1")"},
      {"deployed_at", R"("deployed_at":"2025-03-01T00:00:00Z")"},
  };
  std::string out;
  for (const auto& [key, member] : members) {
    // With the default `name` of "" no key matches, so the item comes out complete. `text`
    // replaces the whole member, key included, which lets a case write a key twice.
    const std::string m = key == name ? text : std::string(member);
    if (m.empty()) continue;
    // The comma goes before each kept member except the first, so leaving out any member, even
    // `deployment_id`, still gives well-formed JSON.
    out += (out.empty() ? "" : ",") + m;
  }
  return "{" + out + "}";
}
const std::string kConfigItem = config_item_with();

// `etag_member` must bring its own trailing comma, as in `"etag":"e1",`. Passing "" then leaves
// the member out without a stray comma.
std::string envelope(const std::string& etag_member, const std::string& bundle) {
  return "{" + etag_member + R"("generated_at":"g","bundle":)" + bundle + "}";
}
// The config items come first in the arguments but second in the text. Each argument is the inside
// of a list, so "" gives an empty list.
std::string bundle_of(const std::string& config_items, const std::string& workflow_items = "") {
  return R"({"workflow_deployments":[)" + workflow_items + R"(],"config_deployments":[)" + config_items + "]}";
}
std::string with_config(const std::string& item) { return envelope(R"("etag":"e1",)", bundle_of(item)); }

// `nested_array(2)` gives `[[]]`: the depth counts the brackets themselves, with nothing inside
// the innermost pair.
std::string nested_array(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The rows pin down how absent, null and mistyped members differ: `site_id` may be absent or null,
// `payload` may be null but not absent, and `etag` may be neither. 2147483648 is one above the
// largest i32, so it is an invalid value rather than an invalid type. Structs may also come as
// arrays: an item with six elements is refused for its length, while an eighth element is reported
// as trailing characters.
TEST(DeploymentBundleTest, ReaderTable) {
  const struct {
    std::string body;
    const char* error;  // nullptr: read
  } cases[] = {
      {envelope(R"("etag":"e1",)", bundle_of(kConfigItem, kWorkflowItem)), nullptr},
      {envelope(R"("etag":"",)", bundle_of("")), nullptr},
      {envelope("", bundle_of("")), "missing field `etag`"},
      {envelope(R"("etag":null,)", bundle_of("")), "invalid type: null, expected a string"},
      {envelope(R"("etag":7,)", bundle_of("")), "invalid type: integer `7`, expected a string"},
      {envelope(R"("etag":"e",)", R"({"workflow_deployments":[]})"), "missing field `config_deployments`"},
      {envelope(R"("etag":"e",)", R"({"workflow_deployments":[],"config_deployments":null})"),
       "invalid type: null, expected a sequence"},
      {envelope(R"("etag":"e",)", R"({"workflow_deployments":null,"config_deployments":[]})"),
       "invalid type: null, expected a sequence"},
      {with_config(config_item_with("version", R"("version":-5)")), nullptr},
      {with_config(config_item_with("version", R"("version":3.0)")),
       "invalid type: floating point `3.0`, expected i32"},
      {with_config(config_item_with("version", R"("version":"3")")), "invalid type: string \"3\", expected i32"},
      {with_config(config_item_with("version", R"("version":null)")), "invalid type: null, expected i32"},
      {with_config(config_item_with("version", R"("version":2147483648)")),
       "invalid value: integer `2147483648`, expected i32"},
      {with_config(config_item_with("version", R"("version":3,"version":3)")), "duplicate field `version`"},
      {with_config(config_item_with("payload", R"("payload":null)")), nullptr},
      {with_config(config_item_with("payload", "")), "missing field `payload`"},
      {with_config(config_item_with("payload_hash", "")), "missing field `payload_hash`"},
      {with_config(config_item_with("site_id", "")), nullptr},
      {with_config(config_item_with("site_id", R"("site_id":null)")), nullptr},
      {with_config(config_item_with("site_id", R"("site_id":5)")), "invalid type: integer `5`, expected a string"},
      {with_config(R"(["d1","s","lut_catalog",3,{},"h","t"])"), nullptr},
      {with_config(R"(["d1",null,"lut_catalog",3,null,"h","t"])"), nullptr},
      {with_config(R"(["d1","s","lut_catalog",3,{},"h"])"),
       "invalid length 6, expected struct ConfigDeploymentPayload with 7 elements"},
      {with_config(R"(["d1","s","lut_catalog",3,{},"h","t","extra"])"), "trailing characters"},
      {R"(["e",   "g", [[], []]])", nullptr},
      {R"(["e", "g"])", "invalid length 2, expected struct DeploymentBundleEnvelope with 3 elements"},
      {R"(["e", "g", [[]]])", "invalid length 1, expected struct DeploymentBundle with 2 elements"},
      {R"("e")", "invalid type: string \"e\", expected struct DeploymentBundleEnvelope"},
      {with_config(kConfigItem) + " \r\n\t ", nullptr},
      {with_config(kConfigItem) + " {}", "trailing characters"},
      {with_config(kConfigItem) + "x", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto read = parse_deployment_bundle(c.body);
    if (!c.error) {
      // The text after `<<` is evaluated only when the check fails, so `error()` is not asked of a
      // successful read.
      EXPECT_TRUE(read) << c.body << "\n" << read.error().message();
      continue;
    }
    // This must be an ASSERT: the lines below use `error()`, which a successful read does not
    // have.
    ASSERT_FALSE(read) << c.body;
    const std::string& detail = read.error().detail();
    EXPECT_TRUE(detail.starts_with(c.error)) << c.body << "\n" << detail;
    EXPECT_NE(detail.find(" at line "), std::string::npos) << detail;
    EXPECT_NE(detail.find(" column "), std::string::npos) << detail;
  }
}

// A tag is stored and sent back in If-None-Match: one the client cannot send is refused with
// its bundle, so it is never stored.
TEST(DeploymentBundleTest, TheTagMustBeOneThatCanBeSentBack) {
  // The escapes sit in raw strings, so `\r\n` reaches the reader as JSON escapes and becomes
  // control characters only once decoded. The rule thus applies to the decoded tag. The length
  // limit is inclusive: `kMaxBundleTagBytes` characters pass and one more is refused.
  const struct {
    std::string etag;  // as JSON text
    bool read;
  } cases[] = {
      {R"("e1")", true},
      {R"("")", true},
      {R"("W/x!#~")", true},
      {R"("caf\u00e9")", true},  // bytes above 0x7F, as HTTP allows
      {R"("\"abc\"")", true},     // quoted by the portal: wrapped again
      {R"("a b")", true},
      {"\"" + std::string(kMaxBundleTagBytes, 'a') + "\"", true},
      {"\"" + std::string(kMaxBundleTagBytes + 1, 'a') + "\"", false},
      {R"("e1\r\nX-Injected: 1")", false},
      {R"("e1\n")", false},
      {R"("e1\r")", false},
      {R"("a\tb")", false},
      {R"("a\u0000b")", false},
      {R"("a\u007fb")", false},
  };
  for (const auto& c : cases) {
    auto read = parse_deployment_bundle(envelope("\"etag\":" + c.etag + ",", bundle_of("")));
    EXPECT_EQ(read.has_value(), c.read) << c.etag;
    if (!read) {
      // The exact message shows that the tag rule refused the body, not a JSON error. A tag that
      // is too long gets the same message as one with a control character.
      EXPECT_EQ(read.error().message(), "Cloud error: etag cannot be sent back in If-None-Match") << c.etag;
    }
  }
}

TEST(DeploymentBundleTest, ValuesKeepTheirKindsAndSortTheirKeys) {
  // `z` is the largest unsigned 64-bit value and `big` is one more, so `big` can only be kept as a
  // float. `dup` appears twice: inside a payload the last value wins, whereas a repeated `version`
  // on the item itself is an error.
  const std::string payload =
      R"({"z":18446744073709551615,"n":-9223372036854775808,"f":3.0,"big":18446744073709551616,)"
      R"("dup":1,"dup":{"b":[1,2],"a":null},"e":1e2})";
  auto read = parse_deployment_bundle(with_config(config_item_with("payload", R"("payload":)" + payload)));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->bundle.config_deployments.size(), 1u);
  const auto& item = read->bundle.config_deployments[0];
  EXPECT_EQ(item.deployment_id, "d1");
  EXPECT_EQ(item.site_id, "s");
  EXPECT_EQ(item.version, 3);
  EXPECT_TRUE(item.payload["z"].is_number_unsigned());
  // `is_number_integer()` also holds for unsigned numbers, so the second half is needed to show
  // that `n` is kept as signed.
  EXPECT_TRUE(item.payload["n"].is_number_integer() && !item.payload["n"].is_number_unsigned());
  EXPECT_TRUE(item.payload["f"].is_number_float());
  EXPECT_TRUE(item.payload["big"].is_number_float());
  // Keys are sorted at each level, so `a` comes before `b` inside `dup`. Floats stay recognisable
  // as floats: `1e2` is written as `100.0`, and `3.0` keeps its fraction.
  EXPECT_EQ(canonical_json(item.payload),
            R"({"big":1.8446744073709552e+19,"dup":{"a":null,"b":[1,2]},"e":100.0,"f":3.0,)"
            R"("n":-9223372036854775808,"z":18446744073709551615})");
  auto absent_site = parse_deployment_bundle(with_config(config_item_with("site_id", "")));
  ASSERT_TRUE(absent_site);
  EXPECT_EQ(absent_site->bundle.config_deployments[0].site_id, std::nullopt);
  // Here the envelope, the bundle and the item are all arrays, with the workflow list before the
  // config list. In the item, `workflow_id` is read from the third place, `version` from the
  // fourth and `schema` from the fifth.
  auto array_form = parse_deployment_bundle(R"(["", "g", [[["w","s","wf",-1,null,"t","h"]], []]])");
  ASSERT_TRUE(array_form) << array_form.error().message();
  EXPECT_EQ(array_form->etag, "");
  ASSERT_EQ(array_form->bundle.workflow_deployments.size(), 1u);
  EXPECT_EQ(array_form->bundle.workflow_deployments[0].workflow_id, "wf");
  EXPECT_EQ(array_form->bundle.workflow_deployments[0].version, -1);
  EXPECT_TRUE(array_form->bundle.workflow_deployments[0].schema.is_null());
}

// The document may nest 127 levels; an unknown member is skipped however deep it goes.
TEST(DeploymentBundleTest, NestingBudget) {
  // The envelope, the bundle, the list and the item take four levels before the payload.
  const auto with_payload_depth = [](int levels) {
    return with_config(config_item_with("payload", R"("payload":)" + nested_array(levels)));
  };
  EXPECT_TRUE(parse_deployment_bundle(with_payload_depth(123)));
  // With the four outer levels, 123 makes exactly 127 and is read, while 124 makes 128 and is
  // refused.
  auto deep = parse_deployment_bundle(with_payload_depth(124));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().detail().starts_with("recursion limit exceeded at line 1 column ")) << deep.error().detail();
  EXPECT_FALSE(parse_deployment_bundle(with_payload_depth(200)));

  // This nests far beyond 127 levels, yet must pass because no field takes the member. It ends in
  // a comma so that it can stand before a known member.
  const std::string unknown = R"("x":{"k":)" + nested_array(200) + R"(,"s":"\u00e9"},)";
  // Replacing `site_id` with the unknown member plus `site_id` puts the unknown one inside the
  // item; the next case puts it directly in the envelope.
  auto skipped = parse_deployment_bundle(with_config(config_item_with("site_id", unknown + R"("site_id":"s")")));
  EXPECT_TRUE(skipped) << skipped.error().message();
  auto top = parse_deployment_bundle("{" + unknown + R"("etag":"e","generated_at":"g","bundle":)" + bundle_of("") + "}");
  EXPECT_TRUE(top) << top.error().message();
  // Skipped, but still read to its end: it must be well-formed.
  for (const std::string bad : {R"("x":[1,],)", R"("x":[1 2],)", R"("x":{"a" 1},)", R"("x":{"a":1,},)", R"("x":"\q",)",
                                R"("x":tru,)", R"("x":01,)"}) {
    // Each `bad` text also ends in its separating comma, so the fault lies inside the skipped
    // member and not where it joins the next one.
    auto r = parse_deployment_bundle(with_config(config_item_with("site_id", bad + R"("site_id":"s")")));
    EXPECT_FALSE(r) << bad;
  }
}

// Fields that are not set are written as null rather than left out, so the set of keys is the same
// for each acknowledgement.
TEST(DeploymentBundleTest, TheAcknowledgementWritesEveryKeyInOrder) {
  DeploymentAck ack;
  ack.station_id = "st \"1\"";
  ack.deployment_type = "lut_catalog";
  ack.deployment_id = "d1";
  ack.version = -5;
  ack.status = kStatusApplied;
  ack.payload_hash = "h";
  EXPECT_EQ(serialize_deployment_ack(ack),
            R"({"station_id":"st \"1\"","site_id":null,"deployment_type":"lut_catalog","deployment_id":"d1",)"
            R"("version":-5,"status":"applied","payload_hash":"h","error_text":null})");
  // An untouched `station_id` or `deployment_type` is written as "", while an unset
  // `deployment_id`, `version` or `payload_hash` is written as null.
  DeploymentAck empty;
  empty.status = kStatusFailed;
  empty.site_id = "site";
  empty.error_text = "Cloud error: x";
  EXPECT_EQ(serialize_deployment_ack(empty),
            R"({"station_id":"","site_id":"site","deployment_type":"","deployment_id":null,"version":null,)"
            R"("status":"failed","payload_hash":null,"error_text":"Cloud error: x"})");
}

}  // namespace
}  // namespace holvex::portal_sync
