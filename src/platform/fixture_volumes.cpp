/*
 * Stands in for real cards with volumes described in a JSON file. Reading the file builds fresh
 * Volume values at each call; what must last between calls is held in hidden_ and read_only_, both
 * keyed by mount point and guarded by mu_. File reads, folder probes and flushes happen outside
 * that lock, so a slow disk does not hold up other callers. Volumes not marked as fixtures, and
 * mount points the file does not list, are passed on to the Linux backend.
 */
#include "platform/fixture_volumes.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/bounded_read.hpp"
#include "base/deadlines.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "platform/mounts.hpp"

namespace holvex::platform {

namespace {

// Absent and null both give 0. 5 is accepted, while -1, 1.5 and "5" throw; read_fixture_volumes
// turns the exception into an AppError.
std::uint64_t json_u64(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return 0;
  if (!o[key].is_number_unsigned() && !(o[key].is_number_integer() && o[key].get<long long>() >= 0))
    throw std::invalid_argument(fmt::format("'{}' must be a non-negative integer", key));
  return o[key].get<std::uint64_t>();
}

// Absent and null both give empty text, and the caller decides whether that is allowed: it is
// refused for mount_point but not for the label.
std::string json_text(const json& o, const char* key) {
  if (!o.contains(key) || o[key].is_null()) return {};
  if (!o[key].is_string()) throw std::invalid_argument(fmt::format("'{}' must be a string", key));
  return o[key].get<std::string>();
}

}  // namespace

Result<std::vector<Volume>> read_fixture_volumes(const std::string& path) {
  if (!base::path_exists(path)) return std::vector<Volume>{};
  auto read = base::read_bounded(path, {16ull << 20, base::LinkPolicy::Follow});
  if (!read) return fail(AppError::Io("Cannot read volume fixture file {}: {}", path, read.error().cause()));
  const std::string text = std::move(*read);
  auto parsed = base::parse_json_text(text, AppError::Kind::Io);
  if (!parsed) return fail(AppError::Io("Volume fixture file {} is not valid: {}", path, parsed.error().detail()));
  std::vector<Volume> out;
  // One bad entry refuses the whole file, so callers do not get a partial list. The catch also
  // covers what the two helpers throw.
  try {
    const json& doc = parsed->value;
    if (!doc.is_array()) return fail(AppError::Io("Volume fixture file {} must hold a JSON array", path));
    for (const auto& o : doc) {
      if (!o.is_object()) return fail(AppError::Io("Volume fixture file {}: every entry must be an object", path));
      Volume v;
      v.fixture = true;
      v.mount_point = json_text(o, "mount_point");
      if (v.mount_point.empty())
        return fail(AppError::Io("Volume fixture file {}: an entry has no mount_point", path));
      // This spelling is the one eject() stores in hidden_ and list() looks up there.
      v.mount_point = normal_mount_point(v.mount_point);
      v.label = json_text(o, "label");
      v.uuid = json_text(o, "serial");
      // A serial may be left out, but one that is given has to parse.
      if (!v.uuid.empty()) {
        v.serial = serial_from_uuid(v.uuid);
        if (!v.serial) return fail(AppError::Io("Volume fixture file {}: serial '{}' is not hexadecimal", path, v.uuid));
      }
      v.fs_type = display_fs_type(json_text(o, "fs_type"));
      v.total_bytes = json_u64(o, "total_bytes");
      v.free_bytes = json_u64(o, "free_bytes");
      // An entry counts as removable unless it says false; absent and null keep the default.
      v.removable = true;
      if (o.contains("removable") && !o["removable"].is_null()) {
        if (!o["removable"].is_boolean())
          return fail(AppError::Io("Volume fixture file {}: 'removable' must be true or false", path));
        v.removable = o["removable"].get<bool>();
      }
      out.push_back(std::move(v));
    }
  } catch (const std::exception& e) {
    return fail(AppError::Io("Volume fixture file {} is not valid: {}", path, e.what()));
  }
  return out;
}

std::vector<Volume> FixtureVolumeSystem::list() {
  auto vols = read_fixture_volumes(path_);
  if (!vols) {
    base::log::logger("holvex_lib::platform::volumes")->warn("{}", vols.error().message());
    return {};
  }
  // Its folder is looked at outside the lock: one on a stalled mount answers no look in time.
  for (auto& v : *vols) {
    // Only the unreachable case matters here. The measured space is dropped, so the sizes from the
    // file stand, and any other probe error leaves the entry as it was.
    auto space = probe_volume_space(v.mount_point, base::deadlines::kVolumeProbe);
    if (space || !is_unreachable(space.error())) continue;
    base::log::logger("holvex_lib::platform::volumes")->warn("{}", space.error().message());
    v.reachable = false;
    v.total_bytes = v.free_bytes = 0;
  }
  std::lock_guard lock(mu_);
  // An ejected fixture stays out until it leaves the file, so putting it back re-inserts it.
  std::set<std::string, std::less<>> still_listed;
  std::vector<Volume> shown;
  for (auto& v : *vols) {
    // If A and B were ejected and the file now lists only A, hidden_ shrinks to A, and B shows up
    // again once it is put back. A file that fails to parse returned earlier, so it leaves hidden_
    // untouched.
    if (hidden_.contains(v.mount_point)) {
      still_listed.insert(v.mount_point);
      continue;
    }
    shown.push_back(std::move(v));
  }
  hidden_ = std::move(still_listed);
  return shown;
}

Result<std::string> FixtureVolumeSystem::read_only_probe_text(const Volume& volume) {
  if (!volume.fixture) return system_.read_only_probe_text(volume);
  std::lock_guard lock(mu_);
  auto it = read_only_.find(volume.mount_point);
  // Has the form of the sysfs "ro" file, newline included. A volume whose flag was not set reads
  // as writable.
  return std::string(it != read_only_.end() && it->second ? "1\n" : "0\n");
}

Result<void> FixtureVolumeSystem::set_read_only(const Volume& volume, bool read_only) {
  if (!volume.fixture) return system_.set_read_only(volume, read_only);
  // A folder that is a file system of its own (a test's card image) is flushed before its
  // lock, as a card is; a plain folder's file system is the station's, and is left alone.
  if (read_only && mount_at(volume.mount_point))
    HOLVEX_TRY_VOID(flush_volume(volume.mount_point, base::deadlines::kCardFlush));
  std::lock_guard lock(mu_);
  read_only_[volume.mount_point] = read_only;
  return {};
}

Result<void> FixtureVolumeSystem::eject(std::string_view mount_point) {
  if (mount_point.empty()) return fail(AppError::Eject("Invalid mount point"));
  if (auto vols = read_fixture_volumes(path_)) {
    for (const auto& v : *vols) {
      // Each path leading the other means equal components, so a trailing slash in the argument
      // does not matter. When the file cannot be read, the request goes to the system backend
      // below.
      if (path_leads(v.mount_point, mount_point) && path_leads(mount_point, v.mount_point)) {
        std::lock_guard lock(mu_);
        hidden_.insert(v.mount_point);
        return {};
      }
    }
  }
  return system_.eject(mount_point);
}

}  // namespace holvex::platform
