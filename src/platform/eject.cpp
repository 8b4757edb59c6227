// Letting go of a mounted volume on Linux: unmount, then eject or power off its device.
#include "platform/linux_volumes.hpp"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/log.hpp"
#include "platform/mounts.hpp"
#include "platform/process.hpp"

namespace holvex::platform {

namespace fs = std::filesystem;

namespace {

// Each message in this file goes through this logger. Several describe steps that failed while the
// eject as a whole still succeeded.
auto logger() { return base::log::logger("holvex_lib::eject::linux"); }

// Applies to each D-Bus call separately. The calls are synchronous, so the calling thread can be
// held for up to a minute by one that gets no answer.
constexpr int kDbusTimeoutMs = 60'000;
// Counts for each tool run on its own: umount and then eject may take up to 120 s each.
constexpr std::chrono::seconds kToolTimeLimit{120};

std::string trim(std::string s) {
  // Takes unsigned char because std::isspace is undefined for negative values, which bytes above
  // 0x7f become where char is signed.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// What a failed tool said, for the user.
std::string tool_failure(const char* tool, const Result<ProcessOutput>& out) {
  // The missing result is tested first, since the lines below dereference it. After that the most
  // telling text wins: stderr, then stdout, and the bare exit status only when both are blank.
  if (!out) return fmt::format("Failed to run {}: {}", tool, out.error().message());
  if (out->timed_out) return fmt::format("{} did not finish in {} s", tool, kToolTimeLimit.count());
  if (auto e = trim(out->stderr_text); !e.empty()) return e;
  if (auto o = trim(out->stdout_text); !o.empty()) return o;
  return fmt::format("{} exited with status {}", tool, out->exit_code);
}

// The block device node behind a mount entry ("/dev/disk/by-uuid/..." resolved), or empty.
std::string device_node(const MountEntry& m) {
  // Sources such as "tmpfs" or "server:/share" have no device node, so they give an empty string.
  if (!m.source.starts_with("/dev/")) return {};
  std::error_code ec;
  auto real = fs::canonical(m.source, ec);
  if (ec) return {};
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  return real.string();
}

// The whole-disk name under /sys/block for a mount entry ("sdb" for sdb1), or empty.
std::string whole_disk(const MountEntry& m) {
  // The entry's own numbers serve only when no node can be examined. A btrfs mount, for one, shows
  // an anonymous device with major 0 in the table, while st_rdev of its node holds the real
  // numbers.
  unsigned maj = m.major, min = m.minor;
  if (auto node = device_node(m); !node.empty()) {
    struct stat st {};
    if (::stat(node.c_str(), &st) == 0) {
      maj = ::major(st.st_rdev);
      min = ::minor(st.st_rdev);
    }
  }
  // Major 0 marks file systems without a block device, which have no entry under /sys/dev/block.
  if (maj == 0) return {};
  std::error_code ec;
  // The link leads into the device tree: 8:17 may resolve to ".../block/sdb/sdb1". That folder has
  // a "partition" file, so its parent's name "sdb" is the answer; 8:16 resolves to
  // ".../block/sdb", which has none and gives its own name.
  const fs::path sys = fs::canonical(fmt::format("/sys/dev/block/{}:{}", maj, min), ec);
  if (ec) return {};
  return (fs::exists(sys / "partition", ec) ? sys.parent_path() : sys).filename().string();
}

// ---- udisks2 over D-Bus ----

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
// g_object_unref takes an untyped pointer, so it does not fit Freer's Free parameter; this wrapper
// has the matching signature.
void unref_object(GDBusConnection* c) { g_object_unref(c); }
using BusPtr = std::unique_ptr<GDBusConnection, Freer<GDBusConnection, unref_object>>;
using VariantPtr = std::unique_ptr<GVariant, Freer<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, Freer<GError, g_error_free>>;

constexpr const char* kUdisks = "org.freedesktop.UDisks2";

// udisks2 names block objects after the device node, bytes outside [A-Za-z0-9] as _XX.
std::string udisks_object_name(std::string_view name) {
  // "sdb1" stays as it is, while "dm-0" becomes "dm_2d0" because "-" is byte 0x2d.
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c)) out.push_back(static_cast<char>(c));
    else out += fmt::format("_{:02x}", c);
  }
  return out;
}

