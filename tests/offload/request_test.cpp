/*
 * Pins down how an offload request is read from JSON and how an offload result is written back as
 * JSON. The request tests hand raw text or parsed values to the two parse functions and check the
 * fields, the defaults and the wording of refusals. The result test builds a result by hand, turns
 * it into text, parses that text again with a type that keeps key order, and walks it recursively.
 * Nothing is copied and no state is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "offload/request.hpp"

namespace holvex::offload {
namespace {

TEST(OffloadRequestTest, ReadsObjectAndArrayForms) {
  // Raw text goes in because a repeated key can only be noticed there. The unknown field "extra"
  // repeats "dest_dirs" inside itself; neither its name nor that repeat may be taken for an error
  // in the request.
  auto full = parse_offload_request_text(R"({
    "source_root": "/card", "source_files": ["a"], "dest_dirs": ["/d1", "/d2"], "layout": "{card}",
    "layout_context": {"project": "P", "date": "D", "card": "A001", "reel": "", "camera": "", "format": ""},
    "card_id": "c1", "card_fingerprint": "fp", "hash_algorithms": ["md5"], "verify": false,
    "operator": "Kim", "write_mhl": true, "extra": {"dest_dirs": 1, "dest_dirs": 2}})");
  ASSERT_TRUE(full) << full.error().detail();
  EXPECT_EQ(full->source_root, "/card");
  EXPECT_EQ(full->dest_dirs, (std::vector<std::string>{"/d1", "/d2"}));
  EXPECT_EQ(full->layout_context->card, "A001");
  EXPECT_EQ(full->hash_algorithms, std::vector<std::string>{"md5"});
  EXPECT_FALSE(full->verify);
  EXPECT_EQ(full->operator_name, "Kim");
  EXPECT_EQ(full->write_mhl, true);

  auto empty = parse_offload_request(json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->source_root);
  EXPECT_TRUE(empty->dest_dirs.empty());
  EXPECT_EQ(empty->hash_algorithms, default_hash_algorithms());
  EXPECT_TRUE(empty->verify);
  EXPECT_FALSE(empty->write_mhl);

  // An array fills the fields by position: source_root first, then source_files. Positions left
  // off the end keep their defaults, so two elements leave dest_dirs empty and verify on.
  auto pair = parse_offload_request(json::parse(R"(["/card", ["/x/a.mov"]])"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->source_root, "/card");
  EXPECT_EQ(pair->source_files, std::vector<std::string>{"/x/a.mov"});
  EXPECT_TRUE(pair->dest_dirs.empty());
  EXPECT_TRUE(pair->verify);

  // Null is accepted for these two fields. An explicit empty algorithm list stays empty here,
  // whereas a list left out altogether becomes the default one.
  auto nulls = parse_offload_request(json::parse(R"({"write_mhl": null, "layout_context": null, "hash_algorithms": []})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->write_mhl);
  EXPECT_FALSE(nulls->layout_context);
  EXPECT_TRUE(nulls->hash_algorithms.empty());  // the run adds xxh128 later
}

TEST(OffloadRequestTest, RefusesMalformedPayloads) {
  // Error details are compared in full, so a change of wording breaks this table. The array case
  // has twelve elements against the eleven named fields of the full request above, one too many.
  const std::pair<const char*, const char*> cases[] = {
      {R"("hello")", "invalid type: string \"hello\", expected struct OffloadRequest"},
      {"42", "invalid type: integer `42`, expected struct OffloadRequest"},
      {R"({"verify": null})", "invalid type: null, expected a boolean"},
      {R"({"dest_dirs": null})", "invalid type: null, expected a sequence"},
      {R"({"dest_dirs": ["/a", 3]})", "invalid type: integer `3`, expected a string"},
      {R"({"source_root": 1.5})", "invalid type: floating point `1.5`, expected a string"},
      {R"({"write_mhl": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"dest_dirs": ["/a"], "dest_dirs": ["/b"]})", "duplicate field `dest_dirs`"},
      {R"({"layout_context": {"card": "a", "card": "b"}})", "duplicate field `card`"},
      {R"([null, [], [], null, null, null, null, ["xxh128"], true, null, null, null])",
       "invalid length 12, expected fewer elements in array"},
      {R"({"layout_context": 5})", "invalid type: integer `5`, expected struct LayoutContext"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_offload_request_text(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().detail(), want) << text;
  }
  auto broken = parse_offload_request_text(R"({"dest_dirs": [)");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().detail().find("parse error"), std::string::npos);
}

// Every object of a value, with its keys in the order the text lists them.
void expect_keys_sorted(const ojson& v, const std::string& where) {
  if (v.is_object()) {
    std::string prev;
    // The flag keeps the first key from being compared with the empty prev: an empty first key
    // would fail the strict less-than.
    bool first = true;
    for (const auto& [k, child] : v.items()) {
      if (!first) {
        EXPECT_LT(prev, k) << where;
      }
      prev = k;
      first = false;
      expect_keys_sorted(child, where + "." + k);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) expect_keys_sorted(e, where + "[]");
  }
}

TEST(OffloadResultTest, SerialisesSortedWithNullsAndWithoutFileResults) {
  OffloadResult r;
  r.destinations.push_back(DestinationResult{"/d1", "/d1", std::nullopt, std::nullopt, 2, 0, 1, true});
  r.failed_files.push_back(FailedFile{"a.mov", "boom", "/d1"});
  // Filled in on purpose: the check that "file_results" is absent from the text would prove
  // nothing with an empty list.
  r.file_results.push_back(FileCopyResult{"a.mov", "/card/a.mov", {}, {}, std::nullopt, 3});
  r.file_count = 2;
  const auto text = to_json_text(serialize_offload_result(r));
  EXPECT_EQ(text.find("file_results"), std::string::npos);
  const auto parsed = ojson::parse(text);
  expect_keys_sorted(parsed, "result");
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  // The whole key list is compared, which also shows that a result without warnings gets no
  // "warnings" key.
  EXPECT_EQ(keys, (std::vector<std::string>{"all_ok", "destinations", "failed_file_count", "failed_files", "file_count",
                                            "folder", "source_root", "total_bytes", "verified"}));
  EXPECT_TRUE(parsed["folder"].is_null());
  EXPECT_TRUE(parsed["destinations"][0]["mhl_path"].is_null());
  EXPECT_TRUE(parsed["destinations"][0]["error"].is_null());
  EXPECT_EQ(parsed["failed_files"][0]["dest_root"], "/d1");
}

}  // namespace
}  // namespace holvex::offload
