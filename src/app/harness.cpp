#include "app/harness.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "platform/stop_signals.hpp"
#include "player/transport.hpp"

namespace holvex::app {

namespace {

// Writes whole lines to the output, from any thread.
class LineWriter {
public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const std::string& line) {
    std::lock_guard lock(mu_);
    out_ << line << '\n';
    out_.flush();
  }

private:
  std::mutex mu_;
  std::ostream& out_;
};

// Prints every event and keeps them all, so a later wait can take one that came earlier.
class HarnessSink : public base::EventSink {
public:
  explicit HarnessSink(LineWriter& w) : writer_(w) {}

  void emit(std::string_view name, const std::string& payload_json) override {
    writer_.write(fmt::format("{{\"event\":{},\"payload\":{}}}", to_json_text(json(std::string(name))), payload_json));
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload_json, false});
    cv_.notify_all();
  }

  // The payload of the oldest event of that name not yet handed out, or nothing on time-out.
  std::optional<std::string> wait(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto& e : events_) {
        if (!e.taken && e.name == name) {
          e.taken = true;
          found = e.payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

private:
  struct Kept {
    std::string name;
    std::string payload;
    bool taken;
  };
  LineWriter& writer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Kept> events_;
};

// {"frame":"current","save_to":PATH}: what the frame scheme answers now, the body saved to PATH.
std::string frame_reply(bridge::App& app, const json& req, const std::string& id) {
  if (req["frame"] != "current")
    return fmt::format("{{\"id\":{},\"err\":\"bad request: frame must be \\\"current\\\"\"}}", id);
  const player::FrameResponse r = handle_frame_request(app);
  if (req.contains("save_to")) {
    if (!req["save_to"].is_string()) return fmt::format("{{\"id\":{},\"err\":\"bad request: save_to must be a path\"}}", id);
    const std::string path = req["save_to"].get<std::string>();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
    out.close();
    if (!out) return fmt::format("{{\"id\":{},\"err\":{}}}", id, to_json_text(json("could not write " + path)));
  }
  ojson headers = ojson::array();
  for (const auto& [name, value] : r.headers) headers.push_back(ojson::array({name, value}));
  const ojson ok{{"status", r.status}, {"headers", headers}, {"body_bytes", r.body.size()}};
  return fmt::format("{{\"id\":{},\"ok\":{}}}", id, to_json_text(ok));
}

// SIGTERM or SIGINT runs the same exit handling as the end of input, from a thread of its
// own, so that a request waiting for its reply does not hold the quit up; the process then
// ends with 128 + the signal's number.
class StopSignalWatcher {
public:
  StopSignalWatcher(Application& application, std::atomic<bool>& exiting, int signal_fd)
      : application_(application), exiting_(exiting), signal_fd_(signal_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (signal_fd_ >= 0 && wake_fd_ >= 0) thread_ = std::thread([this] { run(); });
  }
  // Ends the watch (the end of input's exit handling runs instead).
  ~StopSignalWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

private:
  void run() {
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const auto signo = platform::take_stop_signal(signal_fd_);
      if (!signo) continue;
      if (exiting_.exchange(true)) return;
      base::log::logger("holvex_lib")->info("Quitting on signal {}", *signo);
      handle_exit(application_);
      application_.bridge->stop();
      spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
      std::fflush(nullptr);
      std::_Exit(128 + *signo);
    }
  }

  Application& application_;
  std::atomic<bool>& exiting_;
  int signal_fd_;
  int wake_fd_;
  std::thread thread_;
};

std::string id_text(const json& req) {
  if (req.is_object() && req.contains("id")) return to_json_text(req["id"]);
  return "null";
}

}  // namespace

// How long the exit waits for commands still running on the blocking pool.
constexpr std::chrono::seconds kLeftCommandsWait{2};

