#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "platform/child_groups.hpp"

extern char** environ;

namespace holvex::platform {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r.fd = p[0];
  w.fd = p[1];
  return true;
}

// The time limit and the stop flag of one child. The leader is reaped only after the
// last signal, so its group id cannot have been reused when it is signalled.
class Watch {
public:
  using Clock = std::chrono::steady_clock;

  Watch(pid_t pid, const ProcessOptions& o, ProcessOutput& out)
      : pid_(pid),
        out_(out),
        limited_(o.time_limit.count() > 0),
        deadline_(Clock::now() + o.time_limit),
        stop_(o.stop),
        grace_(o.stop_grace) {}

  // Sends what is due now; answers how long to wait before the next look (-1: no limit).
  int tick() {
    if (killed_) return 0;
    const auto now = Clock::now();
    if (limited_ && now >= deadline_) {
      out_.timed_out = true;
      kill_group();
      return 0;
    }
    if (stop_ && !out_.stopped && stop_->load()) {
      out_.stopped = true;
      ::kill(-pid_, SIGTERM);
      kill_at_ = now + grace_;
    }
    if (out_.stopped && now >= kill_at_) {
      kill_group();
      return 0;
    }
    auto next = Clock::duration::max();
    if (limited_) next = std::min(next, deadline_ - now);
    if (out_.stopped) next = std::min<Clock::duration>(next, kill_at_ - now);
    else if (stop_) next = std::min<Clock::duration>(next, std::chrono::milliseconds(50));
    if (next == Clock::duration::max()) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, 1 << 30));
  }
  bool killed() const { return killed_; }
  // Whether anything can end the child early.
  bool watching() const { return limited_ || stop_; }

private:
  void kill_group() {
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

  pid_t pid_;
  ProcessOutput& out_;
  bool limited_;
  Clock::time_point deadline_;
  const std::atomic<bool>* stop_;
  std::chrono::milliseconds grace_;
  Clock::time_point kill_at_{};
  bool killed_ = false;
};

// What is kept of one stream: its first and last kOutputKeptBytes, and the wanted lines of
// what lies between, which passes through here in order and is otherwise only counted.
class Capture {
public:
  explicit Capture(const std::function<bool(std::string_view)>* keep) : keep_(keep && *keep ? keep : nullptr) {}

  void add(const char* data, std::size_t n) {
    if (head_.size() < kOutputKeptBytes) {
      const std::size_t take = std::min(n, kOutputKeptBytes - head_.size());
      head_.append(data, take);
      data += take;
      n -= take;
      // The head's last line may go on between: it is a line of its own there.
      if (head_.size() == kOutputKeptBytes && keep_) {
        const auto nl = head_.rfind('\n');
        line_ = head_.substr(nl == std::string::npos ? 0 : nl + 1);
      }
    }
    if (n == 0) return;
    tail_.append(data, n);
    if (tail_.size() >= 2 * kOutputKeptBytes) {
      const std::size_t drop = tail_.size() - kOutputKeptBytes;
      between(std::string_view(tail_).substr(0, drop));
      tail_.erase(0, drop);
    }
  }

