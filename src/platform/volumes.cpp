/*
 * Builds the list of mounted volumes that have a block device behind them, and asks a mount for
 * its space or a flush without letting a hung one hold the caller. LinuxVolumeSystem::list parses
 * the kernel's mount table, then describe filters the entries and adds facts from sysfs, udev and
 * a space probe. Probe and flush run on detached threads under a deadline; one that overruns is
 * remembered by mount point under a mutex, so later calls fail at once while it is stuck.
 * VolumeSystem::find searches the list, and system_volumes chooses the process-wide source on
 * first use.
 */
#include "platform/volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/deadlines.hpp"
#include "base/detached.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "platform/fixture_volumes.hpp"
#include "platform/linux_volumes.hpp"

namespace holvex::platform {

namespace fs = std::filesystem;

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as three octal digits.
std::string unescape_octal(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The length test comes first, so a backslash near the end never reads past it and is copied
    // as it stands. "\040" gives 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 4 <= s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// udev encodes unsafe bytes in labels as \xHH.
std::string unescape_hex(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "\x20" gives 2*16 + 0 = 32, a blank; a backslash without two hex digits after the "x" is
    // kept literally.
    if (s[i] == '\\' && i + 4 <= s.size() && s[i + 1] == 'x' && base::hex_digit_value(s[i + 2]) >= 0 &&
        base::hex_digit_value(s[i + 3]) >= 0) {
      out.push_back(static_cast<char>(base::hex_digit_value(s[i + 2]) * 16 + base::hex_digit_value(s[i + 3])));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

// The parts are views into `line`, so its text must outlive them. Runs of blanks count as one
// separator and give no empty parts.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ') ++j;
    parts.push_back(line.substr(i, j - i));
    i = j;
  }
  return parts;
}

// The system's own small files (/sys, /proc, /run/udev); /sys reaches them through links.
std::optional<std::string> read_small_file(const fs::path& p) {
  // At most 16 MiB is accepted. An absent file and a failed read both come back as nullopt, so
  // callers treat either as a fact that is not known.
  auto text = base::read_bounded(p, {16ull << 20, base::LinkPolicy::Follow});
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string trim(std::string s) {
  // Taking unsigned char matters: std::isspace is undefined for a negative char, which bytes above
  // 127 can be.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Block devices that never hold a camera card.
bool is_excluded_disk(std::string_view disk) {
  // Matched as prefixes, since the kernel numbers these devices: "loop" covers "loop7". The name
  // must be the whole disk's, without "/dev/".
  for (std::string_view p : {"loop", "ram", "zram", "sr", "nbd", "rbd", "fd"})
    if (disk.starts_with(p)) return true;
  return false;
}

// Network and memory file systems (they never have a block device, but fuse can pretend).
bool is_excluded_fs(std::string_view t) {
  for (std::string_view p : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ceph", "9p", "tmpfs", "ramfs", "iso9660",
                             "squashfs", "overlay", "fuse.sshfs"})
    if (t == p) return true;
  return false;
}

// An empty string means the fact was not found.
struct UdevFacts {
  std::string label;
  std::string uuid;
};

// Reads udev's record of the device by its numbers, then fills what is still empty from the
// /dev/disk links. Neither source is required: with both missing the fields stay empty.
UdevFacts udev_facts(unsigned maj, unsigned min, const std::string& device) {
  UdevFacts f;
  if (auto data = read_small_file(fmt::format("/run/udev/data/b{}:{}", maj, min))) {
    std::istringstream in(*data);
    std::string line, label_plain;
    while (std::getline(in, line)) {
      if (line.starts_with("E:ID_FS_LABEL_ENC=")) f.label = unescape_hex(line.substr(18));
      else if (line.starts_with("E:ID_FS_LABEL=")) label_plain = line.substr(14);
      else if (line.starts_with("E:ID_FS_UUID=")) f.uuid = line.substr(13);
    }
    // The encoded label is preferred whatever the order of the lines; the plain one serves only
    // when the encoded one is absent or empty.
    if (f.label.empty()) f.label = label_plain;
  }
  // Without a udev database, the by-label and by-uuid links name the device.
  std::error_code ec;
  const fs::path dev_real = fs::weakly_canonical(device, ec);
  auto find_link = [&](const char* dir) -> std::string {
    std::error_code ec2;
    // Errors only end the search or skip one link. The non-throwing increment is used so that a
    // folder changing while it is read cannot raise an exception.
    for (fs::directory_iterator it(dir, ec2), end; !ec2 && it != end; it.increment(ec2)) {
      std::error_code ec3;
      auto target = fs::weakly_canonical(it->path(), ec3);
      if (!ec3 && target == dev_real) return unescape_hex(it->path().filename().string());
    }
    return {};
  };
  if (f.label.empty()) f.label = find_link("/dev/disk/by-label");
  if (f.uuid.empty()) f.uuid = find_link("/dev/disk/by-uuid");
  return f;
}

// Part of the error's text on purpose: is_unreachable recognises a missed deadline by finding
// these words, so the message and that test must change together.
constexpr std::string_view kNoAnswer = "did not answer: ";

// What a probe thread hands back: the space, or the errno of a refused statvfs.
struct SpaceAnswer {
  // Meaningful only when `error` is 0.
  VolumeSpace space;
  int error = 0;
};

// The probes still stuck in the kernel, by mount point. Never destroyed: a stuck thread may
// outlive the program's static objects.
struct StuckProbes {
  std::mutex mu;
  std::map<std::string, std::shared_future<SpaceAnswer>> by_mount;
};
StuckProbes& stuck_probes() {
  static auto* probes = new StuckProbes;
  return *probes;
}

}  // namespace

// Runs statvfs on a thread of its own and waits for it up to `deadline`. A missed deadline and a
// refused statvfs both give an Io error, but only the first carries kNoAnswer.
Result<VolumeSpace> probe_volume_space(const std::string& mount_point, std::chrono::milliseconds deadline) {
  const auto no_answer = [&] {
    return fail(AppError::Io("Volume {} {}{}", mount_point, kNoAnswer,
                             base::deadlines::expired("the volume probe deadline", deadline)));
  };
  auto& stuck = stuck_probes();
  {
    // Held only for the look-up, never while waiting on a probe, so one stalled mount does not
    // block probes of the others.
    std::lock_guard lock(stuck.mu);
    if (auto it = stuck.by_mount.find(mount_point); it != stuck.by_mount.end()) {
      // A zero wait only asks whether the earlier probe has ended. If it has, its answer is
      // dropped as out of date and a new probe is started.
      if (it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return no_answer();
      stuck.by_mount.erase(it);
    }
  }
  // The mount point is captured by value: the thread may still be running after this call has
  // returned and the caller's string is gone.
  auto started = base::spawn_detached([mount_point] {
    struct statvfs sv{};
    SpaceAnswer a;
    if (::statvfs(mount_point.c_str(), &sv) != 0) a.error = errno;
    else a.space = {static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize,
                    static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize};
    return a;
  });
  if (!started)
    return fail(AppError::Io("Volume {}: failed to spawn its probe: {}", mount_point, started.error().detail()));
  const std::shared_future<SpaceAnswer> answer = *started;
  if (answer.wait_for(deadline) != std::future_status::ready) {
    std::lock_guard lock(stuck.mu);
    // The map shares the answer with the running thread, so a later call can see when the probe
    // comes loose.
    stuck.by_mount.insert_or_assign(mount_point, answer);
    return no_answer();
  }
  const SpaceAnswer a = answer.get();
  if (a.error != 0) return fail(AppError::Io("Volume {}: {}", mount_point, std::generic_category().message(a.error)));
  return a.space;
}

// Works as probe_volume_space does, with a map of its own, so a stuck probe does not stand in for
// a stuck flush. A missed deadline abandons the wait, not the flush, which may still complete
// later.
Result<void> flush_volume(const std::string& mount_point, std::chrono::milliseconds deadline) {
  // The flushes still stuck, by mount point; never destroyed, as the probes' are not.
  static auto* stuck_mu = new std::mutex;
  static auto* stuck = new std::map<std::string, std::shared_future<int>>;
  const auto no_answer = [&] {
    return fail(AppError::WriteProtect("{} did not answer a flush before its lock: {}; nothing was changed",
                                       mount_point, base::deadlines::expired("the card flush deadline", deadline)));
  };
  {
    std::lock_guard lock(*stuck_mu);
    if (auto it = stuck->find(mount_point); it != stuck->end()) {
      if (it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return no_answer();
      stuck->erase(it);
    }
  }
  auto started = base::spawn_detached([mount_point]() -> int {
    const int fd = ::open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // syncfs writes out the whole file system that holds `fd`. Its errno is taken before close,
    // which could overwrite it.
    const int rc = ::syncfs(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
  });
  if (!started) return fail(AppError::WriteProtect("Cannot flush {}: {}", mount_point, started.error().detail()));
  if (started->wait_for(deadline) != std::future_status::ready) {
    std::lock_guard lock(*stuck_mu);
    stuck->insert_or_assign(mount_point, *started);
    return no_answer();
  }
  if (const int err = started->get(); err != 0)
    return fail(AppError::WriteProtect("Cannot flush {}: {}", mount_point, std::generic_category().message(err)));
  return {};
}

// The kind is tested as well as the text, so flush_volume's WriteProtect errors never count as
// unreachable.
bool is_unreachable(const AppError& probe_error) {
  return probe_error.kind() == AppError::Kind::Io && probe_error.detail().find(kNoAnswer) != std::string::npos;
}

namespace {

// Turns one mount entry into a volume, or nullopt when it is not to be listed. The exclusions by
// type and disk come before the probe, so those mounts cost no thread and no wait.
std::optional<Volume> describe(const MountEntry& m) {
  if (is_excluded_fs(m.fs_type)) return std::nullopt;
  unsigned maj = m.major, min = m.minor;
  // The device node's own numbers replace those of the mount table where they can be had: some
  // file systems, btrfs among them, are mounted under an anonymous device with major 0.
  if (m.source.starts_with("/dev/")) {
    struct stat st{};
    if (::stat(m.source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
      maj = ::major(st.st_rdev);
      min = ::minor(st.st_rdev);
    }
  }
  if (maj == 0) return std::nullopt;  // not backed by a block device

  std::error_code ec;
  // The link resolves to the device's place in the sysfs tree, where a partition's folder lies
  // inside its disk's: ".../block/sda/sda1" has the disk "sda".
  const fs::path sys = fs::canonical(fmt::format("/sys/dev/block/{}:{}", maj, min), ec);
  if (ec) return std::nullopt;
  const bool is_partition = fs::exists(sys / "partition", ec);
  const fs::path disk_dir = is_partition ? sys.parent_path() : sys;
  const std::string disk = disk_dir.filename().string();
  if (is_excluded_disk(disk)) return std::nullopt;

  // A stalled mount stays listed, as unreachable: its card is still there, only not answering.
  auto space = probe_volume_space(m.mount_point, base::deadlines::kVolumeProbe);
  // A refused statvfs drops the mount; a missed deadline keeps it, with `reachable` false and its
  // sizes left unset below.
  if (!space && !is_unreachable(space.error())) return std::nullopt;

  Volume v;
  v.mount_point = m.mount_point;
  v.device = m.source.starts_with("/dev/") ? m.source : "/dev/" + sys.filename().string();
  v.disk = disk;
  v.fs_type = display_fs_type(m.fs_type, m.fs_subtype);
  if (space) {
    v.total_bytes = space->total_bytes;
    v.free_bytes = space->free_bytes;
  } else {
    v.reachable = false;
    base::log::logger("holvex_lib::platform::volumes")->warn("{}", space.error().message());
  }

  const auto removable = read_small_file(disk_dir / "removable");
  const std::string sys_text = sys.string();
  // The kernel's flag alone is not enough, as USB disks often report 0 there; the bus seen in the
  // sysfs path or an "mmcblk" name also counts.
  v.removable = (removable && trim(*removable) == "1") || sys_text.find("/usb") != std::string::npos ||
                disk.starts_with("mmcblk") || sys_text.find("/mmc_host/") != std::string::npos;

  // A folder of a card bound elsewhere is not another card.
  if (v.removable && m.root != "/") return std::nullopt;

  auto facts = udev_facts(maj, min, v.device);
  v.label = base::utf8_lossy(facts.label);
  v.uuid = facts.uuid;
  v.serial = serial_from_uuid(v.uuid);
  return v;
}

}  // namespace

// Lines that lack the needed fields or have unreadable device numbers are skipped, and the rest
// keep the table's order, which list() relies on.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Split before unescaping: a blank inside a mount point is still "\040" here and so cannot
    // break the field in two.
    auto parts = split_blanks(line);
    // id parent maj:min root mount-point options [optional...] - fstype source super-options
    auto dash = std::find(parts.begin(), parts.end(), std::string_view("-"));
    // The number of optional fields varies, so type and source are found from the "-". In "36 35
    // 8:1 / /media/card rw - vfat /dev/sda1 rw" it is part 6, the type part 7 and the source part
    // 8.
    if (parts.size() < 7 || dash == parts.end() || dash - parts.begin() < 6 || parts.end() - dash < 3) continue;
    MountEntry m;
    const std::string_view mm = parts[2];
    const auto colon = mm.find(':');
    if (colon == std::string_view::npos) continue;
    try {
      m.major = static_cast<unsigned>(std::stoul(std::string(mm.substr(0, colon))));
      m.minor = static_cast<unsigned>(std::stoul(std::string(mm.substr(colon + 1))));
    } catch (const std::exception&) {
      continue;
    }
    m.root = unescape_octal(parts[3]);
    m.mount_point = unescape_octal(parts[4]);
    std::string type = unescape_octal(*(dash + 1));
    // "fuse.sshfs" becomes type "fuse" and subtype "sshfs"; display_fs_type joins them again.
    if (auto dot = type.find('.'); dot != std::string::npos) {
      m.fs_subtype = type.substr(dot + 1);
      type.resize(dot);
    }
    m.fs_type = type;
    m.source = unescape_octal(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

std::string display_fs_type(std::string_view fs_type, std::string_view fs_subtype) {
  if (fs_type == "vfat" || fs_type == "msdos" || fs_type == "fat") return "FAT32";
  if (fs_type == "exfat") return "exFAT";
  if (fs_type == "ntfs" || fs_type == "ntfs3" || (fs_type == "fuseblk" && (fs_subtype == "ntfs" || fs_subtype.empty())) ||
      (fs_type == "fuse" && fs_subtype == "ntfs"))
    return "NTFS";
  if (!fs_subtype.empty()) return fmt::format("{}.{}", fs_type, fs_subtype);
  return std::string(fs_type);
}

// "1234-abcd" gives "1234ABCD", and a 16-digit id gives its last eight digits. Other lengths from
// eight up give the first eight; a shorter id or a character that is neither hex nor "-" gives
// nullopt.
std::optional<std::string> serial_from_uuid(std::string_view uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (hex.size() < 8) return std::nullopt;
  if (hex.size() == 16) return hex.substr(8);  // NTFS: Windows shows the low 32 bits
  return hex.substr(0, 8);
}

// "/media/card//" becomes "/media/card"; the root "/" stays, and an empty string stays empty.
std::string normal_mount_point(std::string_view mount_point) {
  std::string s(mount_point);
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Built afresh on each call, one mount after another, so every mount that newly stalls can add a
// full probe deadline to it. An unreadable mount table gives an empty list.
std::vector<Volume> LinuxVolumeSystem::list() {
  auto text = read_small_file("/proc/self/mountinfo");
  if (!text) return {};
  std::vector<Volume> out;
  std::set<std::string> seen;
  for (const auto& m : parse_mountinfo(*text)) {
    if (auto v = describe(m)) {
      // A later mount over the same point hides the earlier one.
      if (!seen.insert(v->mount_point).second)
        std::erase_if(out, [&](const Volume& o) { return o.mount_point == v->mount_point; });
      out.push_back(std::move(*v));
    }
  }
  return out;
}

// Goes through list(), so with LinuxVolumeSystem a single look-up probes every candidate mount,
// not just the one asked for.
Result<Volume> VolumeSystem::find(std::string_view mount_point) {
  const std::string want = normal_mount_point(mount_point);
  if (want.empty()) return fail(AppError::NotFound("No volume is mounted at ''"));
  for (auto& v : list())
    if (v.mount_point == want) return v;
  return fail(AppError::NotFound("No volume is mounted at {}", want));
}

// An empty file name counts as none and selects the real system.
std::unique_ptr<VolumeSystem> volume_system_for(const std::optional<std::string>& fixture_file) {
  if (fixture_file && !fixture_file->empty()) return std::make_unique<FixtureVolumeSystem>(*fixture_file);
  return std::make_unique<LinuxVolumeSystem>();
}

VolumeSystem& system_volumes() {
  // Chosen once, at the first call: a later change of the environment variable has no effect. The
  // object lives until the program's statics are destroyed, and callers only borrow it.
  static const std::unique_ptr<VolumeSystem> chosen = [] {
    const char* file = std::getenv("HOLVEX_VOLUMES_FILE");
    return volume_system_for(file ? std::optional<std::string>(file) : std::nullopt);
  }();
  return *chosen;
}

}  // namespace holvex::platform
