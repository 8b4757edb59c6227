// The delivery adapters through the headless program: a queued "lto_archive" job on a
// deployed connector answers the compact result and records its attempt with the job id;
// an Aspera action's password reaches the bridge's environment and nothing the station
// keeps (database, logs, reply, staging files).
#include <gtest/gtest.h>


#include "db/database.hpp"
#include "platform/child_groups.hpp"
#include "support/child_groups.hpp"
#include "support/eventually.hpp"
#include "enterprise/transfer_support.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

// The files below `dir` that hold `needle`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
  // Returning the paths, not a flag, lets a failed comparison with the empty list print which
  // files hold the text.
  std::vector<std::string> out;
  // This iterator throws when the folder does not exist, so a caller must pass one that has been
  // created. The search is on raw bytes, which covers the database file as well as text logs.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && test::read_file(e.path()).find(needle) != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(DeliveryJobTest, AQueuedArchiveJobAndASecretKeptToTheBridge) {
  test::TempDir tmp;
  test::TempDir data;
  const test::Standin lto(tmp.path() / "bin", "lto_handoff");
  const test::Standin aspera(tmp.path() / "bin", "aspera_bridge");
  lto.answer("external_job_id=ARC-42", "", 0);
  const std::string src = (tmp.path() / "card" / "A001C003.mov").string();
  test::write_file(src, std::string(200000, 'v'));
  fs::create_directories(tmp.path() / "stage");
  // The process id makes the value differ from one run to the next, so a match in a searched file
  // comes from this run.
  const std::string secret = "s3cr3t-" + std::to_string(::getpid()) + "-aspera";
  {
    // The connectors are put in place before the station starts. The enclosing block ends this
    // handle first, so the test holds no connection of its own while the harness works on the same
    // database file.
    auto db = db::Database::open(data.path() / "holvex.db");
    ASSERT_TRUE(db) << db.error().message();
    // The Aspera entry holds the name of an environment variable, not the password. The value
    // itself is handed over only in the harness's environment, so finding it in the database would
    // mean that the station wrote it there.
    const json connectors = json::array(
        {{{"id", "lto-1"},
          {"connector_key", "archive.lto"},
          {"category", "archive"},
          {"config", {{"handoff_command", lto.program().string()}, {"archive_root", (tmp.path() / "tape").string()}}}},
         {{"id", "asp-1"},
          {"connector_key", "transfer.aspera"},
          {"category", "transfer"},
          {"config",
           {{"command_path", aspera.program().string()},
            {"host", "ingest.example"},
            {"username", "dit"},
            {"remote_path", "/in"},
            {"password_secret_ref", "HOLVEX_TEST_ASPERA_SECRET"}}}}});
    ASSERT_TRUE((*db)->execute(
        "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES ('deployment:integration_connectors', ?1, 'then')",
        {connectors.dump()}));
  }
  // TMPDIR points into the test's own folder, so temporary files made by that setting land where
  // the search for the secret can find them.
  test::HarnessProcess h(data.path(), {{"HOLVEX_TEST_ASPERA_SECRET", secret}, {"TMPDIR", (tmp.path() / "stage").string()}});

  const json payload = {{"connector_id", "lto-1"}, {"source_paths", {src}}, {"archive_label", "DAY12"}};
  // The payload travels as a string inside the request, hence the separate dump: the outer call
  // carries JSON text, not a nested object.
  const json job = h.call("submit_job", {{"jobType", "lto_archive"}, {"payloadJson", payload.dump()}, {"priority", 0}});
  ASSERT_TRUE(test::is_ok(job)) << job;
  const std::string id = job["ok"]["id"];
  // On a timeout the last event received is printed, which usually tells why the job did not
  // complete.
  auto done = h.wait_event("job-completed", std::chrono::seconds(60));
  ASSERT_TRUE(done) << (h.events().empty() ? json() : h.events().back());
  EXPECT_EQ((*done)["job_id"], id);
  const std::string text = (*done)["result_json"];
  // This JSON type keeps the members in the order read. With one that sorts them, the dump could
  // differ from the text, and "success" would not come first, since "external_job_id" sorts before
  // it.
  const ojson result = ojson::parse(text);
  EXPECT_EQ(text, result.dump());  // compact, members in declared order
  EXPECT_EQ(result.size(), 11u);
  EXPECT_EQ(result.begin().key(), "success");
  EXPECT_EQ(result["job_type"], "lto_archive");
  EXPECT_EQ(result["external_job_id"], "ARC-42");
  EXPECT_TRUE(fs::exists(result["output_path"].get<std::string>()));
  ASSERT_EQ(lto.runs().size(), 1u);
  // Index 7, counted from zero, ties this check to the order of the hand-off's arguments: an
  // argument added before the label moves it.
  EXPECT_EQ(lto.runs()[0]["argv"][7], "DAY12");

  // The reply is taken as raw text so that the later search for the secret covers all of it, not
  // just the members a parser would be asked for.
  const std::string reply = h.call_text(
      "execute_integration_action",
      {{"connectorKey", "transfer.aspera"},
       {"action", "aspera_transfer"},
       {"payloadJson", json({{"connector_id", "asp-1"}, {"source_paths", {src}}}).dump()}});
  EXPECT_NE(reply.find("\"output_path\":\"dit@ingest.example:/in\""), std::string::npos) << reply;
  // The station has to end before the files are searched and the database is read, so that nothing
  // it writes while closing is missed.
  EXPECT_EQ(h.finish(), 0);

  // The bridge had the value; the station kept it nowhere.
  ASSERT_EQ(aspera.runs().size(), 1u);
  // This check gives the following ones their meaning: if the secret had never reached the bridge,
  // its absence everywhere else would prove nothing.
  EXPECT_EQ(aspera.runs()[0]["env"]["ASPERA_SCP_PASS"], secret);
  EXPECT_EQ(aspera.runs()[0]["argv"].dump().find(secret), std::string::npos);
  EXPECT_EQ(reply.find(secret), std::string::npos);
  EXPECT_EQ(h.stderr_text().find(secret), std::string::npos);
  EXPECT_EQ(files_holding(data.path(), secret), std::vector<std::string>{});  // database, logs
  EXPECT_EQ(files_holding(tmp.path() / "stage", secret), std::vector<std::string>{});
  EXPECT_EQ(files_holding(tmp.path() / "tape", secret), std::vector<std::string>{});

  auto db = db::Database::open(data.path() / "holvex.db");
  ASSERT_TRUE(db);
  // "job_id IS NULL" is 0 for the queued job and 1 for the direct action, so the row with a job id
  // comes first.
  auto rows = (*db)->query(
      "SELECT job_id, job_type, connector_key, status, result_json FROM enterprise_delivery_attempts ORDER BY job_id IS NULL");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].text(0), id);
  EXPECT_EQ(*(*rows)[0].text(1), "lto_archive");
  EXPECT_EQ(*(*rows)[0].text(2), "archive.lto");
  EXPECT_EQ(*(*rows)[0].text(3), "completed");
  EXPECT_EQ(json::parse(*(*rows)[0].text(4))["archive_label"], "DAY12");
  // The action was called directly and not through the queue, so its attempt is recorded without a
  // job id.
  EXPECT_TRUE((*rows)[1].is_null(0));
  EXPECT_EQ(*(*rows)[1].text(1), "aspera_transfer");
}

