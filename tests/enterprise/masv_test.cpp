// The MASV transfer against a loopback MASV service: the create call, the uploads, the
// status polling, and the mended cases (an unsettled status, one upload entry per file,
// the token kept to the service's own address).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "enterprise/builtins/common.hpp"
#include "enterprise/builtins/transfer/masv.hpp"
#include "enterprise/transfer_support.hpp"
#include "platform/process.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Takes the expected digest from the system tool, so the checks do not rely on the hashing of the
// code under test. The tool prints the 64 hex digits first and the file name after them. On
// failure the returned text cannot equal a digest, so the comparison fails visibly.
std::string sha256sum(const std::string& file) {
  auto run = platform::run_process("sha256sum", {file});
  return run && run->exit_code == 0 ? run->stdout_text.substr(0, 64) : "sha256sum failed";
}

// Pairs come back in the order of the sources, whatever the order of the entries. An entry that
// names a file goes to that file, by its file_name, name or the last part of its source_path;
// unnamed entries serve the remaining files by position. An entry is used once, so a source left
// without one fails the whole match.
TEST(MasvUploadMatchTest, EveryFileGetsAnEntryOfItsOwn) {
  const std::vector<std::string> two{"/day1/A001C003.mov", "/day2/A001C003.mov"};
  // A row with pairs expects success and a row without them expects the message. In the row about
  // named entries, "/c.mov" stands first but must pass over the entry named "a.mov" and take the
  // unnamed "u". In the last row a numeric upload_url is an error even though a usable "url"
  // stands beside it.
  const struct {
    const char* name;
    json answer;
    std::vector<std::string> sources;
    std::optional<Pairs> pairs;
    const char* message;
  } cases[] = {
      {"by name wherever it stands",
       {{"uploads", {{{"url", "u-b"}, {"file_name", "b.mov"}}, {{"upload_url", "u-a"}, {"source_path", "/x/a.mov"}}}}},
       {"/x/a.mov", "/y/b.mov"}, Pairs{{"/x/a.mov", "u-a"}, {"/y/b.mov", "u-b"}}, ""},
      {"by position", {{"uploads", {{{"upload_url", "u0"}}, {{"upload_url", "u1"}}}}}, {"/a", "/b"},
       Pairs{{"/a", "u0"}, {"/b", "u1"}}, ""},
      {"two files of one name take two entries", {{"uploads", {{{"file_name", "A001C003.mov"}, {"upload_url", "u1"}},
                                                                {{"file_name", "A001C003.mov"}, {"upload_url", "u2"}}}}},
       two, Pairs{{two[0], "u1"}, {two[1], "u2"}}, ""},
      {"a named entry is not taken by position", {{"uploads", {{{"name", "a.mov"}, {"upload_url", "ua"}}, {{"upload_url", "u"}}}}},
       {"/c.mov", "/a.mov"}, Pairs{{"/c.mov", "u"}, {"/a.mov", "ua"}}, ""},
      {"one entry serves one file", {{"uploads", {{{"file_name", "A001C003.mov"}, {"upload_url", "u1"}}}}}, two,
       std::nullopt, "Workflow error: MASV create response missing upload entry for /day2/A001C003.mov"},
      {"a single upload_url", {{"upload_url", "u"}}, {"/a", "/b"}, std::nullopt,
       "Workflow error: MASV create response missing upload entry for /b"},
      {"no uploads at all", json::object(), {"/a"}, std::nullopt, "Workflow error: MASV create response missing uploads"},
      {"an answer that is no object", json{{"body", "OK"}}, {"/a"}, std::nullopt,
       "Workflow error: MASV create response missing uploads"},
      {"a number as upload_url", {{"uploads", {{{"upload_url", 5}, {"url", "u"}}}}}, {"/a"}, std::nullopt,
       "Workflow error: MASV upload entry missing upload_url for /a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = match_masv_upload_urls(c.answer, c.sources);
    if (c.pairs) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.pairs);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

class MasvTransferTest : public ::testing::Test {
protected:
  // TMPDIR is pointed into the test's own folder before the peer is built, so what a transfer
  // stages lands there and goes away with the folder. Setting the variable does not create the
  // directory, hence the call in the body. The two sources differ in size, 300000 bytes and 2, so
  // a mixed-up upload shows.
  MasvTransferTest() : tmp_("TMPDIR", (dir_.path() / "tmp").string()), peer_(dir_.path() / "peer", "masv") {
    fs::create_directories(dir_.path() / "tmp");
    a_ = (dir_.path() / "card" / "A001C003.mov").string();
    b_ = (dir_.path() / "card" / "A001C004.mov").string();
    test::write_file(a_, std::string(300000, 'a'));
    test::write_file(b_, "bb");
  }
  IntegrationConnectorConfig connector(json extra = json::object()) const {
    // The doubled slash at the end of the base address is deliberate: the create call is still
    // expected at "/api/packages", so trailing slashes must be dropped before the path is joined.
    json config = {{"api_base_url", peer_.base() + "/api//"}, {"destination_id", "D-1"}, {"portal_id", "PORTAL"},
                   {"api_key", "masv-token"}};
    config.update(extra);
    return test::connector_with("transfer.masv", config);
  }
  // The create answer naming both files, with the status polled at `status_url`.
  json created(const json& status_url) const {
    // The entries stand in the reverse order of the sources, so matching by position would send
    // each file to the other's address. The peer puts its own address in place of "{base}".
    json answer = {{"package_id", "P-1"},
                   {"uploads", {{{"file_name", "A001C004.mov"}, {"upload_url", "{base}/up/b"}},
                                {{"file_name", "A001C003.mov"}, {"upload_url", "{base}/up/a"}}}}};
    // With a null argument the key is left out, and the transfer has to build the status address
    // itself from the base address and the package id.
    if (!status_url.is_null()) answer["status_url"] = status_url;
    return answer;
  }
  Result<ConnectorJobResult> run(const IntegrationConnectorConfig& conn, const IntegrationProfileConfig* profile = nullptr) {
    // The last argument is the pause between status calls, kept at 5 ms so that even a run of ten
    // polls ends quickly.
    return run_masv_transfer("transfer.masv", {{"source_paths", {a_, b_}}, {"metadata", {{"reel", 3}}}}, &conn, profile, 5ms);
  }
  // Filters everything the peer has recorded so far. Loading a new script does not clear the
  // record, so tests that run several transfers compare counts before and after.
  std::vector<json> requests(const std::string& method) const {
    std::vector<json> out;
    for (auto& r : peer_.requests())
      if (r["method"] == method) out.push_back(r);
    return out;
  }

  test::TempDir dir_;
  test::EnvGuard tmp_;
  test::WebPeer peer_;
  std::string a_, b_;
};

TEST_F(MasvTransferTest, CreatesUploadsAndFollowsThePackage) {
  // Replies listed for one route are given in turn. The first status is unfinished and the second
  // answer carries none; neither ends the polling, and only the third, "COMPLETED", does.
  peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", created(nullptr)}}}},
                {"PUT *", {{{"status", 204}, {"body", ""}}}},
                {"GET /api/packages/P-1", {{{"status", 200}, {"body", {{"status", "uploading"}}}},
                                           {{"status", 200}, {"body", ""}},
                                           {{"status", 200}, {"body", {{"status", "COMPLETED"}, {"n", 3}}}}}}});
  // Profile settings win over those of the connector, but only when usable. The blank
  // destination_id falls back to the connector's "D-1", while the profile's address list replaces
  // the connector's list and loses its entry 7, which is not text.
  const auto profile = test::profile_with({{"notify_emails", {"dit@example", 7}}, {"destination_id", "  "}});
  auto r = run(connector({{"notify_emails", {"never@example"}}}), &profile);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  const auto posts = requests("POST");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(posts[0].contains("problem")) << posts[0];
  EXPECT_EQ(posts[0]["path"], "/api/packages");
  EXPECT_EQ(test::header_of(posts[0], "Authorization"), "Bearer masv-token");
  const json body = json::parse(posts[0]["body"].get<std::string>());
  EXPECT_EQ(body["destination_id"], "D-1");
  EXPECT_EQ(body["portal_id"], "PORTAL");
  EXPECT_EQ(body["team_slug"], nullptr);
  EXPECT_EQ(body["notify_emails"], json({"dit@example"}));
  EXPECT_EQ(body["metadata"], json({{"reel", 3}}));
  EXPECT_EQ(body["files"][0]["sha256"], sha256sum(a_));

  const auto puts = requests("PUT");
  // The uploads follow the order of the sources, so "/up/a" comes first although the create answer
  // lists it second.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["path"], "/up/a");
  EXPECT_EQ(puts[0]["size"], 300000);
  EXPECT_EQ(puts[0]["sha256"], sha256sum(a_));
  EXPECT_EQ(puts[1]["path"], "/up/b");
  for (const auto& p : puts) {
    EXPECT_FALSE(p.contains("problem")) << p;
    // The upload requests go out without the service token, even though the upload addresses here
    // are on the same host as the service.
    EXPECT_FALSE(test::has_header(p, "Authorization"));
  }
  const auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 3u);  // "COMPLETED" ends the polling
  EXPECT_EQ(test::header_of(gets[0], "Authorization"), "Bearer masv-token");

  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->output_path, peer_.base() + "/api/packages/P-1");
  EXPECT_EQ(r->external_job_id, "P-1");
  EXPECT_EQ(r->external_asset_id, "P-1");
  EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Created MASV package P-1", "Uploaded 2 files"}));
  ASSERT_TRUE(r->manifest_path.has_value());
  // The checksum in the result is that of the manifest file, not of the media; the digests of the
  // sources are in the manifest's "files", the same list that was sent in the create call.
  EXPECT_EQ(r->checksum, sha256sum(*r->manifest_path));
  const json manifest = json::parse(test::read_file(*r->manifest_path));
  EXPECT_EQ(manifest["job_type"], "masv_transfer");
  EXPECT_EQ(manifest["files"], body["files"]);
  EXPECT_EQ(r->details["status_response"], json({{"status", "COMPLETED"}, {"n", 3}}));
  EXPECT_EQ(r->details["create_response"]["package_id"], "P-1");
}