// Blocks until the reply, an error or the timeout. A floating `params` is consumed by the call, so
// callers pass a fresh variant and do not unref it. The reply and the GError are each owned by a
// smart pointer from here on.
Result<VariantPtr> call(GDBusConnection* bus, const char* object, const char* iface, const char* method,
                        GVariant* params) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kUdisks, object, iface, method, params, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr, &raw);
  ErrorPtr err(raw);
  if (!reply) return fail(AppError::Eject("{}.{}: {}", iface, method, err ? err->message : "no reply"));
  return VariantPtr(reply);
}

// Returns a floating variant for call() to consume, so build a new one for each call. The option
// tells udisks2 not to raise an authentication prompt: a request that would need a password is
// refused instead.
GVariant* no_interaction_options() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "auth.no_user_interaction", g_variant_new_boolean(TRUE));
  return g_variant_new("(a{sv})", &b);
}

// Get answers a variant inside a tuple; "(v)" unpacks it with a reference of its own, which the
// returned pointer releases. Any error becomes nullopt, and the value's type is unchecked, so
// callers test it before reading.
std::optional<VariantPtr> property(GDBusConnection* bus, const char* object, const char* iface, const char* name) {
  auto r = call(bus, object, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
  if (!r) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(r->get(), "(v)", &inner);
  return VariantPtr(inner);
}

// False when udisks2 is not there to ask; an error when it was asked and refused.
Result<bool> eject_with_udisks(const MountEntry& m, std::string_view mount_point) {
  // Each `false` below is returned before anything was unmounted, which lets the caller start
  // afresh with umount.
  const std::string node = device_node(m);
  if (node.empty()) return false;
  GError* raw = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  ErrorPtr err(raw);
  if (!bus) return false;
  {
    // NameHasOwner asks the bus itself and does not start the service, so a udisks2 that is
    // installed but not running counts as absent. A failed query leaves `has` at FALSE and ends
    // the same way.
    GError* e2 = nullptr;
    VariantPtr owner(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kUdisks),
                                                 G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr,
                                                 &e2));
    ErrorPtr owned_err(e2);
    gboolean has = FALSE;
    if (owner) g_variant_get(owner.get(), "(b)", &has);
    if (!has) return false;
  }
  // The node is already resolved through its symbolic links, so its last part is the kernel's
  // name: "/dev/mapper/card" arrives here as something like "/dev/dm-0".
  const std::string object =
      "/org/freedesktop/UDisks2/block_devices/" + udisks_object_name(fs::path(node).filename().string());
  // The one step whose failure is an error. Every path after it returns true, because reporting a
  // failure then would send the caller to umount for a volume that is already gone.
  HOLVEX_TRY_VOID(call(bus.get(), object.c_str(), "org.freedesktop.UDisks2.Filesystem", "Unmount",
                       no_interaction_options()));

  // The file system is unmounted: the card is safe. Ejecting the drive is a courtesy.
  auto drive = property(bus.get(), object.c_str(), "org.freedesktop.UDisks2.Block", "Drive");
  if (!drive || !g_variant_is_of_type(drive->get(), G_VARIANT_TYPE_OBJECT_PATH)) return true;
  const std::string drive_path = g_variant_get_string(drive->get(), nullptr);
  // udisks2 gives "/" when no drive object belongs to the block device, so there is nothing to
  // power off.
  if (drive_path == "/") return true;
  // A property that is missing, of another type or false all count as no, so a drive is only asked
  // for what it says it can do.
  auto flag = [&](const char* name) {
    auto v = property(bus.get(), drive_path.c_str(), "org.freedesktop.UDisks2.Drive", name);
    return v && g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v->get());
  };
  // Starts as a success holding a null reply, so a drive that offers neither action causes no
  // warning. A drive that offers both only gets PowerOff.
  Result<VariantPtr> done = VariantPtr();
  if (flag("CanPowerOff"))
    done = call(bus.get(), drive_path.c_str(), "org.freedesktop.UDisks2.Drive", "PowerOff", no_interaction_options());
  else if (flag("Ejectable"))
    done = call(bus.get(), drive_path.c_str(), "org.freedesktop.UDisks2.Drive", "Eject", no_interaction_options());
  if (!done)
    logger()->warn("Device eject failed for {}: {}. The volume is unmounted and can be removed.", mount_point,
                   done.error().message());
  return true;
}

