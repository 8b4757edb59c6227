#include "platform/stop_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace holvex::platform {

namespace {

int g_write_end = -1;

// Async-signal-safe: one write of one byte, errno kept for the code it interrupted.
void on_stop_signal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] const ssize_t n = ::write(g_write_end, &b, 1);
  errno = saved;
}

}  // namespace

Result<int> stop_signal_fd() {
  static std::mutex mu;
  static int read_end = -1;
  std::lock_guard lock(mu);
  if (read_end >= 0) return read_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    return fail(AppError::Io("Could not make the stop signal pipe: {}", std::error_code(errno, std::generic_category()).message()));
  g_write_end = fds[1];
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // A read or wait the signal lands in goes on; the loop learns of it from the pipe.
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGTERM, SIGINT}) {
    if (::sigaction(signo, &sa, nullptr) != 0)
      return fail(AppError::Io("Could not handle signal {}: {}", signo,
                               std::error_code(errno, std::generic_category()).message()));
  }
  read_end = fds[0];
  return read_end;
}

std::optional<int> take_stop_signal(int fd) {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return static_cast<int>(b);
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

}  // namespace holvex::platform
