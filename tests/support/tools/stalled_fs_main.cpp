// holvex-stalled-fs MOUNT_POINT: mounts the test file system (support/cut_fs) there with every
// look at its space stalled, as a volume whose file system stops answering; prints "mounted",
// or "skip: " and the reason when FUSE cannot run here. Ends, letting every stalled look go and
// unmounting, when its standard input closes. For the window tests, which are Python.
#include <unistd.h>

#include <cstdio>

#include "support/cut_fs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: holvex-stalled-fs MOUNT_POINT\n");
    return 2;
  }
  holvex::test::CutFs fs(argv[1]);
  if (!fs.mounted()) {
    std::printf("skip: %s\n", fs.why().c_str());
    return 0;
  }
  fs.stall_statfs(true);
  std::printf("mounted\n");
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
