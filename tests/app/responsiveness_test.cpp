// While one command or job waits on something slow outside Holvex (a peer that never
// answers, a FIFO, long media work, a hand-off program), the cheap commands still answer:
// each slow case is started without waiting for its reply, the cheap ones are asked
// meanwhile, then the slow case is released and ends with its own error (or its result).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/moto_fixture.hpp"
#include "db/database.hpp"
#include "enterprise/transfer_support.hpp"
#include "player/media.hpp"
#include "plugin/plugin_fixture.hpp"
#include "support/card_fixture.hpp"
#include "support/cut_fs.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/loop_volume.hpp"
#include "support/loopback.hpp"
#include "support/silent_keyring.hpp"
#include "support/temp_dir.hpp"

namespace holvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Generous: a reply queued behind the slow case would take its whole length (seconds to
// hours), so this checks that it is not, and measures nothing.
constexpr auto kPrompt = std::chrono::seconds(2);
// The rows that say so answer get_cards and get_drives within this of their time when idle.
constexpr auto kOverIdle = std::chrono::milliseconds(100);
// And quit within this while the slow case still waits.
constexpr auto kQuit = std::chrono::seconds(10);

// The harness's resident memory now and at its peak, in bytes.
std::pair<std::uint64_t, std::uint64_t> resident_memory(pid_t pid) {
  std::istringstream status(read_file(fs::path("/proc") / std::to_string(pid) / "status"));
  std::uint64_t rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream f(line);
    std::string key;
    std::uint64_t kb = 0;
    f >> key >> kb;
    if (key == "VmRSS:") rss = kb << 10;
    if (key == "VmHWM:") peak = kb << 10;
  }
  return {rss, peak};
}

// True while one of the harness's threads named `name` waits in the kernel (state D).
bool thread_waits_in_kernel(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
    if (read_file(task.path() / "stat").find("(" + name + ") D ") != std::string::npos) return true;
  return false;
}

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

