#include "card/preflight.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/deadlines.hpp"
#include "base/detached.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "card/disk_space.hpp"
#include "model/listing.hpp"
#include "platform/mounts.hpp"
#include "platform/volumes.hpp"

namespace holvex::card {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kFat32FileLimit = 4294967296;  // 4 GiB: the first size FAT32 cannot hold
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }

bool can_query(const fs::path& p) { return base::path_exists(p); }

bool same_path(const std::string& a, const std::string& b) {
  return platform::path_leads(a, b) && platform::path_leads(b, a);
}

bool is_fat(std::string_view fs_type) {
  const std::string name = base::ascii_lower(fs_type);
  return name == "fat" || name == "vfat" || name == "msdos" || name == "fat32" || name == "fat16";
}

// Destinations that share their nearest existing folder are checked at once, on threads of
// their own: their probes of that folder take turns, or one would take the other's file away.
class ProbeTurns {
public:
  void take(const fs::path& folder) {
    std::unique_lock lock(mu_);
    freed_.wait(lock, [&] { return !busy_.contains(folder); });
    busy_.insert(folder);
  }
  void give(const fs::path& folder) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(folder);
    }
    freed_.notify_all();
  }

private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::set<fs::path> busy_;
};

// Makes and removes ".holvex_write_test" in the folder.
bool probe_folder(const fs::path& folder_path) {
  constexpr const char* kProbe = ".holvex_write_test";
  static ProbeTurns turns;
  turns.take(folder_path);
  struct Give {
    const fs::path& p;
    ~Give() { turns.give(p); }
  } give{folder_path};
  // Made as our own file: a link planted under the name is taken away, never followed (it
  // would truncate its target), and a FIFO there never holds the check.
  auto folder = base::open_own_folder(folder_path);
  if (!folder) return false;
  auto probe = base::create_own_file_at(folder->get(), folder_path, kProbe);
  if (!probe) return false;
  probe->reset();
  ::unlinkat(folder->get(), kProbe, 0);
  return true;
}

// Makes and removes ".holvex_write_test" in the nearest existing folder of `dest`.
bool write_test(const fs::path& dest) {
  fs::path p = dest;
  for (;;) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (fs::exists(st)) {
      if (!fs::is_directory(st)) return false;
      return probe_folder(p);
    }
    const fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return false;
    p = parent;
  }
}

}  // namespace

ojson DestinationCheck::to_json() const { return base::write_fields(*this); }

ojson PreflightResult::to_json() const { return base::write_fields(*this); }

VolumeSnapshot take_volume_snapshot(platform::VolumeSystem& volumes) {
  VolumeSnapshot out;
  for (const auto& v : volumes.list()) out.push_back({v.mount_point, v.fs_type, v.free_bytes, v.reachable});
  return out;
}

namespace {

std::optional<PreflightVolume> find_volume_for_resolved(const VolumeSnapshot& snapshot, const std::string& resolved) {
  const PreflightVolume* best = nullptr;
  for (const auto& v : snapshot) {
    if (!platform::path_leads(v.mount_point, resolved)) continue;
    if (!best || v.mount_point.size() > best->mount_point.size()) best = &v;
  }
  // The file system the path is really on. When the list leaves it out (network share, RAM
  // disk, loop image) and it sits below a listed volume, the listed one's space is not its
  // space: measure the file system itself, and never answer no space at all.
  std::optional<platform::MountEntry> mount;
  if (fs::path(resolved).is_absolute()) mount = platform::mount_containing(resolved);
  auto depth = [](const std::string& p) {
    std::size_t n = 0;
    for (const auto& c : fs::path(p).lexically_normal()) n += !c.empty();
    return n;
  };
  if (best && (!mount || depth(best->mount_point) >= depth(mount->mount_point))) return *best;
  if (!mount) return std::nullopt;
  auto space = volume_space_for_path(mount->mount_point);
  if (!space) return best ? std::optional<PreflightVolume>(*best) : std::nullopt;
  return PreflightVolume{mount->mount_point, platform::display_fs_type(mount->fs_type, mount->fs_subtype),
                         space->available};
}

// What the checks learn by looking at one path's file system.
struct PathLooks {
  std::string resolved;
  std::optional<PreflightVolume> volume;
  bool writable = false;
  bool exists = false;
};

// The looks at one card root or destination, on a thread of their own: none when its file
// system gives no answer within the deadline (the look is left behind, and a later check of
// the same path waits for that one, up to the deadline, rather than starting another).
std::optional<PathLooks> look_at(const std::string& path, bool destination, const VolumeSnapshot& snapshot,
                                 std::chrono::milliseconds deadline) {
  static auto* left_behind = new base::LeftBehindLooks<PathLooks>;
  auto look = [path, destination, snapshot] {
    PathLooks l;
    l.resolved = resolve_nearest_existing(path).string();
    l.volume = find_volume_for_resolved(snapshot, l.resolved);
    // A stalled volume would hold the write test too: it is no destination until it answers.
    if (destination && (!l.volume || l.volume->answering)) {
      l.writable = write_test(path);
      l.exists = can_query(path);
    }
    return l;
  };
  try {
    return left_behind->answer((destination ? "destination:" : "card:") + path, std::move(look), deadline);
  } catch (...) {
    return std::nullopt;
  }
}

std::string not_answering_text(std::chrono::milliseconds deadline) {
  return fmt::format("This drive is not answering (no reply within {})", base::deadlines::deadline_text(deadline));
}

std::string card_not_answering_text(std::chrono::milliseconds deadline) {
  return fmt::format("The card is not answering (no reply within {})", base::deadlines::deadline_text(deadline));
}

}  // namespace