  // The text kept, and the count of the bytes left out.
  std::string finish(std::uint64_t& left_out) {
    if (tail_.size() > kOutputKeptBytes) {
      const std::size_t drop = tail_.size() - kOutputKeptBytes;
      between(std::string_view(tail_).substr(0, drop));
      tail_.erase(0, drop);
    }
    left_out = left_out_;
    if (left_out_ == 0) return head_ + tail_;
    // The tail starts at a line's start when it holds one.
    if (last_between_ != '\n') {
      const auto nl = tail_.find('\n');
      if (nl != std::string::npos && nl + 1 < tail_.size()) {
        between(std::string_view(tail_).substr(0, nl + 1));
        tail_.erase(0, nl + 1);
        left_out = left_out_;
      }
    }
    std::string out = std::move(head_);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += fmt::format("[\u2026 {} bytes left out \u2026]\n", left_out);
    out += kept_;
    out += tail_;
    return out;
  }

private:
  void between(std::string_view bytes) {
    if (bytes.empty()) return;
    left_out_ += bytes.size();
    last_between_ = bytes.back();
    if (!keep_) return;
    while (!bytes.empty()) {
      const auto nl = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, nl);
      if (line_.size() + piece.size() <= kLineBytes) line_.append(piece);
      else line_long_ = true;
      if (nl == std::string_view::npos) return;
      if (!line_long_ && kept_.size() + line_.size() + 1 <= kOutputKeptLineBytes && (*keep_)(line_)) {
        kept_ += line_;
        kept_ += '\n';
      }
      line_.clear();
      line_long_ = false;
      bytes.remove_prefix(nl + 1);
    }
  }

  // A longer line between is not looked at.
  static constexpr std::size_t kLineBytes = 4096;
  const std::function<bool(std::string_view)>* keep_;
  std::string head_, tail_, kept_, line_;
  bool line_long_ = false;
  std::uint64_t left_out_ = 0;
  char last_between_ = '\n';
};

// The program's environment with `extra` applied on top. A name holding "=" or a NUL, or a
// value holding a NUL, cannot be passed and is refused.
Result<std::vector<std::string>> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      return fail(AppError::Io("invalid environment variable name or value"));
  }
  auto overridden = [&](std::string_view entry) {
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    for (const auto& e : extra)
      if (e.first == name) return true;
    return false;
  };
  for (char** p = environ; p && *p; ++p)
    if (!overridden(*p)) out.emplace_back(*p);
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j) later = later || extra[j].first == extra[i].first;
    if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
  }
  return out;
}

// Waits for the leader to end without reaping it, forgets its group, then reaps it: until
// then its id cannot be taken by another process, so the exit's clean-up never signals a
// stranger. Answers the pid, 0 when `flags` has WNOHANG and it still runs, -1 on an error.
// With `end_group`, what the leader left in its group is killed before it is reaped.
pid_t reap(pid_t pid, int& status, int flags, bool end_group) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags) != 0) return -1;
  if (info.si_pid != pid) return 0;
  if (end_group) {
    ::kill(-pid, SIGKILL);
    // A killed process takes a moment to go; the caller is told the child ended only after.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (group_has_live_members(pid) && std::chrono::steady_clock::now() < until) ::usleep(2000);
  }
  forget_child(pid);
  return ::waitpid(pid, &status, 0);
}

// How long a killed child is waited for before a thread of its own is left to reap it.
constexpr std::chrono::milliseconds kKilledChildWait{3000};

// Once the leader has exited, its pipes are read until they are quiet this long, and for at
// most kDrainAfterExit: what it started and left running may hold them open without end.
constexpr std::chrono::milliseconds kQuietAfterExit{200};
constexpr std::chrono::milliseconds kDrainAfterExit{2000};

thread_local const std::atomic<bool>* current_stop_flag = nullptr;

constexpr const char* kSpawnGateName = "holvex-spawn-gate";

}  // namespace

ProcessStopScope::ProcessStopScope(const std::atomic<bool>* flag) : previous_(current_stop_flag) {
  current_stop_flag = flag;
}
ProcessStopScope::~ProcessStopScope() { current_stop_flag = previous_; }
const std::atomic<bool>* thread_stop_flag() { return current_stop_flag; }
Result<std::uint64_t> raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return fail(AppError::Io("Cannot read the open file limit: {}", std::strerror(errno)));
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
      return fail(AppError::Io("Cannot raise the open file limit: {}", std::strerror(errno)));
    lim = raised;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