// The connections to 127.0.0.1:`port` open on this machine (the harness's to its peer:
// nothing else connects there).
std::size_t connections_to(int port) {
  std::size_t n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      char local[64], remote[64];
      unsigned state = 0;
      if (std::sscanf(line.c_str(), "%*d: %63s %63s %x", local, remote, &state) != 3) continue;
      const std::string r(remote);
      const auto colon = r.rfind(':');
      if (colon == std::string::npos) continue;
      if (state == 0x01 && std::stoi(r.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}
bool connected_to(int port) { return connections_to(port) > 0; }

struct Station {
  CardFixture card;
  // Kept by the rows that need them; declared before the harness, which goes first.
  std::optional<CutFs> stalled_fs;
  // A card image on the stalled file system (its disk's writes stall there).
  std::optional<LoopVolume> stalled_card;
  std::optional<MotoS3> moto;
  std::optional<ServerProcess> web;
  std::optional<WebPeer> web_peer;
  std::optional<SilentKeyring> keyring;
  // The harness's resident memory once it had started.
  std::uint64_t started_rss = 0;
  // Why a row cannot run on this machine (no root for FUSE, no moto_server).
  std::string skip;
  // The job, upload or workflow run the row started.
  std::string job;
  std::optional<HarnessProcess> h;
  std::optional<SilentListener> peer;
  fs::path fifo;
  int fifo_writer = -1;
  fs::path clip;
  // The slow command's request, or 0 for a job.
  long slow = 0;
  // A reply that came while the case waited for the slow command to be busy.
  std::optional<json> early;
  // The rows that send many slow commands: each request, when it was sent, and the error it
  // is to end with within its deadline.
  struct Sent {
    long id;
    std::chrono::steady_clock::time_point at;
    std::string error;
    std::chrono::milliseconds deadline;
  };
  std::vector<Sent> sent;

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
    // A row that failed midway leaves no look of the harness waiting on the file system: the
    // harness's end would wait for it.
    if (stalled_fs) {
      stalled_fs->stall_opens(false);
      stalled_fs->stall_statfs(false);
      stalled_fs->stall_listings(false);
      stalled_fs->stall_writes(false);
      stalled_fs->stall_reads(false);
      stalled_fs->stall_lookups(false);
    }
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
  // Rows with `prepare`: it prepares the station and starts the harness, the cheap commands'
  // idle times are taken, and only then `start` sends the slow command or job; meanwhile
  // get_cards and get_drives answer within kOverIdle of those times, and the quit that
  // follows `ended` takes at most kQuit (with the slow case still waiting, where `release`
  // left it so), after which `after_quit` lets go what still waits.
  std::function<void(Station&)> prepare = {};
  std::function<void(Station&)> after_quit = {};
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
constexpr const char* kWaitingHandOff =
    "#!/bin/sh\n"
    "touch \"$0.started\"\n"
    "while [ ! -e \"$0.release\" ]; do sleep 0.05; done\n"
    "echo 'tape drive offline' >&2\n"
    "exit 3\n";

void start_with_lto(Station& s, const char* script = kWaitingHandOff) {
  const fs::path program = s.card.dir.path() / "bin" / "lto_handoff";
  write_file(program, script);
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

bool job_has_status(Station& s, const char* status) {
  return s.h->call_until("get_job", {{"jobId", s.job}},
                         [&](const json& r) { return r.contains("ok") && r["ok"].value("status", "") == status; },
                         std::chrono::seconds(60));
}

json submit(Station& s, const char* type, const json& payload) {
  const json job = s.h->call("submit_job", {{"jobType", type}, {"payloadJson", payload.dump()}, {"priority", 0}});
  EXPECT_TRUE(is_ok(job)) << job;
  if (is_ok(job)) s.job = job["ok"].value("id", "");
  return job;
}

// Starts a file system whose looks can be stalled; false (with the reason kept) when FUSE
// cannot run here.
bool mount_stalled_fs(Station& s) {
  s.stalled_fs.emplace(s.card.dir.path() / "stalled");
  if (s.stalled_fs->mounted()) return true;
  s.skip = s.stalled_fs->why();
  return false;
}

// The volumes file with the fixture's card and a second one on the stalled file system.
void list_card_and_stalled(Station& s) {
  const json entries = json::array({{{"mount_point", s.card.card.string()}, {"label", "A001"}, {"serial", "1A2B3C4D"}},
                                    {{"mount_point", s.stalled_fs->mount().string()}, {"label", "B001"},
                                     {"serial", "5E6F7A8B"}}});
  write_file(s.card.volumes, entries.dump());
}

// What a command says of a path its stalled mount did not answer within `limit`: a short look
// within the whole deadline, a long read (`by_progress`) within one of no byte moved.
std::string not_answering(const fs::path& path, const char* limit, bool by_progress = false) {
  return by_progress ? "IO error: " + path.string() + " stopped answering: nothing was read or written for " + limit +
                           "; its disk or network share may have stopped responding"
                     : "IO error: " + path.string() + " did not answer within " + limit +
                           ": its disk or network share may have stopped responding";
}

// Each command of `sent` answered with its error, not before its deadline and soon after it
// (taken in the order of their deadlines, so none is read late behind a longer one).
void expect_answered_in_time(Station& s) {
  std::stable_sort(s.sent.begin(), s.sent.end(), [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
  for (const auto& c : s.sent) {
    SCOPED_TRACE(c.error);
    const auto until = c.at + c.deadline + std::chrono::seconds(3);
    try {
      const json r = s.h->reply_to(c.id, std::chrono::ceil<std::chrono::milliseconds>(
                                             std::max(until - std::chrono::steady_clock::now(),
                                                      std::chrono::steady_clock::duration(std::chrono::milliseconds(1)))));
      const auto took = std::chrono::steady_clock::now() - c.at;
      EXPECT_EQ(err_of(r), c.error) << r;
      EXPECT_GE(took, c.deadline) << "answered before its deadline";
    } catch (const std::runtime_error&) {
      ADD_FAILURE() << "no answer within its deadline";
    }
  }
}

// A harness with a webhook channel to a peer that never answers; the channel's id in `job`.
void start_with_silent_webhook(Station& s) {
  s.peer.emplace();
  s.h.emplace(s.card.data, s.card.env());
  const json channel = s.h->call("create_notification_channel",
                                 {{"name", "Lab"},
                                  {"channelType", "webhook"},
                                  {"configJson", json({{"url", s.peer->url("/hook")}}).dump()}});
  ASSERT_TRUE(is_ok(channel)) << channel;
  s.job = channel["ok"]["id"];
}

const SlowCase kCases[] = {
    {"webhook that never answers",
     [](Station& s) {
       start_with_silent_webhook(s);
       if (::testing::Test::HasFatalFailure()) return;
       s.slow = s.h->send("test_notification_channel", {{"id", s.job}, {"message", nullptr}});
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
    {"drive list with a volume whose space look stalls",
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       list_card_and_stalled(s);
       s.stalled_fs->stall_statfs(true);
       s.h.emplace(s.card.data, s.card.env());
       s.slow = s.h->send("get_drives");
     },
     [](Station& s) { return s.stalled_fs->stalled_statfs() > 0; },
     {cmd("get_plugins")},
     [](Station&) {},  // the volume probe deadline ends it
     [](Station& s) {
       const json drives = s.finish();
       ASSERT_TRUE(is_ok(drives)) << drives;
       // The other card is listed with its sizes; the stalled one as not answering, with none.
       ASSERT_EQ(drives["ok"].size(), 2u) << drives;
       EXPECT_EQ(drives["ok"][0]["mount_point"], s.card.card.string());
       EXPECT_EQ(drives["ok"][0]["name"], "A001");
       EXPECT_FALSE(drives["ok"][0].contains("not_answering_ms")) << drives;
       EXPECT_EQ(drives["ok"][1], (json{{"name", "B001"},
                                        {"mount_point", s.stalled_fs->mount().string()},
                                        {"total_bytes", 0},
                                        {"available_bytes", 0},
                                        {"is_removable", true},
                                        {"not_answering_ms", 5000}}));
       // Its look is still stuck: the next listing does not wait for it again.
       const json again = s.h->request(cmd("get_drives"), kPrompt);
       EXPECT_EQ(again["ok"], drives["ok"]) << again;
       s.stalled_fs->stall_statfs(false);
     }},
    {"pre-flight of a destination whose space look stalls",
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       // Not a listed volume: the check looks at its file system's space, and that look waits.
       s.stalled_fs->stall_statfs(true);
       s.h.emplace(s.card.data, s.card.env());
       s.slow = s.h->send("preflight_offload",
                          {{"sourceRoot", s.card.card.string()},
                           {"destDirs", {(s.stalled_fs->mount() / "Day1").string(), s.card.destination("A").string()}}});
     },
     [](Station& s) { return s.stalled_fs->stalled_statfs() > 0 || s.replied(); },
     {cmd("get_drives"), cmd("get_plugins")},
     [](Station&) {},  // the look's deadline ends it
     [](Station& s) {
       const json r = s.finish();
       ASSERT_TRUE(is_ok(r)) << r;
       ASSERT_EQ(r["ok"]["destinations"].size(), 2u) << r;
       EXPECT_EQ(r["ok"]["destinations"][0]["error"], "This drive is not answering (no reply within 5 s)") << r;
       EXPECT_TRUE(r["ok"]["destinations"][1]["error"].is_null()) << r;
       EXPECT_FALSE(r["ok"]["ok"]) << r;
       // Answered again within the deadline, by the look still stuck: no second one is started.
       const json again =
           s.h->call("preflight_offload", {{"sourceRoot", s.card.card.string()},
                                           {"destDirs", json::array({r["ok"]["destinations"][0]["dest_dir"]})}});
       EXPECT_EQ(again["ok"]["destinations"][0]["error"], r["ok"]["destinations"][0]["error"]) << again;
       EXPECT_EQ(s.stalled_fs->stalled_statfs(), 1u);
       // The harness's exit waits for the look the kernel still holds.
       s.stalled_fs->stall_statfs(false);
     }},
    {"write protection of a card whose volume stalls",
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       write_file(s.stalled_fs->mount() / "XDROOT" / "Clip" / "C0001.MXF", std::string(4096, 'v'));
       list_card_and_stalled(s);
       s.h.emplace(s.card.data, s.card.env());
       ASSERT_TRUE(is_ok(s.h->call("start_drive_watcher")));
       std::string id;
       ASSERT_TRUE(s.h->call_until("get_cards", json::object(), [&](const json& r) {
         for (const auto& c : r.value("ok", json::array()))
           if (c["drive"]["mount_point"] == s.stalled_fs->mount().string()) id = c["id"];
         return !id.empty();
       })) << s.h->call("get_cards");
       s.stalled_fs->stall_statfs(true);
       s.slow = s.h->send("get_card_write_protection", {{"cardId", id}});
     },
     [](Station& s) { return s.stalled_fs->stalled_statfs() > 0; },
     {cmd("get_plugins")},
     [](Station& s) { s.stalled_fs->stall_statfs(false); },
     [](Station& s) {
       const json r = s.finish();
       EXPECT_TRUE(r.contains("ok") && r["ok"].is_boolean()) << r;
     }},
    {"card whose fingerprint read stalls",
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       write_file(s.stalled_fs->mount() / "XDROOT" / "Clip" / "C0001.MXF", std::string(4096, 'v'));
       // No serial: its fingerprint comes from a listing of its files, and that listing waits.
       const json entries = json::array({{{"mount_point", s.stalled_fs->mount().string()}, {"label", "B001"}},
                                         {{"mount_point", s.card.card.string()}, {"label", "A001"},
                                          {"serial", "1A2B3C4D"}}});
       write_file(s.card.volumes, entries.dump());
       s.stalled_fs->stall_listings(true);
       s.h.emplace(s.card.data, s.card.env());
       ASSERT_TRUE(is_ok(s.h->call("start_drive_watcher")));
     },
     // Waiting on the listing, then shown as not answering once its deadline passed; the other
     // card is identified meanwhile.
     [](Station& s) {
       if (s.stalled_fs->stalled_listings() == 0) return false;
       const json drives = s.h->call("get_drives");
       const json cards = s.h->call("get_cards");
       return drives["ok"].size() == 2u && drives["ok"][0].value("not_answering_ms", 0) == 30000 &&
              cards["ok"].size() == 1u && cards["ok"][0]["drive"]["name"] == "A001";
     },
     {cmd("get_drives"), cmd("get_plugins")},
     [](Station& s) { s.stalled_fs->stall_listings(false); },
     [](Station& s) {
       // Read again at a later scan: identified, and listed as answering.
       EXPECT_TRUE(s.h->call_until("get_cards", json::object(), [&](const json& r) {
         return r["ok"].size() == 2u;
       })) << s.h->call("get_cards");
       const json drives = s.h->call("get_drives");
       ASSERT_EQ(drives["ok"].size(), 2u) << drives;
       EXPECT_FALSE(drives["ok"][0].contains("not_answering_ms")) << drives;
     }},
    {"write protection whose flush stalls",
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       s.stalled_card.emplace("B001", "8M", "ext4", s.stalled_fs->mount());
       if (!s.stalled_card->mounted) {
         s.skip = s.stalled_card->why;
         return;
       }
       const std::string mount = s.stalled_card->mount.string();
       write_file(s.stalled_card->mount / "XDROOT" / "Clip" / "C0001.MXF", std::string(4096, 'v'));
       write_file(s.card.volumes, json::array({{{"mount_point", mount}, {"label", "B001"}, {"serial", "5E6F7A8B"}}}).dump());
       s.h.emplace(s.card.data, s.card.env());
       ASSERT_TRUE(is_ok(s.h->call("start_drive_watcher")));
       ASSERT_TRUE(s.h->call_until("get_cards", json::object(), [&](const json& r) {
         return r["ok"].size() == 1u && r["ok"][0]["write_protected"] == true;
       })) << s.h->call("get_cards");
       s.job = s.h->call("get_cards")["ok"][0]["id"];
       ASSERT_TRUE(is_ok(s.h->call("set_card_write_protection", {{"cardId", s.job}, {"enabled", false}})));
       // Bytes in the page cache, which the flush before the lock has to write through the
       // stalled disk.
       s.stalled_fs->stall_writes(true);
       write_file(s.stalled_card->mount / "pending.bin", std::string(1 << 20, 'p'));
       s.slow = s.h->send("set_card_write_protection", {{"cardId", s.job}, {"enabled", true}});
     },
     // The lock's flush waits on the disk: no reply comes meanwhile.
     [](Station& s) {
       EXPECT_FALSE(s.replied()) << "locked without waiting for the flush: " << *s.early;
       return s.stalled_fs->stalled_writes() > 0;
     },
     {cmd("get_plugins"), cmd("get_drives")},
     [](Station& s) {
       EXPECT_FALSE(s.replied()) << "locked without waiting for the flush: " << *s.early;
       s.stalled_fs->stall_writes(false);
     },
     [](Station& s) {
       const json r = s.finish();
       EXPECT_TRUE(is_ok(r)) << r;
       EXPECT_EQ(s.h->call("get_card_write_protection", {{"cardId", s.job}})["ok"], true);
     }},
    {"plug-in reload from a folder whose opens stall",
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       const fs::path library = s.stalled_fs->mount() / "barcam.dll";
       fs::copy_file(test_plugin_library("barcam"), library);
       plugin_signing_key().write_signature(library);
       fs::create_directories(s.card.data);
       fs::create_directory_symlink(s.stalled_fs->mount(), s.card.data / "plugins");
       auto env = s.card.env();
       env["HOLVEX_TEST_PLUGIN_KEY"] = plugin_signing_key().public_hex();
       s.h.emplace(s.card.data, env);
       ASSERT_EQ(s.h->call("get_plugins")["ok"].size(), 1u) << "loaded at start";
       s.stalled_fs->stall_opens(true);
       s.slow = s.h->send("reload_plugins");
     },
     // The reload reads the library again, and that open waits.
     [](Station& s) { return s.stalled_fs->stalled_opens() > 0; },
     {cmd("get_plugins")},
     [](Station& s) { s.stalled_fs->stall_opens(false); },
     [](Station& s) {
       const json r = s.finish();
       EXPECT_EQ(r["ok"], (json{"barcam"})) << r;
     }},
    {"open_clip of a path whose open stalls",
     [](Station& s) {
       s.stalled_fs.emplace(s.card.dir.path() / "stalled");
       if (!s.stalled_fs->mounted()) {
         s.skip = s.stalled_fs->why();
         return;
       }
       write_file(s.stalled_fs->mount() / "clip.mov", read_file(clip_small()));
       s.stalled_fs->stall_opens(true);
       s.h.emplace(s.card.data, s.card.env());
       s.slow = s.h->send("open_clip", {{"path", (s.stalled_fs->mount() / "clip.mov").string()}});
     },
     [](Station& s) { return s.stalled_fs->stalled_opens() > 0 || s.replied(); },
     {json{{"frame", "current"}}, cmd("get_playback_state")},
     [](Station&) {},  // the open deadline ends it
     [](Station& s) {
       EXPECT_EQ(err_of(s.finish(std::chrono::seconds(120))),
                 "Decoder error: Failed to open input: no answer from the file: the clip open deadline of 30 s expired");
       // The check left behind in the kernel ends once the path answers again.
       s.stalled_fs->stall_opens(false);
     }},
    {"Op-Atom job on a FIFO source",
     [](Station& s) {
       s.fifo = s.card.dir.path() / "A002C001.mov";
       ASSERT_EQ(::mkfifo(s.fifo.c_str(), 0600), 0);
       s.h.emplace(s.card.data, s.card.env());
       submit(s, "editorial_export",
              {{"profile", "opatom"},
               {"output_dir", (s.card.dir.path() / "export").string()},
               {"assets", {{{"clip_name", "A002C001"}, {"source_path", s.fifo.string()}}}}});
     },
     // A program of the export reads the FIFO, which gives it nothing.
     [](Station& s) { return s.fifo_read(); },
     {cmd("list_integration_capabilities"), cmd("get_all_jobs")},
     [](Station& s) { ASSERT_TRUE(is_ok(s.h->call("cancel_job", {{"jobId", s.job}}))); },
     [](Station& s) {
       EXPECT_TRUE(job_has_status(s, "cancelled"));
       EXPECT_TRUE(eventually([&] { return !child_works_on(s.h->pid(), s.fifo); }, std::chrono::seconds(30)));
     }},
    {"BXF receiver that trickles its answer",
     [](Station& s) {
       s.web.emplace(std::vector<std::string>{"python3", (source_dir() / "tests" / "http" / "http_peer.py").string()});
       deploy_connectors(s.card.data,
                         json::array({{{"id", "bxf-1"},
                                       {"connector_key", "broadcast.bxf"},
                                       {"config",
                                        {{"endpoint_url", fmt::format("http://127.0.0.1:{}/trickle/100000", s.web->port())},
                                         {"bxf_destination_id", "PLAYOUT-1"}}}}}));
       s.h.emplace(s.card.data, s.card.env());
       submit(s, "broadcast_dispatch", {{"connector_id", "bxf-1"}});
     },
     [](Station& s) { return connected_to(s.web->port()); },
     {cmd("list_integration_capabilities"), cmd("get_all_jobs")},
     [](Station& s) { ASSERT_TRUE(is_ok(s.h->call("cancel_job", {{"jobId", s.job}}))); },
     [](Station& s) { EXPECT_TRUE(job_has_status(s, "cancelled")); }},
    {"throttled upload",
     [](Station& s) {
       if (!MotoS3::available()) {
         s.skip = "moto_server is not installed";
         return;
       }
       s.moto.emplace();
       s.clip = s.card.dir.path() / "A001C001.mov";
       write_file(s.clip, std::string(20'000'000, 'c'));
       s.h.emplace(s.card.data, s.card.env());
       const json provider = s.h->call("add_cloud_provider", {{"name", "Production"}, {"providerType", "MinIO"},
                                                              {"credentialsJson", s.moto->credentials_json()},
                                                              {"bucket", "holvex-test"}, {"prefix", "media/"}});
       ASSERT_TRUE(is_ok(provider)) << provider;
       ASSERT_TRUE(is_ok(s.h->call("set_upload_throttle", {{"enabled", true}, {"maxMbps", 0.5}})));
       const json started = s.h->call("start_cloud_upload", {{"providerId", provider["ok"]["id"]},
                                                             {"localPath", s.clip.string()}, {"s3Key", nullptr},
                                                             {"metadataJson", nullptr}, {"mhlPath", nullptr}});
       ASSERT_TRUE(is_ok(started)) << started;
       s.job = started["ok"]["id"];
     },
     [](Station& s) {
       return s.h->call("get_cloud_upload", {{"uploadId", s.job}})["ok"].value("status", "") == "uploading";
     },
     {cmd("get_upload_throttle"), cmd("get_cloud_providers")},
     [](Station& s) { ASSERT_TRUE(is_ok(s.h->call("cancel_cloud_upload", {{"uploadId", s.job}}))); },
     [](Station& s) {
       EXPECT_TRUE(s.h->call_until("get_cloud_upload", {{"uploadId", s.job}},
                                   [](const json& r) { return r["ok"].value("status", "") == "cancelled"; },
                                   std::chrono::seconds(30)))
           << s.h->call("get_cloud_upload", {{"uploadId", s.job}});
     }},
    {"busy workflow run",
     [](Station& s) {
       s.clip = long_clip();
       s.h.emplace(s.card.data, s.card.env());
       const json workflow = s.h->call("create_workflow", {{"name", "Dailies"}, {"description", nullptr}});
       ASSERT_TRUE(is_ok(workflow)) << workflow;
       const json step = {{"source_file", s.clip.string()},
                          {"dest_dir", (s.card.dir.path() / "Proxies").string()},
                          {"config",
                           {{"codec", "h264"}, {"width", 1920}, {"height", -2}, {"crf", 18}, {"audio_codec", "aac"},
                            {"audio_bitrate", "128k"}, {"container", "mp4"}, {"gpu_encode", "SoftwareOnly"}}}};
       ASSERT_TRUE(is_ok(s.h->call("add_workflow_step", {{"workflowId", workflow["ok"]["id"]}, {"stepType", "proxy"},
                                                        {"name", "Proxy"}, {"configJson", step.dump()},
                                                        {"sortOrder", nullptr}})));
       const json run = s.h->call("start_workflow", {{"workflowId", workflow["ok"]["id"]}, {"triggerContext", nullptr}});
       ASSERT_TRUE(is_ok(run)) << run;
       s.job = run["ok"]["id"];
     },
     [](Station& s) { return child_works_on(s.h->pid(), s.clip); },
     {cmd("get_all_workflows"), cmd("get_all_jobs")},
     [](Station& s) { ASSERT_TRUE(is_ok(s.h->call("cancel_workflow_execution", {{"executionId", s.job}}))); },
     [](Station& s) {
       EXPECT_TRUE(s.h->call_until("get_workflow_execution", {{"executionId", s.job}},
                                   [](const json& r) { return r["ok"].value("status", "") == "cancelled"; },
                                   std::chrono::seconds(30)));
       EXPECT_TRUE(eventually([&] { return !child_works_on(s.h->pid(), s.clip); }, std::chrono::seconds(30)));
     }},
    {"peer answering a publish with 60 MiB",
     [](Station& s) {
       s.h.emplace(s.card.data, s.card.env());
       submit(s, "mam_publish", {{"connector_id", "mam-1"}});
     },
     // Read and kept: the job has its result, and every list of jobs holds it.
     [](Station& s) { return job_has_status(s, "completed"); },
     {cmd("get_all_jobs"), cmd("list_integration_capabilities")},
     [](Station&) {},
     [](Station& s) {
       const json job = s.h->call("get_job", {{"jobId", s.job}});
       const std::string result = job["ok"].value("result_json", "");
       EXPECT_LT(result.size(), std::size_t{66} << 10) << "the result keeps 64 KiB of the reply";
       EXPECT_NE(result.find("The reply was cut: its first 64 KiB of 62914560 bytes are kept"), std::string::npos);
     },
     [](Station& s) {
       s.web_peer.emplace(s.card.dir.path(), "mam",
                          json{{"POST /jobs", {{{"status", 200}, {"parts", json::array({json::array({"x", 60 << 20})})}}}}});
       deploy_connectors(s.card.data, json::array({{{"id", "mam-1"},
                                                    {"connector_key", "mam.mediacentral"},
                                                    {"config", {{"endpoint_url", s.web_peer->base() + "/jobs"}}}}}));
       s.h.emplace(s.card.data, s.card.env());
     }},
    {"hand-off program printing without end",
     [](Station& s) {
       s.started_rss = resident_memory(s.h->pid()).first;
       submit(s, "lto_archive", lto_payload(s));
     },
     // 200 MB on its standard error so far, and more until it is let go.
     [](Station& s) { return fs::exists(s.card.dir.path() / "bin" / "lto_handoff.printed"); },
     {cmd("get_all_jobs"), cmd("list_integration_capabilities")},
     [](Station& s) {
       const auto [rss, peak] = resident_memory(s.h->pid());
       EXPECT_LT(peak, s.started_rss + (64u << 20)) << "the output was kept: " << rss << " bytes resident now";
       release_lto(s);
     },
     [](Station& s) {
       const auto failed = s.h->wait_event("job-failed", std::chrono::seconds(60));
       ASSERT_TRUE(failed);
       const std::string error = (*failed)["error"];
       EXPECT_LT(error.size(), std::size_t{256} << 10);
       EXPECT_NE(error.find("bytes left out"), std::string::npos);
       EXPECT_NE(error.find("tape drive offline"), std::string::npos);
     },
     [](Station& s) {
       start_with_lto(s,
                      "#!/bin/sh\n"
                      "head -c 209715200 /dev/zero | tr '\\0' x >&2\n"
                      "touch \"$0.printed\"\n"
                      "while [ ! -e \"$0.release\" ]; do head -c 1048576 /dev/zero | tr '\\0' y >&2; done\n"
                      "echo 'tape drive offline' >&2\n"
                      "exit 3\n");
     }},
    {"player_stop while the clip's reads stall",
     [](Station& s) { s.slow = s.h->send("player_stop"); },
     [](Station& s) { return s.replied(); },
     {cmd("get_playback_state"), json{{"frame", "current"}}},
     [](Station&) {},  // the decoder stays inside its read, through the quit
     [](Station& s) {
       EXPECT_TRUE(is_ok(s.finish())) << *s.early;
       EXPECT_EQ(s.h->call("get_playback_state")["ok"], "Stopped");
     },
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       const auto clip = s.stalled_fs->mount() / "clip.mxf";
       write_file(clip, read_file(test_media("player-stall-20s.mxf", {"-f", "lavfi", "-i",
                                                                     "testsrc2=size=640x360:rate=25", "-t", "20",
                                                                     "-c:v", "mpeg2video", "-q:v", "2"})));
       s.h.emplace(s.card.data, s.card.env());
       ASSERT_TRUE(is_ok(s.h->call("open_clip", {{"path", clip.string()}})));
       s.stalled_fs->stall_reads(true);
       ASSERT_TRUE(is_ok(s.h->call("player_set_speed", {{"speed", 8.0}})));
       ASSERT_TRUE(is_ok(s.h->call("player_play")));
       ASSERT_TRUE(eventually([&] {
         return s.stalled_fs->stalled_reads() > 0 && thread_waits_in_kernel(s.h->pid(), "holvex-decoder");
       }, std::chrono::seconds(30))) << "the decoder never waited on a read";
     },
     [](Station& s) { s.stalled_fs->stall_reads(false); }},
    {"start_cloud_upload of a file whose lookups stall",
     [](Station& s) {
       s.clip = s.stalled_fs->mount() / "A001C001.mov";
       s.stalled_fs->stall_lookups(true);
       s.slow = s.h->send("start_cloud_upload", {{"providerId", "any"}, {"localPath", s.clip.string()},
                                                 {"s3Key", nullptr}, {"metadataJson", nullptr}, {"mhlPath", nullptr}});
     },
     [](Station& s) { return s.stalled_fs->stalled_lookups() > 0 || s.replied(); },
     {cmd("get_cloud_providers"), cmd("get_all_cloud_uploads")},
     [](Station&) {},  // the volume probe deadline ends it
     [](Station& s) {
       EXPECT_EQ(err_of(s.finish()), "Cloud error: The file is not answering (no reply within 5 s): " + s.clip.string());
       EXPECT_GT(s.stalled_fs->stalled_lookups(), 0u) << "the look is left behind, still waiting";
     },
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       write_file(s.stalled_fs->mount() / "A001C001.mov", std::string(1000, 'c'));
       s.h.emplace(s.card.data, s.card.env());
     },
     [](Station& s) { s.stalled_fs->stall_lookups(false); }},
    {"open_clip on a mount whose lookups stall",
     [](Station& s) {
       s.stalled_fs->stall_lookups(true);
       s.slow = s.h->send("open_clip", {{"path", (s.stalled_fs->mount() / "Clips" / "clip.mov").string()}});
     },
     [](Station& s) { return s.stalled_fs->stalled_lookups() > 0 || s.replied(); },
     {json{{"frame", "current"}}, cmd("get_playback_state")},
     [](Station&) {},  // quit long before the clip open deadline
     [](Station& s) { EXPECT_FALSE(s.replied()) << "answered before its deadline: " << *s.early; },
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       write_file(s.stalled_fs->mount() / "Clips" / "clip.mov", read_file(clip_small()));
       s.h.emplace(s.card.data, s.card.env());
     },
     [](Station& s) { s.stalled_fs->stall_lookups(false); }},
    {"every look at a path on a mount whose lookups stall",
     [](Station& s) {
       using std::chrono::milliseconds;
       using namespace std::chrono_literals;
       const fs::path card = s.stalled_fs->mount() / "CARD";
       const fs::path clip = card / "A001C001.mov";
       s.stalled_fs->stall_lookups(true);
       struct Look {
         const char* name;
         json args;
         std::string error;
         milliseconds deadline;
       };
       // The long reads' window of no progress is the test kit's (3 s); the looks' deadlines are
       // the program's own.
       for (const auto& [name, args, error, deadline] : std::vector<Look>{
                {"extract_audio_waveform", {{"clipPath", clip.string()}, {"samplesCount", 100}},
                 not_answering(clip, "3 s", true), 3s},
                {"verify_mhl", {{"mhlPath", (card / "a.mhl").string()}, {"baseDir", card.string()}},
                 not_answering(card / "a.mhl", "3 s", true), 3s},
                {"export_report", {{"reportId", "none"}, {"destPath", (card / "day.pdf").string()}},
                 not_answering(card / "day.pdf", "3 s", true), 3s},
                {"download_from_bucket",
                 {{"providerId", "none"}, {"s3Key", "k"}, {"localDest", (card / "k.mov").string()}},
                 not_answering(card / "k.mov", "3 s", true), 3s},
                {"get_mhl_chain", {{"mhlDir", card.string()}}, not_answering(card, "10 s"), 10s},
                {"import_user_lut", {{"path", (card / "look.cube").string()}}, not_answering(card / "look.cube", "10 s"),
                 10s},
                {"import_watermark_logo", {{"name", "logo"}, {"filePath", (card / "logo.png").string()}},
                 not_answering(card / "logo.png", "10 s"), 10s},
                {"set_report_branding", {{"companyName", "Lab"}, {"logoPath", (card / "logo.png").string()}},
                 not_answering(card / "logo.png", "10 s"), 10s},
                {"write_relink_sidecar_cmd",
                 {{"outputPath", (card / "relink.json").string()},
                  {"info",
                   {{"version", 1},
                    {"source", {{"path", clip.string()}, {"filename", "A001C001.mov"}}},
                    {"proxy", {{"filename", "A001C001_proxy.mov"}, {"profile", "ProRes Proxy"},
                               {"created_at", "2026-01-01T00:00:00Z"}}}}}},
                 not_answering(card / "relink.json", "10 s"), 10s},
                // The same reads as a new volume's recognition, under their deadline.
                {"identify_card", {{"mountPoint", card.string()}}, not_answering(card, "30 s"), 30s}})
         s.sent.push_back({s.h->send(name, args), std::chrono::steady_clock::now(), error, deadline});
     },
     [](Station& s) { return s.stalled_fs->stalled_lookups() > 0; },
     {cmd("get_playback_state"), cmd("get_all_workflows")},
     [](Station&) {},  // their deadlines end them; the looks stay in the kernel, through the quit
     expect_answered_in_time,
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       write_file(s.stalled_fs->mount() / "CARD" / "A001C001.mov", read_file(clip_small()));
       auto env = s.card.env();
       env["HOLVEX_TEST_STALLED_FILE_MS"] = "3000";
       s.h.emplace(s.card.data, env);
     },
     [](Station& s) { s.stalled_fs->stall_lookups(false); }},
    {"40 LUT imports from a mount whose opens stall",
     [](Station& s) {
       s.stalled_fs->stall_opens(true);
       const fs::path lut = s.stalled_fs->mount() / "look.cube";
       for (int i = 0; i < 40; ++i)
         s.sent.push_back({s.h->send("import_user_lut", {{"path", lut.string()}}), std::chrono::steady_clock::now(),
                           not_answering(lut, "10 s"), std::chrono::seconds(10)});
     },
     // A share of the pool's threads, each held in the kernel; the others wait their turn.
     [](Station& s) { return s.stalled_fs->stalled_opens() >= 8; },
     {cmd("get_cloud_providers"), cmd("get_plugin_registry"), cmd("get_farm_status")},
     [](Station& s) { EXPECT_EQ(s.stalled_fs->stalled_opens(), 8u) << "more looks waited at once than their share"; },
     // Each is answered at its deadline, those that waited for their turn too (and they never
     // start); the 8 looks stay in the kernel, through the quit.
     [](Station& s) {
       expect_answered_in_time(s);
       EXPECT_EQ(s.stalled_fs->stalled_opens(), 8u);
     },
     [](Station& s) {
       if (!mount_stalled_fs(s)) return;
       write_file(s.stalled_fs->mount() / "look.cube", "LUT_3D_SIZE 2\n" + std::string(8 * 6, ' '));
       s.h.emplace(s.card.data, s.card.env());
     },
     [](Station& s) { s.stalled_fs->stall_opens(false); }},
    {"keyring that never answers",
     [](Station& s) {
       if (!s.keyring->hang()) {
         s.skip = s.keyring->why();
         return;
       }
       s.slow = s.h->send("add_cloud_provider",
                          {{"name", "Lab"},
                           {"providerType", "MinIO"},
                           {"credentialsJson", R"({"access_key":"AK","secret_key":"SK","force_path_style":true})"},
                           {"bucket", "dailies"},
                           {"prefix", nullptr}});
     },
     [](Station& s) { return s.keyring->calls() > 0 || s.replied(); },
     {cmd("get_cloud_providers"), cmd("get_all_cloud_uploads")},
     [](Station&) {},  // the keyring deadline ends it
     [](Station& s) {
       const json r = s.finish();
       ASSERT_TRUE(is_ok(r)) << r;
       EXPECT_EQ(s.h->call("get_cloud_providers")["ok"][0]["secret_set"], true) << "kept encrypted in its row";
     },
     [](Station& s) {
       s.keyring.emplace(s.card.dir.path() / "bus");
       if (!s.keyring->ready()) {
         s.skip = s.keyring->why();
         return;
       }
       // No Secret Service yet: the start finds none at once and keeps its key in the key file.
       auto env = s.card.env();
       env["DBUS_SESSION_BUS_ADDRESS"] = s.keyring->address();
       s.h.emplace(s.card.data, env);
     }},
    {"40 webhook tests to a host that never answers",
     [](Station& s) {
       for (int i = 0; i < 40; ++i) s.slow = s.h->send("test_notification_channel", {{"id", s.job}, {"message", nullptr}});
     },
     // A share of the pool's threads, each waiting on its connection; the others wait their turn.
     [](Station& s) { return connections_to(s.peer->port()) >= 8; },
     {cmd("get_notification_channels"), cmd("get_plugins")},
     [](Station& s) { EXPECT_EQ(connections_to(s.peer->port()), 8u) << "more tests waited at once than their share"; },
     [](Station&) {},  // quit while they still wait
     start_with_silent_webhook},
};