// The recorded groups whose leader runs `program` (the station runs other children too, such
// as its probe of the AAF module).
std::vector<pid_t> recorded_groups(const fs::path& data, const fs::path& program) {
  // A group's id is the process id of its leader, so /proc/<pgid>/cmdline shows what the leader
  // runs. The program path is searched for anywhere in that text, which also matches a script
  // started through an interpreter.
  std::vector<pid_t> out;
  for (const auto& g : test::recorded_child_groups(data)) {
    std::error_code ec;
    const fs::path cmdline = fs::path("/proc") / std::to_string(g.pgid) / "cmdline";
    // A leader that has already ended has no entry in /proc and is passed over. The error-code
    // form keeps this check from throwing.
    if (!fs::exists(cmdline, ec)) continue;
    if (test::read_file(cmdline).find(program.string()) != std::string::npos) out.push_back(g.pgid);
  }
  return out;
}

// A tape hand-off runs for hours: a cancel ends it and its children at once, its staging
// files go, and the job says "cancelled".
TEST(DeliveryJobTest, ACancelledHandOffEndsItsProcessGroupAndLeavesNoStagingFiles) {
  test::TempDir tmp;
  test::TempDir data;
  const test::Standin lto(tmp.path() / "bin", "lto_handoff");
  lto.hold(30);
  const std::string src = (tmp.path() / "card" / "A001C003.mov").string();
  test::write_file(src, std::string(1000, 'v'));
  const fs::path tape = tmp.path() / "tape";
  {
    auto db = db::Database::open(data.path() / "holvex.db");
    ASSERT_TRUE(db) << db.error().message();
    const json connectors = json::array({{{"id", "lto-1"},
                                          {"connector_key", "archive.lto"},
                                          {"category", "archive"},
                                          {"config", {{"handoff_command", lto.program().string()}, {"archive_root", tape.string()}}}}});
    ASSERT_TRUE((*db)->execute(
        "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES ('deployment:integration_connectors', ?1, 'then')",
        {connectors.dump()}));
  }
  test::HarnessProcess h(data.path());
  const json payload = {{"connector_id", "lto-1"}, {"source_paths", {src}}, {"archive_label", "DAY12"}};
  const json job = h.call("submit_job", {{"jobType", "lto_archive"}, {"payloadJson", payload.dump()}, {"priority", 0}});
  ASSERT_TRUE(test::is_ok(job)) << job;
  const std::string id = job["ok"]["id"];
  ASSERT_TRUE(test::eventually([&] { return lto.runs().size() == 1; }));
  const auto groups = recorded_groups(data.path(), lto.program());
  ASSERT_EQ(groups.size(), 1u);
  const pid_t group = groups[0];
  // The live group and the filled staging folder are confirmed before the cancel, so that finding
  // both gone afterwards is the cancel's effect.
  EXPECT_TRUE(platform::group_has_live_members(group));
  ASSERT_FALSE(fs::is_empty(tape / "staging"));

  ASSERT_TRUE(test::is_ok(h.call("cancel_job", {{"jobId", id}})));
  // The limit is far below the length of a real hand-off: the event has to come from the cancel
  // itself, not from the program ending by itself.
  const auto cancelled = h.wait_event("job-cancelled", std::chrono::seconds(10));
  ASSERT_TRUE(cancelled) << h.call("get_job", {{"jobId", id}}).dump();
  EXPECT_EQ((*cancelled)["job_id"], id);
  EXPECT_EQ((*cancelled)["message"], "Job cancelled");
  EXPECT_EQ(h.call("get_job", {{"jobId", id}})["ok"]["status"], "cancelled");
  // Asked once, without polling: by the time the job is reported as cancelled, its processes must
  // already be gone.
  EXPECT_FALSE(platform::group_has_live_members(group));
  // The emptiness check throws on a missing path, so the staging folder itself has to remain and
  // only its content may go.
  EXPECT_TRUE(fs::is_empty(tape / "staging"));
  EXPECT_FALSE(fs::exists(tape / "staging" / "archive_receipt.json"));
  EXPECT_EQ(h.finish(), 0);
}