TEST_F(MasvTransferTest, APackageThatNeverSettlesIsNotASuccess) {
  // The second member is the text the diagnostic shows: the last status seen, or "none" when the
  // answer held no status.
  const std::pair<json, std::string> cases[] = {{json{{"status", "uploading"}}, "uploading"}, {json(""), "none"}};
  for (const auto& [answer, shown] : cases) {
    SCOPED_TRACE(shown);
    peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", created("{base}/api/packages/P-1")}}}},
                  {"PUT *", {{{"status", 200}, {"body", ""}}}},
                  {"GET /api/packages/P-1", {{{"status", 200}, {"body", answer}}}}});
    const std::size_t before = requests("GET").size();
    auto r = run(connector());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Polling gives up after ten calls. The single scripted reply answers all ten, and the count
    // is a difference because the second case adds to the record of the first.
    EXPECT_EQ(requests("GET").size() - before, 10u);
    // Running out of polls is not an error: the files were uploaded, so the caller gets a result
    // with success false and a diagnostic that the status was not confirmed.
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->diagnostics, (std::vector<std::string>{"Created MASV package P-1", "Uploaded 2 files",
                                                        "MASV package status not confirmed: " + shown}));
  }
}

TEST_F(MasvTransferTest, TheTokenGoesOnlyToTheServiceItself) {
  // The second peer has a port of its own, which is enough to make it a different address from the
  // service. Its "ready" also counts as finished, so one call ends the polling.
  test::WebPeer elsewhere(dir_.path() / "elsewhere", "masv", {{"GET /status", {{{"status", 200}, {"body", {{"status", "ready"}}}}}}});
  peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", created(elsewhere.base() + "/status")}}}},
                {"PUT *", {{{"status", 200}, {"body", ""}}}}});
  auto r = run(connector());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->success);
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_FALSE(test::has_header(elsewhere.requests()[0], "Authorization"));
}