int run_harness(std::istream& in, std::ostream& out) {
  LineWriter writer(out);
  // Installed first: a signal during start-up is kept and acted on once start-up is done.
  const auto signal_fd = platform::stop_signal_fd();
  if (!signal_fd) base::log::logger("holvex_lib")->warn("{}", signal_fd.error().message());
  apply_test_settings();
  auto caps = detect_runtime_capabilities();
  auto application = build_application(caps, base::AppPaths::from_environment());
  auto sink = std::make_shared<HarnessSink>(writer);
  application->app->events().attach(sink);
  bool started = run_startup_hook(*application, [&writer](const std::string& message) {
    writer.write(fmt::format("{{\"fatal\":{}}}", to_json_text(json(message))));
  });
  if (!started) {
    application->bridge->stop();
    application->runtime->shutdown();
    return 1;
  }

  std::atomic<bool> exiting{false};
  auto watcher = std::make_unique<StopSignalWatcher>(*application, exiting, signal_fd ? *signal_fd : -1);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // The strict reader bounds the nesting: a request is moved, never copied deep.
    auto parsed = base::parse_json_text(line, AppError::Kind::Internal);
    if (!parsed) {
      writer.write(fmt::format("{{\"id\":null,\"err\":{}}}",
                               to_json_text(json("bad request: " + parsed.error().detail()))));
      continue;
    }
    json req = std::move(parsed->value);
    const std::string id = id_text(req);
    if (!req.is_object()) {
      writer.write(fmt::format("{{\"id\":{},\"err\":\"bad request: not an object\"}}", id));
      continue;
    }
    if (req.contains("sleep_ms")) {
      const auto ms = req["sleep_ms"].is_number_unsigned() ? req["sleep_ms"].get<std::uint64_t>() : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      writer.write(fmt::format("{{\"id\":{},\"ok\":null}}", id));
      continue;
    }
    if (req.contains("wait_event")) {
      const auto name = req["wait_event"].is_string() ? req["wait_event"].get<std::string>() : std::string();
      const auto ms = req.value("timeout_ms", std::uint64_t{60000});
      auto payload = sink->wait(name, std::chrono::milliseconds(ms));
      if (payload) writer.write(fmt::format("{{\"id\":{},\"ok\":{}}}", id, *payload));
      else
        writer.write(fmt::format("{{\"id\":{},\"err\":{}}}", id,
                                 to_json_text(json(fmt::format("timed out waiting for event {}", name)))));
      continue;
    }
    if (req.contains("frame")) {
      writer.write(frame_reply(*application->app, req, id));
      continue;
    }
    if (!req.contains("cmd") || !req["cmd"].is_string()) {
      writer.write(fmt::format("{{\"id\":{},\"err\":\"bad request: no cmd\"}}", id));
      continue;
    }
    bridge::PendingCall call;
    call.name = req["cmd"].get<std::string>();
    call.body = req.contains("args") ? std::move(req["args"]) : json::object();
    if (req.contains("no_wait") && req["no_wait"] == true) {
      // Sent now, answered whenever it ends: the next request does not wait for it.
      call.reply = [&writer, id](bridge::Reply r) {
        writer.write(fmt::format("{{\"id\":{},\"{}\":{}}}", id, r.ok ? "ok" : "err", r.json_text));
      };
      application->bridge->invoke(std::move(call));
      continue;
    }
    std::promise<bridge::Reply> done;
    auto fut = done.get_future();
    call.reply = [&done](bridge::Reply r) { done.set_value(std::move(r)); };
    application->bridge->invoke(std::move(call));
    bridge::Reply r = fut.get();
    writer.write(fmt::format("{{\"id\":{},\"{}\":{}}}", id, r.ok ? "ok" : "err", r.json_text));
  }
  watcher.reset();
  if (exiting.exchange(true)) {
    // A signal's exit handling is running; it ends the process.
    for (;;) ::pause();
  }
  handle_exit(*application);
  application->bridge->stop();
  application->app->events().detach(sink);
  // A command still looking at a mount that stopped answering holds a pool thread that no
  // join would get back: the exit does not wait for it beyond a moment.
  if (application->work_left_running || !application->runtime->blocking_idle_within(kLeftCommandsWait)) {
    // Threads still busy would use the services as they are destroyed.
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    out.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  application->runtime->shutdown();
  return 0;
}

}  // namespace holvex::app