// A broadcast receiver that takes the connection and never answers: a cancel ends the
// request and the job says "cancelled", without waiting for the peer.
TEST(DeliveryJobTest, ACancelledWebDispatchEndsItsRequest) {
  test::TempDir data;
  // Port 0 lets the system choose a free port, and the script prints it for port() to report. The
  // flush is needed because Python buffers output to a pipe. Accepted sockets are kept in a list,
  // since Python would otherwise close each one as it is dropped and the client would see the
  // connection end.
  test::ServerProcess silent({"python3", "-c",
                              "import socket\n"
                              "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(8)\n"
                              "print(s.getsockname()[1], flush=True)\n"
                              "held = []\n"
                              "while True: held.append(s.accept())\n"});
  {
    auto db = db::Database::open(data.path() / "holvex.db");
    ASSERT_TRUE(db) << db.error().message();
    const json connectors = json::array(
        {{{"id", "bxf-1"},
          {"connector_key", "broadcast.bxf"},
          {"category", "broadcast"},
          {"config", {{"endpoint_url", "http://127.0.0.1:" + std::to_string(silent.port()) + "/bxf"}}}}});
    ASSERT_TRUE((*db)->execute(
        "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES ('deployment:integration_connectors', ?1, 'then')",
        {connectors.dump()}));
  }
  test::HarnessProcess h(data.path());
  const json payload = {{"connector_id", "bxf-1"}, {"message_type", "as_run"}, {"asset_id", "X"}};
  const json job = h.call("submit_job", {{"jobType", "broadcast_dispatch"}, {"payloadJson", payload.dump()}, {"priority", 0}});
  ASSERT_TRUE(test::is_ok(job)) << job;
  const std::string id = job["ok"]["id"];
  // The silent peer keeps no record of requests, so the job's status is the sign to go on: a
  // cancel sent earlier could hit a job that is still queued.
  ASSERT_TRUE(h.call_until("get_job", {{"jobId", id}}, [](const json& r) { return r["ok"]["status"] == "running"; }));
  ASSERT_TRUE(test::is_ok(h.call("cancel_job", {{"jobId", id}})));
  const auto cancelled = h.wait_event("job-cancelled", std::chrono::seconds(10));
  ASSERT_TRUE(cancelled) << h.call("get_job", {{"jobId", id}}).dump();
  EXPECT_EQ((*cancelled)["message"], "Job cancelled");
  EXPECT_EQ(h.call("get_job", {{"jobId", id}})["ok"]["status"], "cancelled");
  EXPECT_EQ(h.finish(), 0);
}