std::optional<PreflightVolume> find_volume_for_path(const VolumeSnapshot& snapshot, const fs::path& path) {
  return find_volume_for_resolved(snapshot, resolve_nearest_existing(path).string());
}

PreflightResult run_preflight(const std::optional<std::string>& card_root, std::uint64_t total_source_bytes,
                              std::uint64_t file_count, std::uint64_t largest_file_bytes,
                              const std::vector<std::string>& dest_dirs, std::vector<std::string> source_errors,
                              const VolumeSnapshot& snapshot, const PreflightDeadlines& deadlines) {
  PreflightResult r;
  r.total_source_bytes = total_source_bytes;
  r.file_count = file_count;
  r.largest_file_bytes = largest_file_bytes;
  r.errors = std::move(source_errors);
  r.required_bytes = add_sat(total_source_bytes, total_source_bytes / 50);

  // Every path is looked at at once: stalled ones cost one deadline together, not one each.
  std::optional<std::future<std::optional<PathLooks>>> card_look;
  if (card_root)
    card_look = std::async(std::launch::async, [&] { return look_at(*card_root, false, snapshot, deadlines.look); });
  std::vector<std::future<std::optional<PathLooks>>> dest_looks;
  for (const auto& d : dest_dirs)
    dest_looks.push_back(std::async(std::launch::async, [&] { return look_at(d, true, snapshot, deadlines.look); }));

  std::optional<std::string> card_resolved;
  std::optional<PreflightVolume> card_volume;
  if (card_look) {
    if (auto looks = card_look->get()) {
      card_resolved = looks->resolved;
      card_volume = looks->volume;
    } else {
      r.errors.push_back(card_not_answering_text(deadlines.look));
    }
  }
  const bool card_is_volume = card_volume && same_path(*card_resolved, card_volume->mount_point);

  std::vector<std::optional<PathLooks>> looks;
  std::vector<std::string> resolved;
  std::vector<std::optional<PreflightVolume>> volumes;
  for (std::size_t i = 0; i < dest_dirs.size(); ++i) {
    const auto& d = dest_dirs[i];
    looks.push_back(dest_looks[i].get());
    // One that did not answer is compared as written.
    resolved.push_back(looks.back() ? looks.back()->resolved : fs::path(d).lexically_normal().string());
    volumes.push_back(looks.back() ? looks.back()->volume : std::nullopt);
  }

  // Mount paths are compared component by component, so key the groups on the normal form.
  auto group_key = [](const std::string& mount_point) { return fs::path(mount_point).lexically_normal().string(); };
  std::map<std::string, std::size_t> group_size;
  for (const auto& v : volumes)
    if (v) ++group_size[group_key(v->mount_point)];

  for (std::size_t i = 0; i < dest_dirs.size(); ++i) {
    DestinationCheck c;
    c.dest_dir = dest_dirs[i];
    const auto& vol = volumes[i];
    const bool answered = looks[i].has_value();
    const bool answering = answered && (!vol || vol->answering);
    c.writable = answering && looks[i]->writable;

    for (std::size_t j = 0; j < dest_dirs.size(); ++j) {
      if (j == i) continue;
      if (same_path(resolved[i], resolved[j])) {
        c.error = "The same folder was added twice";
        break;
      }
      if (platform::path_leads(resolved[i], resolved[j]) || platform::path_leads(resolved[j], resolved[i])) {
        c.error = "This destination is inside another destination";
        break;
      }
    }

    if (card_resolved) {
      const bool inside_card = platform::path_leads(*card_resolved, resolved[i]);
      const bool on_card_volume = card_is_volume && vol && same_path(vol->mount_point, card_volume->mount_point);
      if (inside_card || on_card_volume) c.error = "This destination is on the card being offloaded";
    }

    const std::size_t n = vol ? group_size[group_key(vol->mount_point)] : 1;
    c.required_bytes = mul_sat(r.required_bytes, n);
    c.free_bytes = vol ? vol->free_bytes : 0;
    c.enough_space = vol && c.free_bytes >= c.required_bytes;
    if (n >= 2)
      c.warning = fmt::format("Shares a drive with {} other destination(s): this is not an independent backup", n - 1);
    if (vol) {
      c.volume = base::utf8_lossy(vol->mount_point);
      c.filesystem = vol->filesystem;
    }

    if (!answered) {
      if (!c.error) c.error = not_answering_text(deadlines.look);
    } else if (!answering) {
      if (!c.error) c.error = not_answering_text(base::deadlines::kVolumeProbe);
    } else if (vol && is_fat(vol->filesystem) && largest_file_bytes >= kFat32FileLimit) {
      if (!c.error) c.error = "This drive is FAT32, which cannot store files over 4 GB. Use an exFAT, APFS or NTFS drive";
    } else if (!c.error) {
      if (!c.writable) c.error = "Destination is not writable";
      else if (!c.enough_space)
        c.error = n >= 2 ? "Not enough free space for all destinations on this drive" : "Not enough free space";
    }

    c.exists = answering && looks[i]->exists;
    r.destinations.push_back(std::move(c));
  }

  if (dest_dirs.size() == 1) r.warnings.push_back("Only one destination: add a second drive for a verified backup copy");
  if (dest_dirs.empty()) r.errors.push_back("Add at least one destination");

  r.ok = r.errors.empty() && !dest_dirs.empty() &&
         std::none_of(r.destinations.begin(), r.destinations.end(), [](const auto& d) { return d.error.has_value(); });
  return r;
}

