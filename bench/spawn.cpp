// What the spawn gate costs a child program: the median time of run_process of a program that
// does nothing, without and with the child-groups file kept (the record its gate waits for),
// against a plain posix_spawn and wait of the same program, in one run.
//   build/holvex-bench-spawn [TURNS]
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "platform/child_groups.hpp"
#include "platform/process.hpp"
#include "support.hpp"

extern char** environ;

int main(int argc, char** argv) {
  using namespace holvex;
  const int turns = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  char dir_template[] = "/tmp/holvex-bench-spawn-XXXXXX";
  if (!::mkdtemp(dir_template)) bench::die("cannot make a temporary folder");
  const std::filesystem::path dir(dir_template);
  std::vector<double> plain, gated, recorded;
  char* args[] = {const_cast<char*>("/bin/true"), nullptr};
  auto run = [] {
    auto out = platform::run_process("/bin/true", {});
    if (!out || out->exit_code != 0) bench::die("run_process failed");
  };
  for (int i = 0; i < turns; ++i) {
    plain.push_back(bench::timed([&] {
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) bench::die("posix_spawn failed");
      if (::waitpid(pid, nullptr, 0) != pid) bench::die("waitpid failed");
    }));
    gated.push_back(bench::timed(run));
    platform::record_child_groups_in(dir / "child-groups.txt");
    recorded.push_back(bench::timed(run));
    platform::record_child_groups_in({});
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const double p = bench::median(plain), g = bench::median(gated), r = bench::median(recorded);
  std::printf("cores %u, turns %d\n"
              "plain posix_spawn+wait         median %.3f ms\n"
              "run_process, no file           median %.3f ms  (ratio %.2f)\n"
              "run_process, child-groups file median %.3f ms  (ratio %.2f)\n",
              bench::usable_cores(), turns, p * 1e3, g * 1e3, g / p, r * 1e3, r / p);
  return 0;
}