// A receiver that refuses the dispatch fails the job with its answer; one that takes it
// completes it. Either way the job keeps the action's result.
TEST(DeliveryJobTest, ADispatchTheReceiverRefusesFailsWithItsAnswer) {
  // Answers every POST with the status and body named in its path: /reply/<status>/<body>.
  test::ServerProcess receiver({"python3", "-c",
                                "import http.server, urllib.parse\n"
                                "class H(http.server.BaseHTTPRequestHandler):\n"
                                "  def do_POST(self):\n"
                                "    self.rfile.read(int(self.headers.get('Content-Length', 0)))\n"
                                "    _, _, code, text = self.path.split('/', 3)\n"
                                "    body = urllib.parse.unquote(text).encode()\n"
                                "    self.send_response(int(code)); self.send_header('Content-Length', str(len(body)))\n"
                                "    self.end_headers(); self.wfile.write(body)\n"
                                "  def log_message(self, *a): pass\n"
                                "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                                "print(s.server_address[1], flush=True)\n"
                                "s.serve_forever()\n"});
  // How a case's path is read: "/reply/404/no%20such%20channel" splits at its first three slashes
  // into "", "reply", "404" and "no%20such%20channel". The last part is decoded and sent as the
  // body.
  const std::string base = "http://127.0.0.1:" + std::to_string(receiver.port());
  // Longer than what an error message quotes: of these 300 characters the expected message below
  // keeps 200.
  const std::string long_body(300, 'x');
  struct Case {
    std::string path;
    std::string status;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"/reply/404/no%20such%20channel", "failed",
       "Workflow error: broadcast_dispatch was refused: the peer answered 404 Not Found: no such channel"},
      {"/reply/500/" + long_body, "failed",
       "Workflow error: broadcast_dispatch was refused: the peer answered 500 Internal Server Error: " +
           std::string(200, 'x')},
      {"/reply/200/ok", "completed", ""},
  };
  // Each case gets a database and a harness of its own, because the connector's address differs.
  // The receiver is shared.
  for (const auto& c : cases) {
    test::TempDir data;
    {
      auto db = db::Database::open(data.path() / "holvex.db");
      ASSERT_TRUE(db) << db.error().message();
      const json connectors = json::array({{{"id", "bxf-1"},
                                            {"connector_key", "broadcast.bxf"},
                                            {"category", "broadcast"},
                                            {"config", {{"endpoint_url", base + c.path}}}}});
      ASSERT_TRUE((*db)->execute("INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES "
                                 "('deployment:integration_connectors', ?1, 'then')",
                                 {connectors.dump()}));
    }
    test::HarnessProcess h(data.path());
    const json payload = {{"connector_id", "bxf-1"}, {"message_type", "as_run"}, {"asset_id", "X"}, {"title", "T"}};
    const json job =
        h.call("submit_job", {{"jobType", "broadcast_dispatch"}, {"payloadJson", payload.dump()}, {"priority", 0}});
    ASSERT_TRUE(test::is_ok(job)) << job;
    const std::string id = job["ok"]["id"];
    json row;
    // The row is copied on each poll, so after the loop it holds the final state. Waiting for
    // either outcome makes a wrong one fail at the status check with its row, instead of running
    // into a timeout.
    ASSERT_TRUE(h.call_until("get_job", {{"jobId", id}}, [&](const json& r) {
      row = r["ok"];
      return row["status"] == "failed" || row["status"] == "completed";
    })) << c.path;
    EXPECT_EQ(row["status"], c.status) << c.path;
    if (c.error.empty()) EXPECT_TRUE(row["error_message"].is_null()) << row;
    else EXPECT_EQ(row["error_message"], c.error) << c.path;
    ASSERT_TRUE(row["result_json"].is_string()) << row;
    const json result = json::parse(row["result_json"].get<std::string>());
    // The stored result agrees with the status: a refused dispatch still leaves a result, but one
    // whose success is false.
    EXPECT_EQ(result["success"], c.error.empty()) << result;
    EXPECT_EQ(h.finish(), 0);
  }
}

