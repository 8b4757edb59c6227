#pragma once
// Look-ups in this process's mount table.
#include <optional>
#include <string_view>
#include <vector>

#include "platform/volumes.hpp"

namespace holvex::platform {

std::vector<MountEntry> read_mount_table();

// The entry mounted exactly at `mount_point` (trailing slashes ignored); the topmost one
// when several are stacked there.
std::optional<MountEntry> mount_at(std::string_view mount_point);

// The entry whose mount point is the longest whole-component leading part of `path` (an
// absolute, resolved path); the topmost one among equals.
std::optional<MountEntry> mount_containing(std::string_view path);

// True when `outer` is `inner` or one of its leading parts, compared component by
// component ("/a/b" leads "/a/b/c" but not "/a/bc").
bool path_leads(std::string_view outer, std::string_view inner);

}  // namespace holvex::platform
