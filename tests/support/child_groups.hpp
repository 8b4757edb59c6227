#pragma once
// The child process groups a run keeps in its data folder ("child-groups.txt").
#include <filesystem>
#include <vector>

#include "platform/child_groups.hpp"

namespace holvex::test {

// The groups the file in `data` lists now, in its order; none when there is no file.
std::vector<platform::ChildGroup> recorded_child_groups(const std::filesystem::path& data);

}  // namespace holvex::test