// A quit while a tape hand-off runs: the harness ends in seconds with the hand-off's group,
// and the next start queues the job again.
TEST(DeliveryJobTest, AQuitDuringAHandOffEndsItsGroupAndTheNextStartQueuesItAgain) {
  test::TempDir tmp;
  test::TempDir data;
  const test::Standin lto(tmp.path() / "bin", "lto_handoff");
  lto.hold(30);
  const std::string src = (tmp.path() / "card" / "A001C003.mov").string();
  test::write_file(src, std::string(1000, 'v'));
  {
    auto db = db::Database::open(data.path() / "holvex.db");
    ASSERT_TRUE(db) << db.error().message();
    const json connectors = json::array({{{"id", "lto-1"},
                                          {"connector_key", "archive.lto"},
                                          {"category", "archive"},
                                          {"config", {{"handoff_command", lto.program().string()},
                                                      {"archive_root", (tmp.path() / "tape").string()}}}}});
    ASSERT_TRUE((*db)->execute(
        "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES ('deployment:integration_connectors', ?1, 'then')",
        {connectors.dump()}));
  }
  // Both are needed after the first harness is gone: the group to see that it ended, the id to
  // find the same job after the restart.
  std::string id;
  pid_t group = 0;
  {
    test::HarnessProcess h(data.path());
    const json payload = {{"connector_id", "lto-1"}, {"source_paths", {src}}, {"archive_label", "DAY12"}};
    const json job = h.call("submit_job", {{"jobType", "lto_archive"}, {"payloadJson", payload.dump()}, {"priority", 0}});
    ASSERT_TRUE(test::is_ok(job)) << job;
    id = job["ok"]["id"];
    ASSERT_TRUE(test::eventually([&] { return lto.runs().size() == 1; }));
    const auto groups = recorded_groups(data.path(), lto.program());
    ASSERT_EQ(groups.size(), 1u);
    group = groups[0];
    EXPECT_EQ(h.finish(std::chrono::seconds(10)), 0) << h.stderr_text();
  }
  EXPECT_FALSE(platform::group_has_live_members(group));
  // Replaces the held run with an immediate answer before the second start, so that the job, once
  // queued again, can complete.
  lto.answer("external_job_id=ARC-43", "", 0);
  test::HarnessProcess again(data.path());
  EXPECT_TRUE(again.call_until("get_job", {{"jobId", id}}, [](const json& r) { return r["ok"]["status"] == "completed"; },
                               std::chrono::seconds(60)))
      << again.call("get_job", {{"jobId", id}}).dump();
  // Taking up the interrupted job counts as one retry, and it keeps its id instead of becoming a
  // new job.
  EXPECT_EQ(again.call("get_job", {{"jobId", id}})["ok"]["retry_count"], 1);
  EXPECT_EQ(again.finish(), 0);
}

