// Responsiveness benchmark: the reply time of `get_cards` through the headless harness
// (build/holvex-harness, beside this program) while one slow case waits outside Holvex,
// against the same figure idle, in one run. The slow cases: a webhook test to a peer that
// accepts and never answers, a LUT import of a FIFO nobody writes, an integration action
// whose hand-off program waits until it is let go, an Op-Atom export job reading a FIFO, and
// a workflow run whose proxy job runs ffmpeg. Each case gets a fresh harness;
// --calls get_cards calls (200 by default) are timed one after the other once the slow case
// is seen waiting; p50 and p99 are printed with the processor count.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "support.hpp"

#include "base/log.hpp"
#include "db/database.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using bench::Clock;
using bench::die;
using bench::Harness;
using nlohmann::json;

namespace {

// A peer on 127.0.0.1 that the kernel connects and nobody answers.
struct SilentPeer {
  int fd = -1;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel pick a free one, and getsockname reads back
  // which. listen alone is enough for callers to connect, since the kernel finishes the handshake
  // and queues them without an accept. The || chain stops at the first call that fails.
  SilentPeer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      die("silent peer: socket failed");
    port = ntohs(a.sin_port);
  }
  // A listening socket polls readable once a connection waits in its queue. The zero timeout makes
  // this a glance, so wait_until can repeat it.
  bool has_caller() const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Resetting fd to -1 lets a release close the peer early and the destructor run later without
  // closing the same number twice.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~SilentPeer() { close(); }
};

// Tries the condition every 5 ms for up to 60 s. The deadline is looked at between tries, so a
// condition that blocks would hold it up. It is not called again once it has held, which the FIFO
// cases rely on: their condition opens a descriptor as it succeeds.
void wait_until(const std::function<bool()>& holds, const char* what) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!holds()) {
    if (Clock::now() > deadline) die(std::string("the slow case never started: ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
};

// `calls` get_cards, one after the other, each timed from request to reply.
Figures time_get_cards(Harness& h, int calls) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    const json r = h.call("get_cards");
    ms.push_back(bench::seconds_since(t0) * 1000.0);
    if (!r.contains("ok")) die("get_cards failed: " + r.dump());
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank on the sorted times: with 200 calls, 0.99 gives ceil(198) - 1 = index 197, the
  // 198th smallest, and 0.50 gives index 99. There must be at least one time, which main ensures
  // by raising --calls to 1.
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())) - 1))];
  };
  return {at(0.50), at(0.99)};
}

// start and the release it returns bracket the timing in main. A release may hold the harness by
// reference, so it must run before that harness is destroyed.
struct Case {
  const char* name;
  // Starts the slow case on the harness and waits until it waits; answers its release.
  std::function<std::function<void()>(Harness&, const fs::path& dir)> start;
};

}  // namespace

