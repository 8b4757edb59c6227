/*
 * Runs the harness as a child over three pipes and matches its JSON lines to the callers waiting
 * for them. write_request numbers each request; read_line cuts standard output into lines, taking
 * in standard error as it waits, and the callers sort those lines into replies, early replies kept
 * by id, and events kept for wait_event. No thread reads in the background, so the pipes empty
 * only while a method here is reading. exit_code_ stays -1 until the child is reaped, and then
 * keeps later calls from signalling or waiting for a pid that is gone.
 */
#include "support/harness_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"

namespace holvex::test {

namespace {
// A write to a harness that has ended fails with EPIPE and says how it ended, rather than
// killing the test with SIGPIPE and no word of what happened.
[[maybe_unused]] const bool kPipesFail = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();
}  // namespace

HarnessProcess::HarnessProcess(const std::filesystem::path& data_dir, std::map<std::string, std::string> env,
                               std::vector<std::string> wrapper) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Without O_CLOEXEC the child would keep a copy of the write end of its own input and never see
  // it close. The copies dup2 makes on 0, 1 and 2 don't carry the flag, so they survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> args = wrapper;
  args.push_back(harness_binary().string());
  // Set last, so data_dir wins over an entry of the same name in `env`.
  env["HOLVEX_DATA_DIR"] = data_dir.string();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when the exec failed. _exit skips the exit handlers and stream buffers copied
    // from the test by fork; 127 is the shell's code for a command not found.
    _exit(127);
  }
  // The parent must drop the child's ends: with a write end still open here, reading the output
  // would never come to its end after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // Lets drain_stderr read until nothing is left instead of blocking. Standard output stays
  // blocking, as it is read only after poll reports it.
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

HarnessProcess::~HarnessProcess() {
  if (pid_ > 0 && exit_code_ < 0) kill_hard();
  for (int fd : {in_fd_, out_fd_, err_fd_})
    if (fd >= 0) close(fd);
}

void HarnessProcess::drain_stderr() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(err_fd_, buf, sizeof buf);
    if (n <= 0) break;
    stderr_text_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> HarnessProcess::read_line(std::chrono::steady_clock::time_point deadline) {
  // The buffer is looked at before the clock, so a line already received is returned even past the
  // deadline. From "a\nb\nc" the calls give "a", then "b", while "c" stays until its newline
  // comes.
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return line;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
    // Less than a millisecond left rounds down to 0, which would make poll spin; it waits at least
    // 1 ms.
    int r = poll(fds, 2, std::max(ms, 1));
    if (r < 0 && errno == EINTR) continue;
    if (fds[1].revents & POLLIN) drain_stderr();
    // A hang-up with nothing left to read gives 0 below, so an empty result means either that the
    // time is up or that the output has ended.
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[65536];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }
}

void HarnessProcess::write_line(const std::string& line) {
  if (::write(in_fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) return;
  const int err = errno;
  std::string how = "still running";
  if (pid_ > 0 && exit_code_ < 0) {
    int status = 0;
    // An input closed by its end: the exit comes at once.
    for (int i = 0; i < 50 && exit_code_ < 0; ++i) {
      // Up to 50 looks 100 ms apart, about 5 s in all. A death by signal is recorded as 128 plus
      // its number, so SIGKILL (9) gives 137.
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (exit_code_ >= 0) how = "it ended with " + std::to_string(exit_code_);
  drain_stderr();
  const std::string tail = stderr_text_.size() > 4000 ? stderr_text_.substr(stderr_text_.size() - 4000) : stderr_text_;
  throw std::runtime_error("harness stdin closed (" + std::string(std::strerror(err)) + "; " + how +
                           "); the end of its standard error:\n" + tail);
}

long HarnessProcess::write_request(nlohmann::json req) {
  const long id = next_id_++;
  // Replaces any id the caller put in; the numbers only rise, so no two requests of this object
  // share one.
  req["id"] = id;
  write_line(req.dump() + "\n");
  return id;
}

long HarnessProcess::send(const std::string& cmd, const nlohmann::json& args) {
  return write_request({{"cmd", cmd}, {"args", args}, {"no_wait", true}});
}

nlohmann::json HarnessProcess::reply_to(long id, std::chrono::milliseconds timeout) {
  // The reply may have come while another was awaited. Its raw line is put back into last_line_
  // too, since call_text reads the text from there.
  if (auto it = early_replies_.find(id); it != early_replies_.end()) {
    auto j = std::move(it->second.first);
    last_line_ = std::move(it->second.second);
    early_replies_.erase(it);
    return j;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto l = read_line(deadline);
    if (!l) throw std::runtime_error("no reply from the harness for request " + std::to_string(id));
    auto j = nlohmann::json::parse(*l, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("event")) {
      events_.push_back(j);
      event_taken_.push_back(false);
      continue;
    }
    if (!j.contains("id") || !j["id"].is_number_integer()) continue;
    const long got = j["id"].get<long>();
    if (got == id) {
      last_line_ = *l;
      return j;
    }
    // While 3 is awaited, a reply to 2 is stored here, and a later reply_to(2) returns it without
    // reading the pipe.
    early_replies_[got] = {std::move(j), *l};
  }
}

nlohmann::json HarnessProcess::request(nlohmann::json req, std::chrono::milliseconds timeout) {
  // Taken before `req` is moved away, so the error can show the whole request rather than its id.
  const std::string text = req.dump();
  const long id = write_request(std::move(req));
  try {
    return reply_to(id, timeout);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("no reply from the harness for " + text);
  }
}

nlohmann::json HarnessProcess::request_line(const std::string& text, std::chrono::milliseconds timeout) {
  write_line(text + "\n");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto l = read_line(deadline);
    if (!l) throw std::runtime_error("no reply from the harness for a line of " + std::to_string(text.size()) + " bytes");
    auto j = nlohmann::json::parse(*l, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.contains("event")) {
      events_.push_back(j);
      event_taken_.push_back(false);
      continue;
    }
    if (j.contains("id") && j["id"].is_number_integer()) {
      early_replies_[j["id"].get<long>()] = {std::move(j), *l};
      continue;
    }
    last_line_ = *l;
    return j;
  }
}

bool HarnessProcess::call_until(const std::string& cmd, const nlohmann::json& args,
                                const std::function<bool(const nlohmann::json&)>& done,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each call gets at least 1 s even with 200 ms left, so the wait can outlast `timeout`; `done`
    // is asked at least once. A call left without a reply throws.
    if (done(call(cmd, args, std::max(left, std::chrono::milliseconds(1000))))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json HarnessProcess::call(const std::string& cmd, const nlohmann::json& args,
                                    std::chrono::milliseconds timeout) {
  return request({{"cmd", cmd}, {"args", args}}, timeout);
}

std::string HarnessProcess::call_text(const std::string& cmd, const nlohmann::json& args,
                                      std::chrono::milliseconds timeout) {
  auto j = call(cmd, args, timeout);
  // Cut from the raw line because the parsed object sorts its keys. For {"id":7,"ok":[1,2]} the
  // text after "ok": less the closing brace is [1,2].
  const std::string key = j.contains("ok") ? "\"ok\":" : "\"err\":";
  const auto at = last_line_.find(key);
  if (at == std::string::npos) return {};
  return last_line_.substr(at + key.size(), last_line_.size() - at - key.size() - 1);
}

std::optional<nlohmann::json> HarnessProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  auto take = [&]() -> std::optional<nlohmann::json> {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (!event_taken_[i] && events_[i]["event"] == name) {
        // Marked rather than erased: events() keeps the full history, while two waits for one name
        // get two successive events.
        event_taken_[i] = true;
        return events_[i]["payload"];
      }
    }
    return std::nullopt;
  };
  if (auto e = take()) return e;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto l = read_line(deadline);
    if (!l) return std::nullopt;
    auto j = nlohmann::json::parse(*l, nullptr, false);
    if (j.is_discarded() || !j.contains("event")) continue;
    events_.push_back(j);
    event_taken_.push_back(false);
    if (auto e = take()) return e;
  }
}

int HarnessProcess::finish(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) {
    close(in_fd_);
    // Keeps a second call, or the destructor, from closing a descriptor number that may by then
    // belong to something else.
    in_fd_ = -1;
  }
  return wait_exit(timeout);
}

