// What the spawn gate costs a child program: the median time of run_process of a program that
// does nothing, with the child-groups file kept (the record its gate waits for), against a
// plain posix_spawn and wait of the same program, in one run.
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
  platform::record_child_groups_in(dir / "child-groups.txt");

  std::vector<double> plain, gated;
  char* args[] = {const_cast<char*>("/bin/true"), nullptr};
  for (int i = 0; i < turns; ++i) {
    plain.push_back(bench::timed([&] {
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) bench::die("posix_spawn failed");
      if (::waitpid(pid, nullptr, 0) != pid) bench::die("waitpid failed");
    }));
    gated.push_back(bench::timed([&] {
      auto out = platform::run_process("/bin/true", {});
      if (!out || out->exit_code != 0) bench::die("run_process failed");
    }));
  }
  platform::record_child_groups_in({});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const double p = bench::median(plain), g = bench::median(gated);
  std::printf("cores %u, turns %d\nplain posix_spawn+wait  median %.3f ms\nrun_process (gated)     median %.3f ms\n"
              "ratio %.2f\n",
              bench::usable_cores(), turns, p * 1e3, g * 1e3, g / p);
  return 0;
}