namespace {

struct SourceSize {
  std::uint64_t total = 0, count = 0, largest = 0;
  void add(std::uint64_t size) {
    total = add_sat(total, size);
    ++count;
    largest = std::max(largest, size);
  }
};

}  // namespace

PreflightResult preflight_card_root(const std::string& card_root, const std::vector<std::string>& dest_dirs,
                                    platform::VolumeSystem& volumes, const PreflightDeadlines& deadlines) {
  static auto* left_behind = new base::LeftBehindLooks<Result<std::vector<model::CardFile>>>;
  SourceSize size;
  std::vector<std::string> errors;
  std::optional<Result<std::vector<model::CardFile>>> files;
  try {
    files = left_behind->answer(card_root, [card_root] { return model::list_card_files(card_root); }, deadlines.source);
  } catch (const std::exception& e) {
    files = fail(AppError::Io("{}", e.what()));
  }
  if (!files) {
    // Its own looks would wait again: the card is left out of the destination checks.
    errors.push_back(card_not_answering_text(deadlines.source));
    return run_preflight(std::nullopt, 0, 0, 0, dest_dirs, std::move(errors), take_volume_snapshot(volumes), deadlines);
  }
  if (*files) {
    for (const auto& f : **files) size.add(f.size);
    if ((*files)->empty()) errors.push_back("The card contains no files to offload");
  } else {
    errors.push_back("Cannot read the card: " + files->error().message());
  }
  return run_preflight(card_root, size.total, size.count, size.largest, dest_dirs, std::move(errors),
                       take_volume_snapshot(volumes), deadlines);
}

PreflightResult preflight_source_files(const std::vector<std::string>& sources, const std::vector<std::string>& dest_dirs,
                                       platform::VolumeSystem& volumes, const PreflightDeadlines& deadlines) {
  static auto* left_behind = new base::LeftBehindLooks<SourceSize>;
  auto measure = [sources] {
    SourceSize size;
    for (const auto& s : sources) {
      std::error_code ec;
      const auto st = fs::status(s, ec);
      if (ec || !fs::is_regular_file(st)) continue;
      const auto bytes = fs::file_size(s, ec);
      if (ec) continue;
      size.add(bytes);
    }
    return size;
  };
  std::string key;
  for (const auto& s : sources) key += s + '\n';
  std::optional<SourceSize> size;
  try {
    size = left_behind->answer(key, std::move(measure), deadlines.source);
  } catch (...) {
  }
  std::vector<std::string> errors;
  if (!size) {
    errors.push_back(fmt::format("The source files are not answering (no reply within {})",
                                 base::deadlines::deadline_text(deadlines.source)));
    size.emplace();
  }
  return run_preflight(std::nullopt, size->total, size->count, size->largest, dest_dirs, std::move(errors),
                       take_volume_snapshot(volumes), deadlines);
}

}  // namespace holvex::card