Result<ProcessOutput> run_process(const fs::path& program, const std::vector<std::string>& args,
                                  const ProcessOptions& options) {
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (!options.env.empty()) {
    HOLVEX_TRY(env_store, child_environment(options.env));
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** child_env = options.env.empty() ? environ : envp.data();

  // Every child starts as the gate, which runs its program only once it is recorded: a kill
  // of this process in between leaves no program running that the next start cannot end.
  const fs::path gate = spawn_gate_program();
  if (gate.empty() || !base::is_file(gate))
    return fail(AppError::Io("Cannot start {}: the program that starts child programs is missing ({})",
                             program.filename().string(), gate.empty() ? kSpawnGateName : gate.string()));

  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
    return fail(AppError::Io(errno_text(errno)));
  // The gate: one byte from here lets the child run its program, end of file without it (this
  // process died) ends it; back from it comes the exec's errno when that fails, or end of file
  // once the program runs (the child's end is closed on exec).
  Fd gate_here, gate_child;
  {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(AppError::Io(errno_text(errno)));
    gate_here.fd = sv[0];
    gate_child.fd = sv[1];
    // The child's standard descriptors are placed over 0..2: its end must lie above them.
    if (gate_child.fd <= STDERR_FILENO) {
      Fd low(gate_child.fd);
      gate_child.fd = ::fcntl(low.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (gate_child.fd < 0) return fail(AppError::Io(errno_text(errno)));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, STDERR_FILENO);
  // A dup2 onto itself keeps it open across this exec only: the gate closes it on its own.
  posix_spawn_file_actions_adddup2(&actions, gate_child.fd, gate_child.fd);

  // Own process group, so a time-out also ends whatever the child started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The gate's arguments, then the program's own: a bare name is looked up on this process's
  // PATH, as a spawn of it would.
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 6);
  argv_store.push_back(gate.string());
  argv_store.push_back(std::to_string(gate_child.fd));
  argv_store.push_back(std::to_string(::getpid()));
  if (program.native().find('/') != std::string::npos) {
    argv_store.push_back("exact");
  } else {
    const char* path = std::getenv("PATH");
    argv_store.push_back(std::string("path=") + (path ? path : "/bin:/usr/bin"));
  }
  argv_store.push_back(program.string());
  argv_store.push_back(program.string());
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto made = spawn_registered_child(
      [&]() -> Result<pid_t> {
        pid_t child = -1;
        const int rc = ::posix_spawn(&child, gate.c_str(), &actions, &attr, argv.data(), child_env);
        if (rc != 0) return fail(AppError::Io(errno_text(rc)));
        return child;
      },
      [&] {
        const char go = 1;
        while (::send(gate_here.fd, &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
        }
      });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (!made) return fail(made.error());
  const pid_t pid = *made;
  gate_child.reset();
  out_w.reset();
  err_w.reset();
  // The exec closes the gate; a failed one sends its errno first.
  int exec_errno = 0;
  std::size_t got_status = 0;
  while (got_status < sizeof exec_errno) {
    const ssize_t n = ::read(gate_here.fd, reinterpret_cast<char*>(&exec_errno) + got_status, sizeof exec_errno - got_status);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got_status += static_cast<std::size_t>(n);
  }
  gate_here.reset();
  if (got_status == sizeof exec_errno) {
    int ignored = 0;
    while (reap(pid, ignored, 0, false) < 0 && errno == EINTR) {
    }
    forget_child(pid);
    return fail(AppError::Io(errno_text(exec_errno)));
  }
  note_child_program(pid);
  // Forgotten once the leader is reaped, on every way out below.
  struct Forget {
    pid_t pid;
    ~Forget() { forget_child(pid); }
  } forget{pid};

  ProcessOutput result;
  ProcessOptions watched = options;
  if (!watched.stop) watched.stop = thread_stop_flag();
  Watch watch(pid, watched, result);
  Fd* fds[2] = {&out_r, &err_r};
  Capture captures[2] = {Capture(nullptr), Capture(&options.keep_stderr_line)};
  char buf[65536];
  // The leader's end is watched beside the pipes: something it left running in the
  // background (a daemon, a "cmd &") may hold them open for hours after it exited.
  Fd leader(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool leader_ended = false;
  std::chrono::steady_clock::time_point drain_until{};
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    int wait_ms = watch.tick();
    // Killed: whatever still holds the pipes is not waited for.
    if (watch.killed()) break;
    if (!leader_ended) {
      siginfo_t info{};
      leader_ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid;
      if (leader_ended) drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
    }
    if (leader_ended) {
      // What the leader wrote is in the pipes already: read it, then stop at the first quiet
      // moment or at the drain's end, whichever comes first.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(drain_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      const int cap = static_cast<int>(std::min<long long>(left.count(), kQuietAfterExit.count()));
      wait_ms = wait_ms < 0 ? cap : std::min(wait_ms, cap);
    } else if (leader.fd < 0) {
      // No process descriptor here: look at the leader now and then.
      wait_ms = wait_ms < 0 ? 100 : std::min(wait_ms, 100);
    }
    pollfd pfd[3];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
      if (fds[i]->fd >= 0) {
        pfd[n] = {fds[i]->fd, POLLIN, 0};
        which[n++] = i;
      }
    const int pipes = n;
    if (!leader_ended && leader.fd >= 0) pfd[n++] = {leader.fd, POLLIN, 0};
    const int pr = ::poll(pfd, static_cast<nfds_t>(n), wait_ms);
    if (pr == 0 && leader_ended) break;
    if (pr < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(-pid, SIGKILL);
      int ignored = 0;
      while (reap(pid, ignored, 0, true) < 0 && errno == EINTR) {
      }
      return fail(AppError::Io(errno_text(e)));
    }
    for (int k = 0; k < pipes; ++k) {
      if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      const ssize_t got = ::read(fds[i]->fd, buf, sizeof buf);
      if (got > 0) captures[i].add(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fds[i]->reset();
    }
  }

  result.stdout_text = captures[0].finish(result.stdout_left_out);
  result.stderr_text = captures[1].finish(result.stderr_left_out);

  int status = 0;
  // Both pipes closed, but the child may still run: keep to the limit and the stop flag
  // while it ends.
  while (watch.watching() && !watch.killed()) {
    const pid_t done = reap(pid, status, WNOHANG, result.stopped || result.timed_out);
    if (done == pid) {
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (done < 0 && errno != EINTR) return fail(AppError::Io(errno_text(errno)));
    (void)watch.tick();
    if (!watch.killed()) ::usleep(5000);
  }
  if (watch.killed()) {
    // A killed child ends at once, unless it waits in the kernel (an open or a read on a
    // mount that stopped answering), where even SIGKILL waits for the mount. The caller is
    // not held past the limit for it: a thread of its own reaps it whenever it ends.
    const auto until = std::chrono::steady_clock::now() + kKilledChildWait;
    for (;;) {
      const pid_t done = reap(pid, status, WNOHANG, true);
      if (done == pid) {
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
      }
      if (done < 0 && errno != EINTR) return fail(AppError::Io(errno_text(errno)));
      if (std::chrono::steady_clock::now() >= until) break;
      ::usleep(5000);
    }
    std::thread([pid] {
      int ignored = 0;
      while (reap(pid, ignored, 0, true) < 0 && errno == EINTR) {
      }
    }).detach();
    result.exit_code = -1;
    return result;
  }
  while (reap(pid, status, 0, result.stopped || result.timed_out) < 0) {
    if (errno != EINTR) return fail(AppError::Io(errno_text(errno)));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

fs::path executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

fs::path spawn_gate_program() {
  const auto dir = executable_dir();
  return dir.empty() ? fs::path() : dir / kSpawnGateName;
}

fs::path bundled_program(const char* name) {
  const auto dir = executable_dir();
  if (!dir.empty()) {
    const auto beside = dir / name;
    if (base::is_file(beside)) return beside;
  }
  return name;
}

}  // namespace holvex::platform