// The package id of the service's answer is one segment of the status path: a "/", ".."
// or "?" in it never sends the polling, with the token, to another endpoint.
TEST_F(MasvTransferTest, ThePackageIdIsOneSegmentOfTheStatusPath) {
  json answer = created(nullptr);
  answer["package_id"] = "P 1/../../admin?drop=1#x";
  // Every character that could end or split the segment is escaped: the space becomes %20, "/"
  // %2F, "?" %3F, "=" %3D and "#" %23. The dots stay as they are, since without a real slash
  // beside them ".." is not a path step.
  const std::string status = "/api/packages/P%201%2F..%2F..%2Fadmin%3Fdrop%3D1%23x";
  peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", answer}}}},
                {"PUT *", {{{"status", 204}, {"body", ""}}}},
                {"GET " + status, {{{"status", 200}, {"body", {{"status", "COMPLETED"}}}}}}});
  auto r = run(connector());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->success);
  const auto gets = requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["path"], status);
  EXPECT_EQ(r->output_path, peer_.base() + status);
  // Only the address uses the escaped form; the result reports the id just as the service gave it.
  EXPECT_EQ(r->external_job_id, "P 1/../../admin?drop=1#x");
}

TEST_F(MasvTransferTest, Failures) {
  const auto status_calls = [&](const json& replies) {
    peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", created("{base}/s")}}}},
                  {"PUT *", {{{"status", 200}, {"body", ""}}}},
                  {"GET /s", replies}});
  };
  // Status words are compared without regard to case, and the message shows the lowered form.
  // Unlike a status that never settles, a failure status is an error and not a result.
  status_calls({{{"status", 200}, {"body", {{"status", "Rejected"}}}}});
  auto rejected = run(connector());
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().message(), "Workflow error: remote job entered terminal failure state: rejected");

  // A 200 answer that is not JSON holds no status, so polling goes on to the next reply; the 500
  // then ends it with the endpoint's own text.
  status_calls({{{"status", 200}, {"body", "not json"}}, {{"status", 500}, {"body", "down"}}});
  auto broken = run(connector());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "Workflow error: HTTP endpoint returned 500: down");

  peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", created(nullptr)}}}},
                {"PUT *", {{{"status", 300}, {"body", ""}}}}});
  auto upload = run(connector());
  ASSERT_FALSE(upload.has_value());
  EXPECT_EQ(upload.error().message(), "Workflow error: HTTP upload failed with status 300");

  // Remembers the uploads made so far, to show that a create answer without upload entries ends
  // the transfer before any file is sent.
  const std::size_t puts = requests("PUT").size();
  peer_.script({{"POST /api/packages", {{{"status", 200}, {"body", ""}}}}});
  auto empty = run(connector());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Workflow error: MASV create response missing uploads");
  EXPECT_EQ(requests("PUT").size(), puts);

  // Settings are checked before anything is staged.
  fs::remove_all(dir_.path() / "tmp" / "holvex-enterprise");
  const struct {
    json config;
    const char* message;
  } settings[] = {
      {json::object(), "Workflow error: transfer.masv requires api_base_url"},
      {{{"api_base_url", "http://x"}, {"destination_id", " "}}, "Workflow error: transfer.masv requires destination_id"},
      {{{"api_base_url", "http://x"}, {"destination_id", "D"}}, "Workflow error: transfer.masv requires portal_id or team_slug"},
  };
  for (const auto& s : settings) {
    auto r = run(test::connector_with("transfer.masv", s.config));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), s.message);
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "tmp" / "holvex-enterprise"));
}