// A peer answering a publish with 100 000 nested arrays: the job fails with the reader's
// reason, once, and the station starts again with the job left failed (nothing read it again).
TEST(DeliveryJobTest, AReplyNestedWithoutEndFailsItsJobOnceAndTheStationStaysUp) {
  test::TempDir tmp;
  test::TempDir data;
  // Each pair in "parts" is a text and how often to repeat it: 100000 opening brackets followed by
  // 100000 closing ones, which the script need not spell out.
  const test::WebPeer peer(tmp.path(), "mam",
                           {{"POST /jobs", {{{"status", 200},
                                              {"parts", json::array({json::array({"[", 100000}),
                                                                     json::array({"]", 100000})})}}}}});
  {
    auto db = db::Database::open(data.path() / "holvex.db");
    ASSERT_TRUE(db) << db.error().message();
    const json connectors = json::array(
        {{{"id", "mam-1"}, {"connector_key", "mam.mediacentral"}, {"config", {{"endpoint_url", peer.base() + "/jobs"}}}}});
    ASSERT_TRUE((*db)->execute(
        "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES ('deployment:integration_connectors', ?1, 'then')",
        {connectors.dump()}));
  }
  // The position in the message shows that the reader stops at column 128 and does not descend
  // through all 100000 levels, which is what keeps the station running.
  const std::string why =
      "Workflow error: HTTP endpoint reply could not be read: parse error: recursion limit exceeded at line 1 column 128";
  std::string id;
  {
    test::HarnessProcess h(data.path());
    const json job = h.call("submit_job", {{"jobType", "mam_publish"},
                                           {"payloadJson", json({{"connector_id", "mam-1"}}).dump()},
                                           {"priority", 0}});
    ASSERT_TRUE(test::is_ok(job)) << job;
    id = job["ok"]["id"];
    const auto failed = h.wait_event("job-failed", std::chrono::seconds(60));
    ASSERT_TRUE(failed) << h.stderr_text();
    EXPECT_EQ((*failed)["error"], why) << *failed;
    // A clean exit code shows that the process outlived the reply: a crash while reading it would
    // not end in 0.
    EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  }
  // The run above was the first start, so these are the second and third. Two restarts show that
  // the job stays failed and is not taken up again later.
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE(start);
    test::HarnessProcess h(data.path());
    const json job = h.call("get_job", {{"jobId", id}});
    ASSERT_TRUE(test::is_ok(job)) << job;
    EXPECT_EQ(job["ok"]["status"], "failed") << job;
    EXPECT_EQ(job["ok"]["error_message"], why) << job;
    EXPECT_TRUE(test::is_ok(h.call("get_all_jobs")));
    EXPECT_EQ(h.finish(), 0) << h.stderr_text();
  }
  // The peer has been up through all three starts, so a single request also rules out a repeat
  // after a restart.
  EXPECT_EQ(peer.requests().size(), 1u) << "the job ran once";
}

}  // namespace
}  // namespace holvex::enterprise
