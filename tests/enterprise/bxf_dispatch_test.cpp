// BXF dispatch against a loopback receiver that reads the document as the real one would.
#include <gtest/gtest.h>

#include <regex>

#include "enterprise/builtins/transfer/bxf.hpp"
#include "enterprise/transfer_support.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

// The form of a random (version 4) UUID behind a "bxf-" prefix: the third group starts with 4 and
// the fourth with 8, 9, a or b.
const std::regex kMadeUpId("bxf-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class BxfDispatchTest : public ::testing::Test {
protected:
  BxfDispatchTest() : peer_(dir_.path(), "bxf") {}
  // The defaults hold an endpoint on the local peer and a destination but no token, so a request
  // carries an Authorization header only when a test adds `auth_token`.
  IntegrationConnectorConfig connector(json extra = json::object()) const {
    json config = {{"endpoint_url", peer_.base() + "/bxf"}, {"bxf_destination_id", "PLAYOUT-1"}};
    config.update(extra);
    return test::connector_with("broadcast.bxf", config);
  }
  test::TempDir dir_;
  test::WebPeer peer_;
};

TEST_F(BxfDispatchTest, PostsTheDocumentAndTakesTheIdFromTheAnswer) {
  // The id is padded with blanks in the answer. It is expected as "RX-9" in the two id fields,
  // while the body kept in the details stays exactly as it was received.
  peer_.script({{"POST /bxf", {{{"status", 202}, {"body", "<Ack><MessageId> RX-9 </MessageId></Ack>"}, {"content_type", "application/xml"}}}}});
  const auto conn = connector({{"auth_token", "bxf-secret"}});
  const json request = {{"message_type", "content"}, {"asset_id", "A001C003"}, {"title", "Tom & Jerry"},
                        {"duration_seconds", 3725.5}, {"connector_key", "broadcast.bxf"}};
  auto r = dispatch_bxf("broadcast.bxf", request, &conn, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  const auto sent = peer_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("problem")) << sent[0];
  EXPECT_EQ(test::header_of(sent[0], "Content-Type"), "application/xml");
  EXPECT_EQ(test::header_of(sent[0], "Authorization"), "Bearer bxf-secret");
  const std::string doc = sent[0]["body"];
  EXPECT_NE(doc.find("<Name>Tom &amp; Jerry</Name>"), std::string::npos);
  // 3725.5 s is 1 h, 2 min and 5 s with half a second left. At 25 frames a second that is 12.5
  // frames, which round up to 13.
  EXPECT_NE(doc.find("<Duration>01:02:05:13</Duration>"), std::string::npos);
  EXPECT_NE(doc.find("<DestinationId>PLAYOUT-1</DestinationId>"), std::string::npos);
  test::write_file(dir_.path() / "sent.xml", doc);
  // An independent parser judges whether the document is well-formed. `--noout` suppresses the
  // printed tree and `--nonet` keeps xmllint off the network, so the exit code is the verdict. The
  // test needs xmllint to be installed.
  auto lint = platform::run_process("xmllint", {"--noout", "--nonet", (dir_.path() / "sent.xml").string()});
  ASSERT_TRUE(lint.has_value());
  EXPECT_EQ(lint->exit_code, 0) << lint->stderr_text;

  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->job_type, "broadcast_dispatch");
  EXPECT_EQ(r->external_job_id, "RX-9");
  EXPECT_EQ(r->external_asset_id, "RX-9");
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"BXF content dispatched to " + peer_.base() + "/bxf"}));
  EXPECT_EQ(r->details, json({{"message_type", "content"},
                              {"bxf_origin", "HOLVEX"},
                              {"bxf_destination", "PLAYOUT-1"},
                              {"response", {{"status", 202}, {"body", "<Ack><MessageId> RX-9 </MessageId></Ack>"}}}}));
  // The token went out in the header, checked above, but must not show up in the serialized
  // result.
  EXPECT_EQ(to_json_text(to_json(*r)).find("bxf-secret"), std::string::npos);
}

// A 404 still yields a result, with `success` false and the status and body in the details. A
// caller that looks only at `has_value()` would take a refused dispatch for a delivered one.
TEST_F(BxfDispatchTest, AnUnsuccessfulStatusIsAResultNotAnError) {
  peer_.script({{"POST /bxf", {{{"status", 404}, {"body", "no such channel"}}}}});
  const auto conn = connector();
  auto r = dispatch_bxf("broadcast.bxf", {{"message_type", "as_run"}, {"asset_id", "X"}}, &conn, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->details["response"], json({{"status", 404}, {"body", "no such channel"}}));
  ASSERT_TRUE(r->external_job_id.has_value());
  // The answer holds no id, so one is made up. `regex_match` has to cover the whole string, which
  // means that nothing may precede or follow the id.
  EXPECT_TRUE(std::regex_match(*r->external_job_id, kMadeUpId)) << *r->external_job_id;
  EXPECT_EQ(r->external_asset_id, r->external_job_id);
  EXPECT_FALSE(test::has_header(peer_.requests().at(0), "Authorization"));
}

