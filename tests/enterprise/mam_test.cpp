// MediaCentral and Vantage publish against a loopback receiver, and the reading of a
// connector's JSON answer.
#include <gtest/gtest.h>

#include "base/deadlines.hpp"
#include "enterprise/builtins/transfer/connector_http.hpp"
#include "http/client.hpp"
#include "enterprise/builtins/transfer/mam.hpp"
#include "enterprise/transfer_support.hpp"
#include "support/folders.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

// Each row gives a status and a body and expects either a value or an exact error message.
// Statuses 199, 404, 500 and 502 become errors that quote the body, while 200, 201 and 204 have
// their body read. There, blank text becomes an empty object, valid JSON is taken as it is, and
// shallow text that is not JSON is wrapped under "body".
TEST(ConnectorResponseTest, AnswersBecomeJsonOrFailures) {
  const std::string page(10000, 'p');
  // A failure quotes no more than the first 4096 bytes of the body, so 5904 of the page's 10000
  // bytes are missing from the expected message.
  std::string page_error = "Workflow error: HTTP endpoint returned 502: ";
  page_error.append(4096, 'p');
  // 200 kB of nested arrays: a value no copy or writer of it could take.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Malformed but shallow: a text like any other.
  const std::string broken = "[" + std::string(100, '{') + "]";
  // Three rows hold pointers into page, deep and broken, so those strings must outlive the table.
  // The last two rows separate two kinds of unreadable text: in deep the 128th "[" exceeds the
  // nesting limit, which is an error at column 128, while broken opens only 101 levels, fails as
  // ordinary bad JSON and is kept as text.
  const std::tuple<long, const char*, std::optional<json>, const char*> cases[] = {
      {502, page.c_str(), std::nullopt, page_error.c_str()},
      {201, "", json::object(), ""},
      {200, "  \n", json::object(), ""},
      {200, "OK", json{{"body", "OK"}}, ""},
      {200, "\"accepted\"", json("accepted"), ""},
      {204, "[1,2]", json{1, 2}, ""},
      {404, "not found", std::nullopt, "Workflow error: HTTP endpoint returned 404: not found"},
      {500, "", std::nullopt, "Workflow error: HTTP endpoint returned 500: "},
      {199, "x", std::nullopt, "Workflow error: HTTP endpoint returned 199: x"},
      {200, deep.c_str(), std::nullopt,
       "Workflow error: HTTP endpoint reply could not be read: parse error: recursion limit exceeded at line 1 column 128"},
      {200, broken.c_str(), json{{"body", broken}}, ""},
  };
  for (const auto& [status, body, value, message] : cases) {
    auto r = read_connector_response(status, body);
    // The optional value picks the branch, so the message column counts only in rows that expect a
    // failure. The ASSERT leaves the test before a result without a value could be dereferenced.
    if (value) {
      ASSERT_TRUE(r.has_value()) << body;
      EXPECT_EQ(*r, *value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), message);
    }
  }
}

TEST(ConnectorDeadlineTest, APeerThatTricklesEndsAtTheWebConnectorDeadline) {
  // The regular deadline is checked on a request that is not sent, because the one sent below has
  // its deadline replaced.
  EXPECT_EQ(connector_request("POST", "http://127.0.0.1/").total_timeout, base::deadlines::kWebConnectorCall);
  test::ServerProcess peer({"python3", (test::source_dir() / "tests" / "http" / "http_peer.py").string()});
  // 4 bytes a second passes the stall guard; the call's deadline (shortened here) ends it.
  auto call = connector_request("GET", "http://127.0.0.1:" + std::to_string(peer.port()) + "/trickle/100000");
  // At 4 bytes a second the 100000 bytes would take 25000 seconds, almost seven hours, so the peer
  // cannot finish first. The expected message quotes 1500 ms, which shows that its text follows
  // the deadline set on this request and not the constant.
  call.total_timeout = std::chrono::milliseconds(1500);
  auto answer = http::send(call);
  ASSERT_FALSE(answer);
  EXPECT_EQ(connector_transport_error(answer.error()).message(),
            "Internal error: HTTP request failed: the web connector deadline of 1500 ms expired");
}