int main(int argc, char** argv) {
  int calls = 200;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else die("usage: holvex-bench-responsiveness [--calls N]");
  }
  ::signal(SIGPIPE, SIG_IGN);
  base::log::console_to_stderr();
  base::log::set_source_level("holvex_lib::db::migrations", spdlog::level::warn);
  const fs::path root = fs::temp_directory_path() / fmt::format("holvex-bench-responsiveness-{}", ::getpid());
  fs::create_directories(root);

  // Idle has to stay first: the loop keeps its p99 when n is 1, and the later rows subtract it.
  const std::vector<Case> cases = {
      {"idle", [](Harness&, const fs::path&) { return std::function<void()>([] {}); }},
      {"webhook never answers",
       [](Harness& h, const fs::path&) {
         // Shared with the release, since the listening socket has to outlive this function and
         // stay open through the timing.
         auto peer = std::make_shared<SilentPeer>();
         const json channel =
             h.call("create_notification_channel",
                    {{"name", "Lab"},
                     {"channelType", "webhook"},
                     {"configJson", json({{"url", fmt::format("http://127.0.0.1:{}/hook", peer->port)}}).dump()}});
         if (!channel.contains("ok")) die("create_notification_channel failed: " + channel.dump());
         // send hands back a number without waiting for the answer, which leaves the harness free
         // for the timed calls; the release collects the reply by that number.
         const long slow = h.send("test_notification_channel", {{"id", channel["ok"]["id"]}, {"message", nullptr}}, false);
         wait_until([&] { return peer->has_caller(); }, "webhook");
         return std::function<void()>([&h, peer, slow] {
           // Closed before the reply is asked for: the test is waiting on this peer, and dropping
           // the queued connection is what lets it finish.
           peer->close();
           (void)h.reply(slow);
         });
       }},
      {"LUT import of a FIFO",
       [](Harness& h, const fs::path& dir) {
         const fs::path fifo = dir / "grade.cube";
         if (::mkfifo(fifo.c_str(), 0600) != 0) die("mkfifo failed");
         const long slow = h.send("import_user_lut", {{"path", fifo.string()}}, false);
         auto writer = std::make_shared<int>(-1);
         // Its write end opens once the import reads it; held open, the import waits for data.
         // (An import that refuses the FIFO at once answers instead: nothing then waits.)
         wait_until(
             [&] {
               *writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
               // Opening the write end without blocking fails while no reader has the FIFO open,
               // so a descriptor here shows that the import has opened it.
               return *writer >= 0 || h.has_reply(slow);
             },
             "LUT import");
         return std::function<void()>([&h, writer, slow] {
           // Still -1 if the import answered without a write end being opened. Otherwise the
           // reader gets one line and then end of file, which ends its wait before the reply is
           // collected.
           if (*writer >= 0) {
             (void)!::write(*writer, "x\n", 2);
             ::close(*writer);
           }
           (void)h.reply(slow);
         });
       }},
      {"hand-off action running",
       [](Harness& h, const fs::path& dir) {
         const long slow = h.send("execute_integration_action",
                                  {{"connectorKey", "archive.lto"},
                                   {"action", "lto_archive"},
                                   {"payloadJson", json({{"connector_id", "lto-1"},
                                                         {"source_paths", {(dir / "src.mov").string()}},
                                                         {"archive_label", "DAY12"}})
                                                       .dump()}},
                                  false);
         // The script's first command makes this file, so it exists once the program is running.
         wait_until([&] { return fs::exists(dir / "handoff.started"); }, "hand-off");
         return std::function<void()>([&h, dir, slow] {
           // Making this file ends the script's loop at its next look, about 0.05 s later at most;
           // only then can the action answer.
           std::FILE* f = std::fopen((dir / "handoff.release").c_str(), "w");
           if (f) std::fclose(f);
           (void)h.reply(slow);
         });
       }},
      {"Op-Atom job on a FIFO",
       [](Harness& h, const fs::path& dir) {
         const fs::path fifo = dir / "A002C001.mov";
         if (::mkfifo(fifo.c_str(), 0600) != 0) die("mkfifo failed");
         const json payload = {{"profile", "opatom"},
                               {"output_dir", (dir / "export").string()},
                               {"assets", {{{"clip_name", "A002C001"}, {"source_path", fifo.string()}}}}};
         const json job = h.call("submit_job", {{"jobType", "editorial_export"}, {"payloadJson", payload.dump()},
                                                {"priority", 0}});
         if (!job.contains("ok")) die("submit_job failed: " + job.dump());
         auto writer = std::make_shared<int>(-1);
         // A program of the export reads the FIFO; held open, the write end gives it nothing.
         wait_until(
             [&] {
               *writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
               // There is no pending reply to look for as in the LUT case, so a job that never
               // opens the FIFO runs into the 60 s limit.
               return *writer >= 0;
             },
             "Op-Atom job");
         const std::string id = job["ok"]["id"];
         // Cancelled while the write end is still open; closing first would give the reader end of
         // file and let the job move on by itself.
         return std::function<void()>([&h, writer, id] {
           (void)h.call("cancel_job", {{"jobId", id}});
           ::close(*writer);
         });
       }},
      {"busy workflow run",
       [](Harness& h, const fs::path& dir) {
         // 600 s at 25 fps is 15,000 frames, cheap to make at 64x36, but the proxy step scales
         // each by 30 to 1920x1080 and encodes H.264, which keeps the job busy for longer.
         const fs::path clip = dir / "long.mov";
         auto made = platform::run_process("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                                      "testsrc2=size=64x36:rate=25", "-t", "600", "-c:v",
                                                      "mpeg2video", clip.string()});
         if (!made || made->exit_code != 0) die("ffmpeg could not make the clip");
         const json workflow = h.call("create_workflow", {{"name", "Dailies"}, {"description", nullptr}});
         if (!workflow.contains("ok")) die("create_workflow failed: " + workflow.dump());
         const json step = {{"source_file", clip.string()},
                            {"dest_dir", (dir / "Proxies").string()},
                            {"config",
                             {{"codec", "h264"}, {"width", 1920}, {"height", -2}, {"crf", 18}, {"container", "mp4"},
                              {"gpu_encode", "SoftwareOnly"}}}};
         (void)h.call("add_workflow_step", {{"workflowId", workflow["ok"]["id"]}, {"stepType", "proxy"},
                                            {"name", "Proxy"}, {"configJson", step.dump()}, {"sortOrder", nullptr}});
         const json run = h.call("start_workflow", {{"workflowId", workflow["ok"]["id"]}, {"triggerContext", nullptr}});
         if (!run.contains("ok")) die("start_workflow failed: " + run.dump());
         const std::string execution = run["ok"]["id"];
         // Busy once its proxy job runs.
         wait_until(
             [&] {
               // The data directory is new for each case, so a running job can only come from this
               // workflow. A missing count reads as 0 and the wait goes on.
               const json stats = h.call("get_job_queue_stats");
               return stats.contains("ok") && stats["ok"].value("running", 0) > 0;
             },
             "workflow run");
         return std::function<void()>(
             [&h, execution] { (void)h.call("cancel_workflow_execution", {{"executionId", execution}}); });
       }},
  };

  std::printf("holvex-bench-responsiveness: %u processors, %d get_cards calls per case\n",
              std::thread::hardware_concurrency(), calls);
  std::printf("%-26s %10s %10s %16s\n", "case", "p50 ms", "p99 ms", "p99 - idle ms");
  double idle_p99 = 0;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = root / std::to_string(n++);
    const fs::path data = dir / "data";
    fs::create_directories(data);
    // The hand-off program and its deployed connector, in every station alike.
    const fs::path program = dir / "handoff";
    {
      std::FILE* f = std::fopen(program.c_str(), "w");
      if (!f) die("cannot write the hand-off stand-in");
      // The script marks its start, looks every 0.05 s for the release file, then writes a line to
      // standard error and exits with 3. How long the action lasts is thus set by the release and
      // not by a fixed delay.
      std::fprintf(f, "#!/bin/sh\ntouch '%s'\nwhile [ ! -e '%s' ]; do sleep 0.05; done\necho offline >&2\nexit 3\n",
                   (dir / "handoff.started").c_str(), (dir / "handoff.release").c_str());
      std::fclose(f);
      ::chmod(program.c_str(), 0755);
      std::FILE* src = std::fopen((dir / "src.mov").c_str(), "w");
      if (src) std::fclose(src);
      // Opened in this inner block so that the handle is let go before the harness starts on the
      // same data directory, with the connector row already stored.
      auto db = db::Database::open(data / "holvex.db");
      if (!db) die("cannot open the database: " + db.error().message());
      const json connectors = json::array({{{"id", "lto-1"},
                                            {"connector_key", "archive.lto"},
                                            {"config",
                                             {{"handoff_command", program.string()},
                                              {"archive_root", (dir / "tape").string()}}}}});
      if (!(*db)->execute("INSERT INTO enterprise_runtime_state (key, value_json, updated_at) "
                          "VALUES ('deployment:integration_connectors', ?1, 'then')",
                          {connectors.dump()}))
        die("cannot deploy the connector");
    }
    Harness h(data);
    (void)h.call("get_cards");  // started and warm
    auto release = c.start(h, dir);
    const Figures f = time_get_cards(h, calls);
    release();
    if (n == 1) idle_p99 = f.p99_ms;
    std::printf("%-26s %10.3f %10.3f %16.3f\n", c.name, f.p50_ms, f.p99_ms, f.p99_ms - idle_p99);
  }
  // The error_code form keeps a failed cleanup from throwing after the figures are printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