bool HarnessProcess::quit_within(std::chrono::milliseconds timeout) {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string stat_file = "/proc/" + std::to_string(pid_) + "/stat";
  for (;;) {
    // Empties the pipes on each round, as a harness blocked on a full one could not exit.
    pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (exit_code_ >= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    // "pid (comm) Z ...": the leader has exited.
    const std::string stat = read_file(stat_file);
    // The last parenthesis is the one that counts, as the command name may contain some itself.
    // State Z means exited but not reaped; exit_code_ stays -1 then, so wait_exit can still
    // collect the code.
    const auto close_paren = stat.rfind(')');
    if (close_paren != std::string::npos && stat.compare(close_paren, 4, ") Z ") == 0) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

int HarnessProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_ >= 0) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // What it wrote just before it exited; the end of its output comes at once.
      pump(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // This call answers -1, but kill_hard records 137, which a later wait_exit returns.
      kill_hard();
      return -1;
    }
  }
}

void HarnessProcess::pump(std::chrono::steady_clock::time_point deadline) {
  while (auto l = read_line(deadline)) {
    auto j = nlohmann::json::parse(*l, nullptr, false);
    if (!j.is_discarded() && j.contains("event")) {
      events_.push_back(j);
      event_taken_.push_back(false);
    }
  }
  // read_line gives up as soon as standard output ends, so what is left on standard error is
  // collected here.
  drain_stderr();
}

bool HarnessProcess::stop_when(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || exit_code_ >= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    // WUNTRACED reports the stop once every thread of the harness has stopped.
    if (waitpid(pid_, &status, WUNTRACED) != pid_) return false;
    // The harness ended before the stop took hold; waitpid has reaped it, so its code must be kept
    // now.
    if (!WIFSTOPPED(status)) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drain_stderr();
      return false;
    }
    // Times the look alone: one of 3 ms earns a run of 6 ms below, one of 0.2 ms the least, 1 ms,
    // and one of 8 ms the most, 10 ms.
    const auto looked_from = std::chrono::steady_clock::now();
    if (holds()) return true;
    const auto now = std::chrono::steady_clock::now();
    ::kill(pid_, SIGCONT);
    // Checked only after SIGCONT, so giving up leaves the harness running.
    if (now >= deadline) return false;
    // Runs twice as long as the look took, so a slow look (a sanitizer build) slows the
    // harness by a third at most; and 10 ms at most, so a state that lasts longer is seen.
    pump(now + std::clamp<std::chrono::steady_clock::duration>(2 * (now - looked_from), std::chrono::milliseconds(1),
                                                               std::chrono::milliseconds(10)));
  }
}

void HarnessProcess::kill_hard() {
  if (pid_ <= 0 || exit_code_ >= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Blocks until the child is gone. SIGKILL also ends a stopped process, so this works straight
  // after stop_when.
  waitpid(pid_, &status, 0);
  drain_stderr();
  exit_code_ = 128 + SIGKILL;
}

}  // namespace holvex::test