// Only a body that outgrew the read bound is answered with its start; one the peer broke off
// is no answer (an empty object read from it would report a success never seen).
TEST(ConnectorAnswerTest, ABodyBrokenOffIsATransportFailure) {
  test::ServerProcess peer({"python3", (test::source_dir() / "tests" / "http" / "http_peer.py").string()});
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  auto cut = send_connector_request(connector_request("GET", base + "/cut/10000"));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("Internal error: HTTP request failed: ")) << cut.error().message();
  // 70000 bytes lies between two limits. It is within the read bound, so the answer arrives whole
  // and cut stays false, yet it is more than the 65536 bytes a result keeps. One reply thus shows
  // that reading an answer and shortening it for the result are separate steps.
  auto whole = send_connector_request(connector_request("GET", base + "/big/70000"));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->cut);
  EXPECT_EQ(whole->size, 70000u);
  const auto read = read_connector_answer(*whole);
  ASSERT_TRUE(read);
  // The comparison sits inside EXPECT_TRUE because EXPECT_EQ would print both 70000-byte values on
  // a failure.
  EXPECT_TRUE(*read == json({{"body", std::string(70000, 'x')}})) << "read whole: no JSON, all of it";
  EXPECT_TRUE(connector_reply_for_result(*read) ==
              json({{"body", std::string(64 << 10, 'x')},
                    {"body_bytes", 70000},
                    {"body_cut", "The reply was cut: its first 64 KiB of 70000 bytes are kept"}}))
      << "kept in a result: its first 64 KiB";
}

// Gives each test its own folder and its own loopback peer, so scripts and recorded requests do
// not carry over from one test to the next.
class MamPublishTest : public ::testing::Test {
protected:
  MamPublishTest() : peer_(dir_.path(), "mam") {}
  IntegrationConnectorConfig connector(const std::string& key, json extra = json::object()) const {
    json config = {{"endpoint_url", peer_.base() + "/jobs"}};
    // Keys in extra replace those already set, so a test can add a token or even override
    // endpoint_url.
    config.update(extra);
    return test::connector_with(key, config);
  }
  // The folder must stay declared before the peer: members are built in this order and destroyed
  // in reverse, and the peer is constructed from the folder's path.
  test::TempDir dir_;
  test::WebPeer peer_;
};

