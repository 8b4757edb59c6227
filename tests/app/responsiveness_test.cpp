// While one command or job waits on something slow outside Holvex (a peer that never
// answers, a FIFO, long media work, a hand-off program), the cheap commands still answer:
// each slow case is started without waiting for its reply, the cheap ones are asked
// meanwhile, then the slow case is released and ends with its own error (or its result).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.hpp"
#include "player/media.hpp"
#include "support/card_fixture.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Generous: a reply queued behind the slow case would take its whole length (seconds to
// hours), so this checks that it is not, and measures nothing.
constexpr auto kPrompt = std::chrono::seconds(2);

// True when a child of the harness (ffmpeg, say) names `file` on its command line.
bool child_works_on(pid_t parent, const fs::path& file) {
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(proc.path() / "stat");
    // "pid (comm) state ppid ...": the command name may hold blanks, so read after its ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    if (read_file(proc.path() / "cmdline").find(file.string()) != std::string::npos) return true;
  }
  return false;
}

struct Station {
  CardFixture card;
  std::optional<HarnessProcess> h;
  std::optional<SilentListener> peer;
  fs::path fifo;
  int fifo_writer = -1;
  fs::path clip;
  // The slow command's request, or 0 for a job.
  long slow = 0;
  // A reply that came while the case waited for the slow command to be busy.
  std::optional<json> early;

  // True once the slow command replied (the reply is kept for `finish`).
  bool replied() {
    if (early || slow == 0) return early.has_value();
    try {
      early = h->reply_to(slow, std::chrono::milliseconds(1));
    } catch (const std::runtime_error&) {
    }
    return early.has_value();
  }
  json finish(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return early ? *early : h->reply_to(slow, timeout);
  }

  // True once the harness reads the FIFO: its write end opens only while a reader is there.
  // Held open, it keeps that reader waiting for data.
  bool fifo_read() {
    if (fifo_writer < 0) fifo_writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fifo_writer >= 0;
  }
  // Writes `text` and closes the write end: the reader sees the text, then the end.
  void feed_fifo(const std::string& text) {
    if (fifo_writer < 0) return;
    (void)!::write(fifo_writer, text.data(), text.size());
    ::close(fifo_writer);
    fifo_writer = -1;
  }
  ~Station() {
    if (fifo_writer >= 0) ::close(fifo_writer);
  }
};

struct SlowCase {
  const char* name;
  // Prepares the station, starts the harness and sends the slow command or job.
  std::function<void(Station&)> start;
  // True once the slow case is waiting (or already answered).
  std::function<bool(Station&)> busy;
  // Cheap requests beyond get_cards and get_job_queue_stats that must answer meanwhile.
  std::vector<json> also;
  // Ends the wait.
  std::function<void(Station&)> release;
  // Checks how the slow case ended.
  std::function<void(Station&)> ended;
};

void deploy_connectors(const fs::path& data, const json& connectors) {
  fs::create_directories(data);
  auto db = db::Database::open(data / "holvex.db");
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->execute(
      "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) "
      "VALUES ('deployment:integration_connectors', ?1, 'then')",
      {connectors.dump()}));
}

// A hand-off program that says it started, then waits until the test lets it go and fails.
void start_with_lto(Station& s) {
  const fs::path program = s.card.dir.path() / "bin" / "lto_handoff";
  write_file(program,
             "#!/bin/sh\n"
             "touch \"$0.started\"\n"
             "while [ ! -e \"$0.release\" ]; do sleep 0.05; done\n"
             "echo 'tape drive offline' >&2\n"
             "exit 3\n");
  ::chmod(program.c_str(), 0755);
  deploy_connectors(s.card.data, json::array({{{"id", "lto-1"},
                                               {"connector_key", "archive.lto"},
                                               {"config",
                                                {{"handoff_command", program.string()},
                                                 {"archive_root", s.card.destination("tape").string()}}}}}));
  write_file(s.card.dir.path() / "src" / "A001C001.mov", std::string(1000, 'v'));
  s.h.emplace(s.card.data, s.card.env());
}