// The pause between status calls ends at once on a cancel of the job or on the exit, with
// the error that names which (a stopped job is left to the next start).
TEST_F(MasvTransferTest, ACancelOrTheExitEndsThePauseBetweenStatusCalls) {
  peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", created("{base}/s")}}}},
                {"PUT *", {{{"status", 200}, {"body", ""}}}},
                {"GET /s", {{{"status", 200}, {"body", {{"status", "uploading"}}}}}}});
  for (const bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "exit");
    std::atomic<bool> cancel{false}, stop{false};
    const std::size_t before = requests("GET").size();
    // Waits until a status call has been recorded, so the flag goes up when the transfer is at or
    // near its pause. The flag is raised even if that wait runs out, because otherwise the main
    // thread could sit in the one-hour pause and never reach the join.
    std::thread raiser([&] {
      (void)test::eventually([&] { return requests("GET").size() > before; }, 60s);
      (by_cancel ? cancel : stop).store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    // The lambda bounds the life of the cancel scope to this one transfer, so the flags are no
    // longer watched when the checks run.
    Result<ConnectorJobResult> r = [&] {
      const ActionCancelScope scope(&cancel, &stop);
      const auto conn = connector();
      // A pause that would outlast the test many times over.
      return run_masv_transfer("transfer.masv", {{"source_paths", {a_, b_}}}, &conn, nullptr, 1h);
    }();
    // The join must come before the first ASSERT: leaving the test with the thread still joinable
    // would terminate the program, and the thread uses local variables by reference.
    raiser.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().message(), by_cancel ? "Job cancelled" : "Holvex is exiting");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Exactly one status call was made, so the flag ended the pause itself and no further poll was
    // needed to notice it.
    EXPECT_EQ(requests("GET").size() - before, 1u);
  }
}