// ---- umount + eject ----

void eject_device(const MountEntry& m, std::string_view mount_point) {
  // `m` was read before the unmount and is still needed here, as the table may no longer hold it.
  // The node is what the tool receives; the disk name is for the comparison below.
  const std::string node = device_node(m);
  const std::string disk = whole_disk(m);
  if (node.empty() || disk.empty() || disk.starts_with("loop") || disk.starts_with("ram") || disk.starts_with("zram"))
    return;  // nothing there to eject
  // Another file system of the same disk is still in use: powering it off would cut it off.
  for (const auto& other : read_mount_table()) {
    // With sdb1 just unmounted and sdb2 still mounted, both give "sdb" and the eject is skipped.
    // The table has to be read after the unmount, or the volume's own entry would match and block
    // each eject.
    if (whole_disk(other) == disk) {
      logger()->warn("Device eject skipped for {}: {} is still mounted from the same disk", mount_point,
                     other.mount_point);
      return;
    }
  }
  ProcessOptions opts;
  opts.time_limit = kToolTimeLimit;
  auto out = run_process("eject", {node}, opts);
  // `!out` comes first because the other tests dereference the result. A failure is only logged,
  // since the unmount has already succeeded.
  if (!out || out->exit_code != 0 || out->timed_out)
    logger()->warn("Device eject failed for {}: {}. The volume is unmounted and can be removed.", mount_point,
                   tool_failure("eject", out));
}

}  // namespace

Result<void> LinuxVolumeSystem::eject(std::string_view mount_point) {
  if (mount_point.empty()) return fail(AppError::Eject("Invalid mount point"));

  // Looked up before anything is unmounted, so both routes work on the same entry and the device
  // is still known afterwards.
  auto entry = mount_at(mount_point);
  if (!entry) return fail(AppError::Eject("Failed to eject {}: no volume is mounted there", mount_point));

  // Keeps the refusal from udisks2, so that when umount fails as well the user sees both reasons.
  std::optional<AppError> first;
  auto by_udisks = eject_with_udisks(*entry, mount_point);
  // True means the volume is unmounted and the work is done. False falls through silently to
  // umount, and an error falls through after a warning.
  if (by_udisks && *by_udisks) return {};
  if (!by_udisks) {
    first = by_udisks.error();
    logger()->warn("Device eject failed for {}: {}. Falling back to umount.", mount_point, first->message());
  }

  ProcessOptions opts;
  opts.time_limit = kToolTimeLimit;
  // Passes the mount table's spelling of the path, not the caller's: "/media/card/" finds the
  // entry "/media/card".
  auto out = run_process("umount", {entry->mount_point}, opts);
  if (!out || out->timed_out || out->exit_code != 0) {
    const std::string why = tool_failure("umount", out);
    if (first)
      return fail(AppError::Eject("Failed to eject {}: {}; umount fallback failed: {}", mount_point, first->message(), why));
    return fail(AppError::Eject("Failed to eject {}: {}", mount_point, why));
  }
  // Reached only after umount succeeded; whatever happens to the device, the answer is success.
  eject_device(*entry, mount_point);
  return {};
}

}  // namespace holvex::platform