json lto_payload(Station& s) {
  return {{"connector_id", "lto-1"},
          {"source_paths", {(s.card.dir.path() / "src" / "A001C001.mov").string()}},
          {"archive_label", "DAY12"}};
}

bool lto_started(Station& s) { return fs::exists(s.card.dir.path() / "bin" / "lto_handoff.started") || s.replied(); }
void release_lto(Station& s) { write_file(s.card.dir.path() / "bin" / "lto_handoff.release", ""); }
const char* kLtoFailure = "LTO handoff command failed with exit code 3: tape drive offline";

json cmd(const char* name, json args = json::object()) { return {{"cmd", name}, {"args", std::move(args)}}; }

// Ten minutes of a small picture: QC decodes it twice, which takes a while.
fs::path long_clip() {
  return test_media("qc-long-10min.mxf", {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25", "-t", "600", "-c:v",
                                          "mpeg2video", "-q:v", "31", "-g", "25"});
}

const SlowCase kCases[] = {
    {"webhook that never answers",
     [](Station& s) {
       s.peer.emplace();
       s.h.emplace(s.card.data, s.card.env());
       const json channel = s.h->call("create_notification_channel",
                                      {{"name", "Lab"},
                                       {"channelType", "webhook"},
                                       {"configJson", json({{"url", s.peer->url("/hook")}}).dump()}});
       ASSERT_TRUE(is_ok(channel)) << channel;
       s.slow = s.h->send("test_notification_channel", {{"id", channel["ok"]["id"]}, {"message", nullptr}});
     },
     [](Station& s) { return s.peer->has_caller() || s.replied(); },
     {cmd("get_notification_channels")},
     [](Station& s) { s.peer->close(); },
     [](Station& s) {
       const json r = s.finish();
       EXPECT_FALSE(is_ok(r)) << r;
       EXPECT_FALSE(err_of(r).empty()) << r;
     }},
    {"SMTP server that never greets",
     [](Station& s) {
       s.peer.emplace();
       s.h.emplace(s.card.data, s.card.env());
       const json config = {{"smtp_host", "127.0.0.1"},         {"smtp_port", s.peer->port()},
                            {"smtp_username", "station"},       {"smtp_password", "not-used"},
                            {"from_address", "station@lab.test"}, {"to_address", "prod@lab.test"}};
       const json channel = s.h->call("create_notification_channel",
                                      {{"name", "Mail"}, {"channelType", "email"}, {"configJson", config.dump()}});
       ASSERT_TRUE(is_ok(channel)) << channel;
       s.slow = s.h->send("test_notification_channel", {{"id", channel["ok"]["id"]}, {"message", nullptr}});
     },
     [](Station& s) { return s.peer->has_caller() || s.replied(); },
     {cmd("get_notification_channels")},
     [](Station& s) { s.peer->close(); },
     [](Station& s) {
       const json r = s.finish();
       EXPECT_FALSE(is_ok(r)) << r;
       EXPECT_FALSE(err_of(r).empty()) << r;
     }},
    {"LUT import of a FIFO",
     [](Station& s) {
       s.fifo = s.card.dir.path() / "grade.cube";
       ASSERT_EQ(::mkfifo(s.fifo.c_str(), 0600), 0);
       s.h.emplace(s.card.data, s.card.env());
       s.slow = s.h->send("import_user_lut", {{"path", s.fifo.string()}});
     },
     [](Station& s) { return s.fifo_read() || s.replied(); },
     {cmd("get_luts")},
     [](Station& s) { s.feed_fifo("not a cube file\n"); },
     [](Station& s) {
       const json r = s.finish();
       EXPECT_FALSE(is_ok(r)) << r;
       EXPECT_FALSE(err_of(r).empty()) << r;
     }},
    {"QC batch over a long clip",
     [](Station& s) {
       s.card.clip("C0001.MXF", read_file(long_clip()));
       s.card.clip("C0001M01.XML",
                   "<r xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\"><Duration value=\"15000\"/></r>");
       s.clip = s.card.card / "XDROOT" / "Clip" / "C0001.MXF";
       s.h.emplace(s.card.data, s.card.env());
       ASSERT_TRUE(is_ok(s.h->call("start_drive_watcher")));
       const auto card = s.h->wait_event("card-identified");
       ASSERT_TRUE(card);
       const std::string id = (*card)["id"];
       ASSERT_TRUE(wait_for_card(*s.h, id));
       const json clips = s.h->call("get_clips", {{"cardId", id}});
       ASSERT_TRUE(is_ok(clips) && clips["ok"].size() == 1u) << clips;
       s.slow = s.h->send("run_qc_batch", {{"clipRefs", {{{"card_id", id}, {"clip_id", clips["ok"][0]["id"]}}}},
                                           {"profileId", "standard"}});
     },
     [](Station& s) { return child_works_on(s.h->pid(), s.clip) || s.replied(); },
     {cmd("get_qc_profiles"), cmd("get_all_qc_results")},
     [](Station&) {},  // ends by itself
     [](Station& s) {
       const json r = s.finish(std::chrono::seconds(300));
       ASSERT_TRUE(is_ok(r)) << r;
       EXPECT_EQ(r["ok"].size(), 1u);
     }},
    {"open_clip of a FIFO",
     [](Station& s) {
       s.fifo = s.card.dir.path() / "clip.mov";
       ASSERT_EQ(::mkfifo(s.fifo.c_str(), 0600), 0);
       s.h.emplace(s.card.data, s.card.env());
       s.slow = s.h->send("open_clip", {{"path", s.fifo.string()}});
     },
     // Refused before any open: nobody ever reads the FIFO.
     [](Station&) { return true; },
     {json{{"frame", "current"}}, cmd("get_playback_state")},
     [](Station&) {},
     [](Station& s) {
       EXPECT_EQ(err_of(s.finish()), "Decoder error: Failed to open input: not a regular file");
     }},
    {"hand-off job while the integration lists are read",
     [](Station& s) {
       start_with_lto(s);
       const json job = s.h->call("submit_job",
                                  {{"jobType", "lto_archive"}, {"payloadJson", lto_payload(s).dump()}, {"priority", 0}});
       ASSERT_TRUE(is_ok(job)) << job;
     },
     lto_started,
     {cmd("list_integration_capabilities"),
      cmd("validate_integration_connector", {{"connectorKey", "archive.lto"}, {"configJson", "{}"}}),
      cmd("get_all_jobs")},
     release_lto,
     [](Station& s) {
       const auto failed = s.h->wait_event("job-failed", std::chrono::seconds(60));
       ASSERT_TRUE(failed);
       EXPECT_NE(failed->dump().find(kLtoFailure), std::string::npos) << *failed;
     }},
    {"integration action command on a hand-off",
     [](Station& s) {
       start_with_lto(s);
       s.slow = s.h->send("execute_integration_action", {{"connectorKey", "archive.lto"},
                                                          {"action", "lto_archive"},
                                                          {"payloadJson", lto_payload(s).dump()}});
     },
     lto_started,
     {cmd("list_integration_capabilities"),
      cmd("run_integration_health_check", {{"connectorKey", "editorial.edl"}, {"configJson", "{}"}})},
     release_lto,
     [](Station& s) {
       const std::string e = err_of(s.finish());
       EXPECT_NE(e.find(kLtoFailure), std::string::npos) << e;
     }},
};

TEST(ResponsivenessTest, CheapCommandsAnswerWhileASlowCaseWaits) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Station s;
    c.start(s);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return c.busy(s); }, std::chrono::seconds(60)));
    std::vector<json> cheap = {cmd("get_cards"), cmd("get_job_queue_stats")};
    cheap.insert(cheap.end(), c.also.begin(), c.also.end());
    for (const auto& req : cheap) {
      try {
        const json r = s.h->request(req, kPrompt);
        EXPECT_TRUE(is_ok(r)) << req << " -> " << r;
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << req << " had no reply while the slow case waited";
      }
    }
    c.release(s);
    c.ended(s);
    EXPECT_EQ(s.h->finish(), 0);
  }
}

}  // namespace
}  // namespace holvex::test