// A source that is not a regular file is refused before anything is sent: by the manifest,
// and by the upload itself (a file swapped for a FIFO after the manifest).
TEST_F(MasvTransferTest, ASourceThatIsNotARegularFileIsRefusedAtOnce) {
  peer_.script({{"POST /api/packages", {{{"status", 201}, {"body", created(nullptr)}}}},
                {"PUT *", {{{"status", 204}, {"body", ""}}}}});
  const fs::path fifo = dir_.path() / "card" / "A001C005.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Each of these would go wrong differently if opened and read: a FIFO without a writer blocks,
  // "/dev/zero" has no end, and a directory has no content to send. The time limit below catches
  // the first two.
  for (const fs::path& odd : {fifo, fs::path("/dev/zero"), dir_.path() / "card"}) {
    SCOPED_TRACE(odd.string());
    const auto start = std::chrono::steady_clock::now();
    const auto conn = connector();
    auto r = run_masv_transfer("transfer.masv", {{"source_paths", {odd.string()}}}, &conn, nullptr, 5ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Workflow error: Source path is not a file: " + odd.string());
    // The upload is called directly because the transfer above already stops at the manifest and
    // does not reach this second check.
    auto put = put_masv_upload(peer_.base() + "/up/a", odd.string());
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().detail(), odd.string() + " is not a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  EXPECT_TRUE(requests("PUT").empty());
  EXPECT_TRUE(requests("POST").empty());
}

TEST(MasvTokenTest, DirectTokensThenTheNamedVariable) {
  test::EnvGuard set("HOLVEX_TEST_MASV_KEY", "from-env");
  test::EnvGuard empty("HOLVEX_TEST_MASV_EMPTY", "");
  test::EnvGuard missing("HOLVEX_TEST_MASV_MISSING", std::nullopt);
  const auto with = [](json config) { return test::connector_with("transfer.masv", std::move(config)); };
  // Blank text counts as no token, so the second connector falls through to api_token. A token
  // that is not blank is returned unchanged, with the spaces around "k" kept.
  const auto c1 = with({{"api_key", " k "}, {"api_token", "t"}});
  const auto c2 = with({{"api_key", "  "}, {"api_token", "t"}});
  const auto c3 = with(json::object());
  EXPECT_EQ(resolve_masv_token(&c1, "HOLVEX_TEST_MASV_KEY"), " k ");
  EXPECT_EQ(resolve_masv_token(&c2, "HOLVEX_TEST_MASV_KEY"), "t");
  EXPECT_EQ(resolve_masv_token(&c3, "HOLVEX_TEST_MASV_KEY"), "from-env");
  EXPECT_EQ(resolve_masv_token(&c3, "HOLVEX_TEST_MASV_EMPTY"), "");
  // A variable that is not set gives no token at all, whereas one that is set gives its value as
  // it stands.
  EXPECT_EQ(resolve_masv_token(&c3, "HOLVEX_TEST_MASV_MISSING"), std::nullopt);
  EXPECT_EQ(resolve_masv_token(nullptr, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace holvex::enterprise