TEST_F(MamPublishTest, PostsTheJobWithMappedMetadata) {
  peer_.script({{"POST /jobs", {{{"status", 201}, {"body", {{"external_asset_id", "A1"}, {"ignored", true}}}}}}});
  const json payload = {{"clip", {{"scene", "a12"}, {"take", nullptr}}}, {"connector_key", "mam.mediacentral"}};
  IntegrationMappingConfig mapping;
  // Rules run in order, and each writes its target. "scene" first becomes "A12"; the last rule
  // then looks below a string, finds nothing and overwrites it with its default "later wins". A
  // missing source without a default gives null, and its "upper" transform does no harm. Naming
  // "clip" copies the whole object.
  mapping.rules = {{"clip.scene", "scene", {"upper"}, false, std::nullopt},
                   {"clip.missing", "take", {}, false, "1"},
                   {"clip.none", "shot", {"upper"}, false, std::nullopt},
                   {"clip", "clip", {}, false, std::nullopt},
                   {"clip.scene.deeper", "scene", {}, false, "later wins"}};
  const auto profile = test::profile_with({{"workspace", "Dailies"}});
  const auto conn = connector("mam.mediacentral", {{"api_token", "tok-1"}});
  auto r = publish_to_mam("mam_publish", "mam.mediacentral", payload, &conn, &profile, &mapping, "mediacentral");
  ASSERT_TRUE(r.has_value()) << r.error().message();

  const auto sent = peer_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("problem")) << sent[0];
  EXPECT_EQ(sent[0]["method"], "POST");
  EXPECT_EQ(sent[0]["path"], "/jobs");
  EXPECT_EQ(test::header_of(sent[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(test::header_of(sent[0], "Content-Type"), "application/json");
  // Compact, keys in byte order.
  EXPECT_EQ(sent[0]["body"],
            R"({"adapter":"mediacentral","connector_key":"mam.mediacentral","job_type":"mam_publish",)"
            R"("mapped_metadata":{"clip":{"scene":"a12","take":null},"scene":"later wins","shot":null,"take":"1"},)"
            R"("payload":{"clip":{"scene":"a12","take":null},"connector_key":"mam.mediacentral"},)"
            R"("profile":{"workspace":"Dailies"}})");

  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->external_job_id, "A1");  // only the asset id given: it names the job too
  EXPECT_EQ(r->external_asset_id, "A1");
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Posted mam.mediacentral request to " + peer_.base() + "/jobs"}));
  EXPECT_EQ(r->details, json({{"endpoint_url", peer_.base() + "/jobs"},
                              {"response", {{"external_asset_id", "A1"}, {"ignored", true}}}}));
  EXPECT_EQ(r->output_path, std::nullopt);

  // In the posted job the last rule had overwritten "scene", which hid the effect of "upper".
  // Mapping with that rule alone shows it: "a12" becomes "A12".
  IntegrationMappingConfig upper;
  upper.rules = {{"clip.scene", "scene", {"upper"}, false, std::nullopt}};
  EXPECT_EQ(map_metadata(payload, upper), json({{"scene", "A12"}}));
}

TEST_F(MamPublishTest, AnswersAndIds) {
  // The columns are the peer's answer, the expected job id, the expected asset id and the reply
  // kept in the details. In the first row the job id is the number 42: it is not taken as an id,
  // and "A1" does not stand in for it, unlike in the test above where the key was absent. The
  // second row shows that a job id is not used as the asset id.
  const std::tuple<json, std::optional<std::string>, std::optional<std::string>, json> cases[] = {
      {json{{"external_job_id", 42}, {"external_asset_id", "A1"}}, std::nullopt, "A1",
       json{{"external_job_id", 42}, {"external_asset_id", "A1"}}},
      {json{{"external_job_id", "J-5"}}, "J-5", std::nullopt, json{{"external_job_id", "J-5"}}},
      {json(""), std::nullopt, std::nullopt, json::object()},
      {json("OK"), std::nullopt, std::nullopt, json{{"body", "OK"}}},
  };
  const auto conn = connector("broadcast.vantage");
  for (const auto& [answer, job, asset, response] : cases) {
    peer_.script({{"POST /jobs", {{{"status", 200}, {"body", answer}}}}});
    auto r = publish_to_mam("broadcast_dispatch", "broadcast.vantage", json::object(), &conn, nullptr, nullptr, "vantage");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->external_job_id, job);
    EXPECT_EQ(r->external_asset_id, asset);
    EXPECT_EQ(r->details["response"], response);
  }
  const json last = peer_.requests().back();
  // This connector has no api_token, so the request goes out without the header instead of with an
  // empty one.
  EXPECT_FALSE(test::has_header(last, "Authorization"));
  // With a null profile and a null mapping, the keys "profile" and "mapped_metadata" are left out
  // of the job, not sent as null. Parsing the body first makes this check independent of key
  // order.
  EXPECT_EQ(json::parse(last["body"].get<std::string>()), json({{"adapter", "vantage"},
                                                                {"connector_key", "broadcast.vantage"},
                                                                {"job_type", "broadcast_dispatch"},
                                                                {"payload", json::object()}}));
}

