#include "support/child_groups.hpp"

#include <sstream>
#include <string>

#include "support/files.hpp"

namespace holvex::test {

std::vector<platform::ChildGroup> recorded_child_groups(const std::filesystem::path& data) {
  std::vector<platform::ChildGroup> out;
  std::istringstream lines(read_file(data / "child-groups.txt"));
  // "group PGID START_TICKS EXE" lines; the header, owner and boot lines are skipped.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag;
    platform::ChildGroup g;
    if (!(words >> tag >> g.pgid >> g.start_ticks) || tag != "group") continue;
    std::getline(words >> std::ws, g.exe);
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace holvex::test
