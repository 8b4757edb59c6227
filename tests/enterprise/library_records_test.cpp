/*
 * Checks the JSON exchanged with integration libraries in both directions. The first test feeds
 * texts to the four readers, which return either a record or an error, and then looks at the
 * values and messages of a few of them. The second compares written records with exact text, so
 * key order, nulls and left-out keys all count, and reads a declared field back. The tests share
 * no state.
 */
#include <gtest/gtest.h>

#include "enterprise/library_records.hpp"

namespace holvex::enterprise {
namespace {

// Each row pairs a text with the reader it goes to and whether that reader must accept it; the
// checks after the loop look at what was read and how a refusal is worded.
TEST(IntegrationLibraryRecordsTest, AnswersAreReadStrictly) {
  enum Kind { Manifest, Health, Validate, Execute };
  struct Case {
    Kind kind;
    const char* text;
    bool reads;
  };
  // The rows pin these rules: latency_ms may be absent but otherwise must be a whole number of
  // zero or more; an array fills a record by position and must not stop short; whitespace may
  // surround the value but other text may not follow it; "errors", "diagnostics" and a
  // capability's "actions" are required even when they would be empty; a repeated key is refused,
  // while an unknown one is ignored.
  const Case cases[] = {
      {Health, R"({"status":"ok"})", true},
      {Health, R"({"status":"ok","latency_ms":1.5})", false},
      {Health, R"({"status":"ok","latency_ms":-1})", false},
      {Health, R"(["ok", null, 5])", true},
      {Health, R"(["ok"])", false},
      {Health, R"("ok")", false},
      {Health, "  {\"status\":\"ok\"}\n ", true},
      {Health, R"({"status":"ok"} x)", false},
      {Validate, R"({"valid":true})", false},
      {Validate, R"({"valid":false,"errors":["a","b"]})", true},
      {Validate, R"({"valid":false,"errors":["a",1]})", false},
      {Execute, R"({"success":true,"diagnostics":[]})", true},
      {Execute, R"({"success":true})", false},
      {Execute, R"({"success":true,"diagnostics":[],"output_json":{"a":1}})", false},
      {Manifest, R"({"name":"n","version":"1","author":"a","sdk_version":"1","capabilities":[]})", true},
      {Manifest, R"({"name":"n","version":"1","sdk_version":"1","capabilities":[]})", false},
      {Manifest, R"({"name":"n","version":"1","author":"a","sdk_version":"1","capabilities":[{"id":"x","category":"c"}]})",
       false},
      {Manifest, R"({"name":"n","version":"1","author":"a","sdk_version":"1","capabilities":[],"extra":{"q":1}})", true},
      {Manifest, R"({"name":"n","name":"m","version":"1","author":"a","sdk_version":"1","capabilities":[]})", false},
      // A capability may declare its configuration and payload fields; a field needs its name and kind.
      {Manifest,
       R"({"name":"n","version":"1","author":"a","sdk_version":"1","capabilities":[{"id":"x","category":"c","actions":[],)"
       R"("config_fields":[{"name":"host","kind":"text","required":true},{"name":"rate","kind":"number","unit":"Mbit/s"}]}]})",
       true},
      {Manifest,
       R"({"name":"n","version":"1","author":"a","sdk_version":"1","capabilities":[{"id":"x","category":"c","actions":[],)"
       R"("payload_fields":[{"name":"host"}]}]})",
       false},
  };
  for (const auto& c : cases) {
    // Names the text in a failure message, since the check below is the same line for every row.
    SCOPED_TRACE(c.text);
    bool ok = false;
    switch (c.kind) {
      case Manifest: ok = read_plugin_manifest(c.text).has_value(); break;
      case Health: ok = read_health_result(c.text).has_value(); break;
      case Validate: ok = read_validate_result(c.text).has_value(); break;
      case Execute: ok = read_execution_result(c.text).has_value(); break;
    }
    EXPECT_EQ(ok, c.reads);
  }
  // By position, "ok" is the status, null leaves the message empty and 5 is the latency.
  auto h = read_health_result(R"(["ok", null, 5])");
  EXPECT_EQ(h->status, "ok");
  EXPECT_FALSE(h->message);
  EXPECT_EQ(h->latency_ms, 5u);
  auto v = read_validate_result(R"({"valid":false,"errors":["a","b"]})");
  EXPECT_EQ(v->errors, (std::vector<std::string>{"a", "b"}));
  auto missing = read_plugin_manifest(R"({"name":"n","version":"1","sdk_version":"1","capabilities":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Plugin);
  // A refusal must name the missing key and the place in the text, so that a library's writer can
  // find it.
  EXPECT_NE(missing.error().detail().find("author"), std::string::npos) << missing.error().detail();
  EXPECT_NE(missing.error().detail().find("line 1"), std::string::npos) << missing.error().detail();
  // A bare string is neither an object nor an array, so the error names the expected record
  // instead of a field.
  auto not_record = read_health_result("\"ok\"");
  EXPECT_NE(not_record.error().detail().find("struct IntegrationHealthResult"), std::string::npos)
      << not_record.error().detail();
}

TEST(IntegrationLibraryRecordsTest, WrittenForms) {
  IntegrationExecuteRequest r{"x.y", "file_delivery", json::parse(R"({"b":{"z":1,"a":"\u00e9\n"},"a":[1]})")};
  EXPECT_EQ(write_execute_request(r),
            "{\"connector_key\":\"x.y\",\"action\":\"file_delivery\",\"payload\":{\"a\":[1],\"b\":{\"a\":\"\xc3\xa9\\n\",\"z\":1}}}");
  // Empty optionals of a health result are written as null, unlike the capability's field lists
  // below, whose keys are left out.
  IntegrationHealthResult h{"healthy", std::nullopt, std::nullopt};
  EXPECT_EQ(to_json_text(base::write_fields(h)), R"({"status":"healthy","message":null,"latency_ms":null})");
  IntegrationCapability c{"broadcast.mos", "broadcast", {"mos_connect", "mos_send_object"}};
  EXPECT_EQ(to_json_text(base::write_fields(c)),
            R"({"id":"broadcast.mos","category":"broadcast","actions":["mos_connect","mos_send_object"]})");
  // What a capability declares of its fields is sent only when it declares it.
  c.config_fields = std::vector<IntegrationField>{{"port", "number", true, "s", {}}, {"mode", "choice", false, {}, {"a", "b"}}};
  // Within a declared field all five keys are written, so "port" gets an empty choices list and
  // "mode" a null unit. payload_fields is still unset and stays out.
  EXPECT_EQ(to_json_text(base::write_fields(c)),
            R"({"id":"broadcast.mos","category":"broadcast","actions":["mos_connect","mos_send_object"],)"
            R"("config_fields":[{"name":"port","kind":"number","required":true,"unit":"s","choices":[]},)"
            R"({"name":"mode","kind":"choice","required":false,"unit":null,"choices":["a","b"]}]})");
  auto declared = read_plugin_manifest(
      R"({"name":"n","version":"1","author":"a","sdk_version":"1","capabilities":[{"id":"x","category":"c","actions":[],)"
      R"("config_fields":[{"name":"host","kind":"secret"}]}]})");
  ASSERT_TRUE(declared) << declared.error().message();
  ASSERT_TRUE(declared->capabilities[0].config_fields);
  EXPECT_EQ((*declared->capabilities[0].config_fields)[0].kind, "secret");
  // The text gives no "required", which reads as false; the absent payload_fields stays unset
  // rather than becoming an empty list.
  EXPECT_FALSE((*declared->capabilities[0].config_fields)[0].required);
  EXPECT_FALSE(declared->capabilities[0].payload_fields);
  IntegrationValidateResult v{false, {"a is required"}};
  EXPECT_EQ(to_json_text(base::write_fields(v)), R"({"valid":false,"errors":["a is required"]})");
}

}  // namespace
}  // namespace holvex::enterprise
