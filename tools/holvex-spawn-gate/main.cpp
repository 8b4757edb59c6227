// Stands between Holvex and each child program. Holvex starts it in the child's own process
// group; it waits until Holvex has recorded that group, then becomes the program (same
// arguments, environment, folder and descriptors). When Holvex dies before the record (end of
// file on the gate, no byte), it exits without running anything, so no program runs that the
// next start cannot end.
//
// Only Holvex's spawner runs it:
//   holvex-spawn-gate GATE_FD PARENT_PID exact|path=DIRS PROGRAM ARGV0 [ARGS...]
// On a failed exec the errno goes back through the gate (closed on exec otherwise).
//
// Plain libc only, nothing buffered or allocated: it runs for a moment in every child.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

namespace {

constexpr int kNotReleased = 125;
constexpr int kExecFailed = 127;

bool parse_number(const char* s, long& out) {
  if (!s || !*s) return false;
  long v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9' || v > (LONG_MAX - 9) / 10) return false;
    v = v * 10 + (*s - '0');
  }
  out = v;
  return true;
}

// Errors after which a PATH lookup tries the next folder (as a spawn's own lookup does).
bool try_next(int e) {
  return e == ENOENT || e == ENOTDIR || e == ESTALE || e == ENODEV || e == ETIMEDOUT || e == EACCES;
}

[[noreturn]] void exec_failed(int gate, int err) {
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof err;
  while (left > 0) {
    const ssize_t n = ::send(gate, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(kExecFailed);
}

}  // namespace

int main(int argc, char** argv) {
  long fd = -1, parent = 0;
  if (argc < 6 || !parse_number(argv[1], fd) || fd < 3 || fd > INT_MAX || !parse_number(argv[2], parent) || parent <= 1)
    return kNotReleased;
  const int gate = static_cast<int>(fd);
  // Closed by the exec: the program gets no descriptor the spawn did not give it.
  if (::fcntl(gate, F_SETFD, FD_CLOEXEC) != 0) return kNotReleased;
  // Nor one Holvex had open without close-on-exec at the spawn: a program holding a file
  // Holvex was writing makes its exec fail ("Text file busy"), one on a card keeps the card
  // busy at its eject, a socket stays bound after Holvex ends.
  if (gate > 3 && ::close_range(3, static_cast<unsigned>(gate) - 1, 0) != 0) return kNotReleased;
  if (::close_range(static_cast<unsigned>(gate) + 1, ~0U, 0) != 0) return kNotReleased;
  // Killed with the thread that started it. That thread waits for this process (and the
  // program it becomes) to end before it returns, so this fires only when Holvex dies.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != static_cast<pid_t>(parent)) return kNotReleased;

  char go = 0;
  ssize_t n = 0;
  do n = ::read(gate, &go, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(kNotReleased);

  const char* mode = argv[3];
  const char* program = argv[4];
  char** child_argv = argv + 5;
  if (::strcmp(mode, "exact") == 0) {
    ::execve(program, child_argv, environ);
    exec_failed(gate, errno);
  }
  if (::strncmp(mode, "path=", 5) != 0) exec_failed(gate, EINVAL);
  const size_t program_len = ::strlen(program);
  int err = ENOENT;
  bool denied = false;
  char candidate[PATH_MAX];
  for (const char* dir = mode + 5;;) {
    const char* colon = ::strchr(dir, ':');
    const size_t len = colon ? static_cast<size_t>(colon - dir) : ::strlen(dir);
    // An empty entry is the current folder.
    if (len + 1 + program_len + 1 > sizeof candidate) {
      err = ENAMETOOLONG;
    } else {
      size_t at = 0;
      if (len > 0) {
        ::memcpy(candidate, dir, len);
        candidate[len] = '/';
        at = len + 1;
      }
      ::memcpy(candidate + at, program, program_len + 1);
      ::execve(candidate, child_argv, environ);
      err = errno;
      if (err == EACCES) denied = true;
      else if (!try_next(err)) break;
    }
    if (!colon) break;
    dir = colon + 1;
  }
  if (denied && try_next(err)) err = EACCES;
  exec_failed(gate, err);
}