// One row at a time, each its own test case: the rows wait on deadlines and long media work.
class ResponsivenessTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ResponsivenessTest, CheapCommandsAnswerWhileASlowCaseWaits) {
  const SlowCase& c = kCases[GetParam()];
  {
    SCOPED_TRACE(c.name);
    Station s;
    // The cheap commands' times when nothing waits, for the rows that measure them.
    std::map<std::string, std::chrono::steady_clock::duration> idle;
    const auto timed = [&](const json& req) {
      const auto t0 = std::chrono::steady_clock::now();
      json r = s.h->request(req, kPrompt);
      return std::make_pair(std::move(r), std::chrono::steady_clock::now() - t0);
    };
    if (c.prepare) {
      c.prepare(s);
      if (::testing::Test::HasFatalFailure()) return;
      if (!s.skip.empty()) GTEST_SKIP() << s.skip;
      for (const char* name : {"get_cards", "get_drives"}) {
        std::vector<std::chrono::steady_clock::duration> times;
        for (int i = 0; i < 5; ++i) times.push_back(timed(cmd(name)).second);
        std::sort(times.begin(), times.end());
        idle[name] = times[2];
      }
    }
    c.start(s);
    if (::testing::Test::HasFatalFailure()) return;
    if (!s.skip.empty()) GTEST_SKIP() << s.skip;
    ASSERT_TRUE(eventually([&] { return c.busy(s); }, std::chrono::seconds(60)));
    std::vector<json> cheap = {cmd("get_cards"), cmd("get_job_queue_stats")};
    if (c.prepare) cheap.push_back(cmd("get_drives"));
    cheap.insert(cheap.end(), c.also.begin(), c.also.end());
    for (const auto& req : cheap) {
      try {
        const auto [r, took] = timed(req);
        EXPECT_TRUE(is_ok(r)) << req << " -> " << r;
        if (const auto it = idle.find(req.value("cmd", std::string())); it != idle.end())
          EXPECT_LE(took, it->second + kOverIdle)
              << req << " took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, idle "
              << std::chrono::duration_cast<std::chrono::microseconds>(it->second).count() << " us";
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << req << " had no reply while the slow case waited";
      }
    }
    c.release(s);
    c.ended(s);
    if (c.prepare) {
      // The quit's own end: a look the kernel holds inside a FUSE file system that took its
      // request (no signal ends that wait) keeps the process from being reaped until then.
      EXPECT_TRUE(s.h->quit_within(kQuit)) << "the quit waited";
      if (c.after_quit) c.after_quit(s);
      EXPECT_EQ(s.h->wait_exit(), 0);
    } else {
      EXPECT_EQ(s.h->finish(), 0);
    }
  }
}

std::string row_name(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string out;
  bool upper = true;
  for (const char ch : std::string(kCases[info.param].name)) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
      upper = false;
    } else {
      upper = true;
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rows, ResponsivenessTest, ::testing::Range<std::size_t>(0, std::size(kCases)), row_name);

}  // namespace
}  // namespace holvex::test
