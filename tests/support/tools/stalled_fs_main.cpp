// holvex-stalled-fs [--opens] MOUNT_POINT: mounts the test file system (support/cut_fs) there
// and prints "mounted", or "skip: " and the reason when FUSE cannot run here. For the window
// tests, which are Python.
//   Without --opens every look at its space stalls, as a volume whose file system stops
//   answering.
//   With --opens it answers until told otherwise, one command per line on standard input:
//   "stall" holds every open of a file from then on ("stalled"), "held" prints how many opens
//   wait now, "go" lets them all go ("going"): a card whose reads stop midway and come back.
//   "hold PATH FROM" holds the first read of PATH (as the file system names it:
//   "/CLIP/B.mov") at byte FROM or later ("holding"), "read-held" prints 1 while that read
//   waits (else 0), "release" lets it go ("released"): a card read that pauses at a known
//   point while the test changes something.
// Ends, letting every stalled request go and unmounting, when its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/cut_fs.hpp"

int main(int argc, char** argv) {
  const bool opens = argc == 3 && std::string(argv[1]) == "--opens";
  if (argc != 2 && !opens) {
    std::fprintf(stderr, "usage: holvex-stalled-fs [--opens] MOUNT_POINT\n");
    return 2;
  }
  holvex::test::CutFs fs(argv[argc - 1]);
  if (!fs.mounted()) {
    std::printf("skip: %s\n", fs.why().c_str());
    return 0;
  }
  if (!opens) fs.stall_statfs(true);
  std::printf("mounted\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (!opens) continue;
    if (line == "stall") {
      fs.stall_opens(true);
      std::printf("stalled\n");
    } else if (line == "held") {
      std::printf("%zu\n", fs.stalled_opens());
    } else if (line.starts_with("hold ") && line.rfind(' ') > 5) {
      const auto space = line.rfind(' ');
      fs.hold_read(line.substr(5, space - 5), std::strtoull(line.c_str() + space + 1, nullptr, 10));
      std::printf("holding\n");
    } else if (line == "read-held") {
      std::printf("%d\n", fs.read_held() ? 1 : 0);
    } else if (line == "release") {
      fs.release_read();
      std::printf("released\n");
    } else if (line == "go") {
      fs.stall_opens(false);
      std::printf("going\n");
    } else {
      std::printf("unknown command: %s\n", line.c_str());
    }
    std::fflush(stdout);
  }
  return 0;  // the unmount lets every held request go
}