// The answer's id is read from what was read of it; its result keeps the first 64 KiB.
TEST_F(BxfDispatchTest, ALongAnswerIsCutInTheResult) {
  // Each part is a text and the number of times it is sent. The opening part is 33 bytes long and
  // "<Note/>" is 7, so the body has 33 + 7 * 3145728 = 22020129 bytes. `Ack` is not closed, yet
  // the id is still expected to be found.
  peer_.script({{"POST /bxf", {{{"status", 200},
                                {"content_type", "application/xml"},
                                {"parts", json::array({json::array({"<Ack><MessageId>RX-10</MessageId>", 1}),
                                                       json::array({"<Note/>", 3 << 20})})}}}}});
  const auto conn = connector();
  auto r = dispatch_bxf("broadcast.bxf", {{"message_type", "as_run"}, {"asset_id", "X"}}, &conn, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->external_job_id, "RX-10");
  const json& response = r->details["response"];
  EXPECT_EQ(response["status"], 200);
  // The kept body is exactly 65536 bytes, while `body_bytes` still reports the full length, so a
  // reader can tell how much was dropped.
  EXPECT_EQ(response["body"].get<std::string>().size(), std::size_t{64} << 10);
  EXPECT_EQ(response["body_bytes"], 33 + 7 * (3 << 20));
  EXPECT_EQ(response["body_cut"], "The reply was cut: its first 64 KiB of 22020129 bytes are kept");
}

TEST_F(BxfDispatchTest, SettingsComeFromTheProfileOrTheConnector) {
  peer_.script({{"POST /bxf", {{{"status", 200}, {"body", ""}}}}, {"POST /other", {{{"status", 200}, {"body", ""}}}}});
  const auto conn = connector();
  // A profile given as an array of two strings: endpoint and origin.
  const auto pair = test::profile_with({peer_.base() + "/other", "ORIGIN-2"});
  // The profile replaces the connector's settings as a whole instead of being merged with them:
  // the destination comes out empty although the connector names PLAYOUT-1.
  auto r = dispatch_bxf("broadcast.bxf", json::object(), &conn, &pair);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(peer_.requests().back()["path"], "/other");
  EXPECT_EQ(r->details["bxf_origin"], "ORIGIN-2");
  EXPECT_EQ(r->details["bxf_destination"], "");
  // An empty request has no message type, which leaves two spaces in the diagnostic.
  EXPECT_EQ(r->diagnostics[0], "BXF  dispatched to " + peer_.base() + "/other");

  // The count is taken before the refusals, so that the comparison after the loop shows that none
  // of them reached the peer.
  const std::size_t sent = peer_.requests().size();
  // A number is no valid endpoint. The profile cannot be read then, and the usable endpoint of
  // `conn` must not be taken in its place, since that would send the document somewhere the
  // profile did not intend.
  const auto numeric = test::profile_with({{"endpoint_url", 5}});
  const auto blank = test::connector_with("broadcast.bxf", {{"endpoint_url", "   "}});
  const struct {
    const char* name;
    json request;
    const IntegrationConnectorConfig* connector;
    const IntegrationProfileConfig* profile;
    std::string message;
  } refusals[] = {
      {"nothing deployed", json::object(), nullptr, nullptr, "Workflow error: BXF dispatch requires endpoint_url"},
      {"unreadable profile hides the connector", json::object(), &conn, &numeric,
       "Workflow error: BXF dispatch requires endpoint_url"},
      {"blank endpoint", json::object(), &blank, nullptr, "Workflow error: BXF dispatch requires endpoint_url"},
      {"mistyped title", {{"title", 5}}, &conn, nullptr,
       "Workflow error: Invalid BXF request: title: invalid type: integer `5`, expected a string"},
      {"null duration in an entry",
       {{"message_type", "schedule"}, {"schedule_entries", {{{"event_id", "E"}, {"duration_seconds", nullptr}}}}}, &conn,
       nullptr,
       "Workflow error: Invalid BXF request: schedule_entries[0].duration_seconds: invalid type: null, expected f64"},
  };
  // The cases cover missing settings first and malformed requests after them. For the latter the
  // message names the field, down to the index of the schedule entry.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto f = dispatch_bxf("broadcast.bxf", c.request, c.connector, c.profile);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.message);
  }
  EXPECT_EQ(peer_.requests().size(), sent);  // nothing was sent

  // This text is not blank, so it passes the check for a missing endpoint and fails when the
  // request is made. That is why the error is an internal one and not a workflow error; only its
  // prefix is compared.
  const auto bad = test::connector_with("broadcast.bxf", {{"endpoint_url", "not a url"}});
  auto unusable = dispatch_bxf("broadcast.bxf", json::object(), &bad, nullptr);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_TRUE(unusable.error().message().starts_with("Internal error: HTTP request failed: ")) << unusable.error().message();
}

}  // namespace
}  // namespace holvex::enterprise
