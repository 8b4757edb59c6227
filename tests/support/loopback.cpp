/*
 * Starts child programs and reads their first line of output, opens loopback listeners, and runs
 * code in a network namespace of its own. ServerProcess rests on start_reading_first_line and
 * stop_child_process: the first line gives the port, and later queries look the child up by PID
 * under /proc. Whoever calls start_reading_first_line directly must pass the PID to
 * stop_child_process, which also reaps the child. SilentListener leaves connections in the
 * kernel's backlog until take_arrived or close.
 */
#include "support/loopback.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace holvex::test {

pid_t start_reading_first_line(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               std::chrono::milliseconds timeout, std::string& line, int* keep_stdin) {
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the new program; dup2 clears the flag on its
  // copies. A child that kept the write end of its own stdin would never see it close.
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  int in[2] = {-1, -1};
  if (keep_stdin && pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  std::vector<std::string> args_store = argv;
  std::vector<char*> args;
  for (auto& a : args_store) args.push_back(a.data());
  args.push_back(nullptr);
  // The child's environment is made here: after the fork only async-signal-safe calls are made.
  std::vector<std::string> env_store = env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The name keeps its "=", so a given "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1"
    // alone.
    const auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || std::string_view(given).starts_with(name);
    if (!replaced) env_store.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    if (keep_stdin) dup2(in[0], 0);
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The parent sees a
    // failed exec as an empty line, not as an exception.
    _exit(127);
  }
  // While the parent held this write end, a child that died early would give no end of file, and
  // the wait would last the whole timeout.
  close(out[1]);
  if (keep_stdin) {
    close(in[0]);
    *keep_stdin = in[1];
  }
  line.clear();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // Without a newline the text read so far is kept whole; "8080\nready" becomes "8080".
  line = line.substr(0, line.find('\n'));
  return pid;
}

// A PID of -1 means nothing was started; passed on to kill it would signal every process within
// reach.
void stop_child_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // 100 waits of 50 ms give the child about 5 s to end by itself.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

ServerProcess::ServerProcess(std::vector<std::string> argv, std::chrono::milliseconds ready_timeout) {
  std::string line;
  pid_ = start_reading_first_line(argv, {}, ready_timeout, line);
  try {
    port_ = std::stoi(line);
  } catch (...) {
    port_ = 0;
  }
  // The destructor does not run when a constructor throws, so the child is killed and reaped here.
  // stoi needs leading digits: "8080 ready" gives 8080, an empty line ends as 0.
  if (port_ <= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("server " + argv[0] + " printed no port: '" + line + "'");
  }
}

ServerProcess::~ServerProcess() { stop_child_process(pid_); }

bool ServerProcess::listening() const {
  // The listening socket's inode from the kernel's table, then whether one of our descriptors is it.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port_));
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, loc, rem, st, queues, timer, retr, uid, timeout, ino;
    if (f >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> ino && loc == local &&
        st == "0A")
      inode = ino;
  }
  if (inode.empty()) return false;
  std::error_code ec;
  const std::string want = "socket:[" + inode + "]";
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec).string() == want) return true;
  return false;
}

bool ServerProcess::running() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may itself hold spaces or ")", so the state letter
  // is found from the last one. An ended but unreaped child shows Z; a reaped one has no file,
  // which also gives false.
  const auto close_paren = all.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < all.size() && all[close_paren + 2] != 'Z';
}

SilentListener::SilentListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close();
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  port_ = ntohs(a.sin_port);
}

SilentListener::~SilentListener() { close(); }

std::string SilentListener::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool SilentListener::has_caller() const {
  pollfd p{fd_, POLLIN, 0};
  return fd_ >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void SilentListener::close() {
  if (fd_ >= 0) ::close(fd_);
  // The mark makes a second close harmless, as when the destructor follows a test's own call.
  fd_ = -1;
}

int SilentListener::take_arrived() {
  int n = 0;
  // The socket is non-blocking, so accept4 fails once the backlog is empty, and that ends the
  // count.
  for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
  return n;
}

int closed_loopback_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool run_in_new_net_namespace(const std::function<void()>& body) {
  bool made = false;
  std::exception_ptr error;
  std::thread t([&] {
    // A namespace belongs to the thread that made it (and the processes it starts).
    if (unshare(CLONE_NEWNET) != 0) return;
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read, IFF_UP is added and the result written back, because loopback starts
    // down in a new namespace.
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    if (!up) return;
    made = true;
    // An exception leaving a thread's function would end the process, so it is carried past the
    // join and thrown again in the caller.
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
  });
  t.join();
  if (error) std::rethrow_exception(error);
  return made;
}

}  // namespace holvex::test