// A reply of any length costs the station at most the read bound, and its result keeps at
// most 64 KiB of it, saying the rest was cut and how long the reply was.
TEST_F(MamPublishTest, LongRepliesAreCutInTheirResult) {
  const auto conn = connector("mam.mediacentral");
  const auto publish = [&] {
    return publish_to_mam("mam_publish", "mam.mediacentral", json::object(), &conn, nullptr, nullptr, "mediacentral");
  };
  const std::string kept_note = "The reply was cut: its first 64 KiB of ";
  {
    SCOPED_TRACE("60 MiB, longer than the read bound");
    // Each entry in "parts" is a text and a repeat count, so the script stays tiny while the peer
    // sends 60 << 20 = 62914560 bytes.
    peer_.script({{"POST /jobs", {{{"status", 200}, {"parts", json::array({json::array({"x", 60 << 20})})}}}}});
    auto r = publish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->success);
    const json& kept = r->details["response"];
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_TRUE(kept["body"] == std::string(64 << 10, 'x'));
    // The length reported is that of the full reply, not the 65536 bytes kept or the amount read
    // before the bound.
    EXPECT_EQ(kept["body_bytes"], 60 << 20);
    EXPECT_EQ(kept["body_cut"], kept_note + "62914560 bytes are kept");
    // The whole result has to fit in less than 66 KiB. That leaves 2 KiB beside the kept body, so
    // a second copy of the reply anywhere in the result would break this.
    EXPECT_LT(to_json_text(to_json(*r)).size(), std::size_t{66} << 10);
  }
  {
    SCOPED_TRACE("1 MiB of JSON: read for its ids, cut in the result");
    const std::string pad(1 << 20, 'p');
    const json answer = {{"external_asset_id", "A9"}, {"pad", pad}};
    peer_.script({{"POST /jobs", {{{"status", 200}, {"body", answer}}}}});
    auto r = publish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The id has to be read from the complete JSON before the reply is shortened, because the
    // first 64 KiB of this text end inside "pad" and no longer parse.
    EXPECT_EQ(r->external_asset_id, "A9");
    const json& kept = r->details["response"];
    // A shortened JSON reply is kept as a piece of its text under "body", not as an object with
    // fields missing.
    EXPECT_TRUE(kept["body"] == to_json_text(answer).substr(0, 64 << 10));
    EXPECT_EQ(kept["body_bytes"], to_json_text(answer).size());
    EXPECT_EQ(kept["body_cut"], kept_note + std::to_string(to_json_text(answer).size()) + " bytes are kept");
  }
  {
    SCOPED_TRACE("an id longer than any id");
    peer_.script({{"POST /jobs",
                   {{{"status", 200}, {"body", {{"external_asset_id", std::string(5000, 'i')}, {"external_job_id", "J"}}}}}}});
    auto r = publish();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // An id of 5000 characters is dropped, not truncated, and the publish still succeeds with the
    // other id. The job id does not replace the dropped asset id.
    EXPECT_EQ(r->external_asset_id, std::nullopt);
    EXPECT_EQ(r->external_job_id, "J");
  }
}

TEST_F(MamPublishTest, Failures) {
  peer_.script({{"POST /jobs", {{{"status", 404}, {"body", "not found"}}}}});
  const auto conn = connector("mam.mediacentral");
  // A refusal is a result that says so, with the peer's answer: the job keeps it and fails.
  auto not_found = publish_to_mam("mam_publish", "mam.mediacentral", json::object(), &conn, nullptr, nullptr, "mediacentral");
  ASSERT_TRUE(not_found.has_value()) << not_found.error().message();
  EXPECT_FALSE(not_found->success);
  EXPECT_EQ(not_found->job_type, "mam_publish");
  EXPECT_EQ(not_found->diagnostics,
            std::vector<std::string>{"mam.mediacentral refused by " + conn.config["endpoint_url"].get<std::string>() +
                                     ": 404 Not Found"});
  EXPECT_EQ(not_found->details["response"], json({{"status", 404}, {"body", "not found"}}));
  // The count is taken after the refused publish, so the two configuration errors that follow can
  // be shown to send nothing.
  const std::size_t sent = peer_.requests().size();

  auto none = publish_to_mam("mam_publish", "mam.mediacentral", json::object(), nullptr, nullptr, nullptr, "mediacentral");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Workflow error: mam.mediacentral requires a deployed connector configuration");
  // An endpoint_url of the wrong type is reported in the same way as one that is absent; the
  // number is not converted to text.
  const auto numeric = test::connector_with("broadcast.vantage", {{"endpoint_url", 8080}});
  auto bad_url = publish_to_mam("x", "broadcast.vantage", json::object(), &numeric, nullptr, nullptr, "vantage");
  ASSERT_FALSE(bad_url.has_value());
  EXPECT_EQ(bad_url.error().message(), "Workflow error: broadcast.vantage endpoint_url is required");
  EXPECT_EQ(peer_.requests().size(), sent);  // neither made a request

  // Nothing listens on this port, so no HTTP answer exists. That is an error, in contrast to the
  // 404 above, which came back as a result with success false and the peer's answer in its
  // details.
  const auto closed = test::connector_with(
      "mam.mediacentral", {{"endpoint_url", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/j"}});
  auto refused = publish_to_mam("x", "mam.mediacentral", json::object(), &closed, nullptr, nullptr, "mediacentral");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("Internal error: HTTP request failed: ")) << refused.error().message();
}

}  // namespace
}  // namespace holvex::enterprise
