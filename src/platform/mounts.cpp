/*
 * Answers which mount sits at a path or holds it. Lookups read the mount table afresh and compare
 * whole path components, not text. Symbolic links and ".." are not resolved.
 */
#include "platform/mounts.hpp"

#include <filesystem>
#include <string>

#include "base/bounded_read.hpp"

namespace holvex::platform {

namespace {

// "/mnt/card/" and "/mnt//card" both give "/", "mnt", "card".
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  for (const auto& c : std::filesystem::path(std::string(p))) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::vector<MountEntry> read_mount_table() {
  auto text = base::read_bounded("/proc/self/mountinfo", {16ull << 20, base::LinkPolicy::Follow});
  if (!text) return {};
  return parse_mountinfo(*text);
}

// "/mnt/card" leads "/mnt/card/a" and itself, but not "/mnt/card2".
bool path_leads(std::string_view outer, std::string_view inner) {
  const auto o = components(outer);
  const auto i = components(inner);
  if (o.size() > i.size()) return false;
  for (std::size_t k = 0; k < o.size(); ++k)
    if (o[k] != i[k]) return false;
  return true;
}

std::optional<MountEntry> mount_at(std::string_view mount_point) {
  const auto want = components(mount_point);
  if (want.empty()) return std::nullopt;
  std::optional<MountEntry> found;
  for (auto& m : read_mount_table())
    if (components(m.mount_point) == want) found = std::move(m);  // later entries sit on top
  return found;
}

std::optional<MountEntry> mount_containing(std::string_view path) {
  std::optional<MountEntry> best;
  std::size_t best_len = 0;
  for (auto& m : read_mount_table()) {
    if (!path_leads(m.mount_point, path)) continue;
    const std::size_t len = components(m.mount_point).size();
    // The deepest mount wins: for "/mnt/card/a", "/mnt/card" (3 components) beats "/" (1). At
    // equal depth `>=` takes the later entry, which covers the earlier one.
    if (!best || len >= best_len) {
      best_len = len;
      best = std::move(m);
    }
  }
  return best;
}

}  // namespace holvex::platform
