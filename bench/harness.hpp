/*
 * Starts a child program with pipes on its standard input and output, and matches its replies to
 * requests by number. A request goes out as one JSON line from the calling thread, while a reader
 * thread files each reply line under its id in a map guarded by a mutex. Callers sleep on a
 * condition variable until their id appears or the output ends. Closing the input is what lets the
 * child finish, and only then can the reader be joined.
 */
#pragma once
// The headless harness (build/holvex-harness, beside the benchmark) as a child process:
// requests on its standard input, replies read by a thread.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support.hpp"

#include "platform/process.hpp"

namespace holvex::bench {

class Harness {
public:
  // `env`: extra "NAME=value" entries beside HOLVEX_DATA_DIR.
  explicit Harness(const std::filesystem::path& data, std::vector<std::string> env_extra = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the child from holding a spare write end of its own input, which would
    // hide the end of input from it. The dup2 copies on 0 and 1 do not inherit the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) bench::die("pipe failed");
    const std::string program = (platform::executable_dir() / "holvex-harness").string();
    std::vector<std::string> env = std::move(env_extra);
    // Added last, so it wins over an entry of the same name in env_extra: putenv replaces earlier
    // values.
    env.push_back("HOLVEX_DATA_DIR=" + data.string());
    pid_ = ::fork();
    if (pid_ < 0) bench::die("fork failed");
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      for (auto& e : env) ::putenv(e.data());
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Harness() { close_input(); }

  // End of input: the harness runs its exit handling and ends; waits for that.
  void close_input() {
    // The destructor calls this again after an explicit close; the -1 left in in_ makes that a
    // no-op.
    if (in_ < 0) return;
    ::close(std::exchange(in_, -1));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The reader keeps draining output during waitpid, so the child cannot block on a full pipe;
    // out_ must stay open until the reader is done.
    reader_.join();
    ::close(out_);
  }

  long send(const std::string& cmd, const nlohmann::json& args, bool wait_for_reply) {
    const long id = next_id_++;
    nlohmann::json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
    if (!wait_for_reply) req["no_wait"] = true;
    const std::string line = req.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) bench::die("harness input closed");
    return id;
  }
  // The reply line as it came, without parsing it (a benchmark times the harness, not its
  // own JSON reader).
  std::string reply_text(long id, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    // The second lookup matters when the output has closed: a reply filed before that is still
    // returned.
    if (!cv_.wait_for(lock, timeout, [&] { return replies_.contains(id) || closed_; }) || !replies_.contains(id))
      bench::die(fmt::format("no reply from the harness for request {}", id));
    std::string r = std::move(replies_[id]);
    // A reply can be taken once; asking again for the same id waits until the timeout or the
    // close.
    replies_.erase(id);
    return r;
  }
  nlohmann::json reply(long id, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return nlohmann::json::parse(reply_text(id, timeout), nullptr, false);
  }
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) { return reply(send(cmd, args, true)); }
  pid_t pid() const { return pid_; }
  bool has_reply(long id) {
    std::lock_guard lock(mu_);
    return replies_.contains(id);
  }

private:
  void read_lines() {
    std::string buf;
    std::size_t scanned = 0;  // no line feed before this offset of buf
    char block[65536];
    for (;;) {
      const ssize_t n = ::read(out_, block, sizeof block);
      if (n <= 0) break;
      buf.append(block, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // The erase moved unsearched bytes to the front, so the search restarts there.
        scanned = 0;
        // A reply begins {"id":N, (events begin {"event":).
        static constexpr std::string_view kHead = "{\"id\":";
        if (!line.starts_with(kHead)) continue;
        char* end = nullptr;
        const long id = std::strtol(line.c_str() + kHead.size(), &end, 10);
        if (end == line.c_str() + kHead.size()) continue;
        std::lock_guard lock(mu_);
        replies_[id] = std::move(line);
        cv_.notify_all();
      }
      // With 65536 bytes and no line feed yet, the next search starts at 65536 instead of
      // rescanning a long reply.
      scanned = buf.size();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  long next_id_ = 1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long, std::string> replies_;
  bool closed_ = false;
};

}  // namespace holvex::bench
