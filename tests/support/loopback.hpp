#pragma once
// Real servers for network tests: a child program that prints its port on its first line of
// output, stopped by its PID; and a thread of its own network namespace, where the
// well-known ports on 127.0.0.1 belong to the test.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace holvex::test {

// Starts `argv` (argv[0] with a "/" as given, else from PATH) with `env` added to this
// process's environment, and reads its first line of output (without the newline; empty when
// none came in time). With `keep_stdin` the child's standard input is a pipe whose write end
// is answered in `*keep_stdin` (closing it tells the child to end); else it is inherited.
// Throws when the program cannot be started.
pid_t start_reading_first_line(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                               std::chrono::milliseconds timeout, std::string& line, int* keep_stdin = nullptr);
// Ends a child started so: SIGTERM, then SIGKILL after a grace period, and reaps it.
void stop_child_process(pid_t pid);

class ServerProcess {
public:
  // Starts `argv` (argv[0] with a "/" as given, else from PATH) and waits for the port line.
  // Throws when the program does not start or prints no port in time.
  explicit ServerProcess(std::vector<std::string> argv,
                         std::chrono::milliseconds ready_timeout = std::chrono::seconds(20));
  ~ServerProcess();  // SIGTERM, then SIGKILL after a grace period
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // True once this process (not another one that took the port first) listens on port().
  bool listening() const;
  // False once the process has ended (a server that could not bind its port exits).
  bool running() const;

private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A socket listening on 127.0.0.1 that never accepts nor speaks: the kernel completes each
// connection into its backlog, where it waits. A peer that never answers, or a proxy that
// must see nothing.
class SilentListener {
public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // Takes every connection that has arrived so far and answers how many there were.
  int take_arrived();
  // True once a peer has connected and waits for an answer (nothing is taken).
  bool has_caller() const;
  // Stops listening: every connection still waiting is reset.
  void close();

private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closed_loopback_port();


// Runs `body` on a new thread inside a fresh network namespace whose loopback is up; child
// processes started from `body` live there too. False (and `body` not run) when namespaces
// cannot be made here (not root).
bool run_in_new_net_namespace(const std::function<void()>& body);

}  // namespace holvex::test
