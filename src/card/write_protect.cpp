/*
 * Switches a volume's read-only flag on or off and reads it back to confirm the change. Enabling
 * and disabling share one path: check elevation, look the volume up, set the flag, probe it again.
 * System access goes through the functions in WriteProtectOps, so the logic here holds no state of
 * its own. The first step that fails ends the sequence, and its error is returned.
 */
#include "card/write_protect.hpp"

#include <algorithm>
#include <cctype>

#include "platform/elevation.hpp"

namespace holvex::card {

const char* const kAdminRightsSentence =
    "Write protection needs administrator rights on Windows. The card is still offloaded safely (Holvex only "
    "reads from it); to also lock it, start Holvex with \"Run as administrator\".";

namespace {

// The unsigned char parameter matters: std::isspace is undefined for negative values, which a
// plain char can hold. A text of nothing but white space comes out empty. For example, " True\r\n"
// becomes "true".
std::string trimmed_lower(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

Result<platform::Volume> volume_of(std::string_view mount_point, const WriteProtectOps& ops) {
  if (mount_point.empty()) return fail(AppError::WriteProtect("Invalid mount point"));
  auto v = ops.find_volume(mount_point);
  if (!v) return fail(AppError::WriteProtect(v.error().detail()));
  return v;
}

// Accepts exactly four answers after trimming and lowercasing. Anything else, empty text included,
// is an error rather than a guess at "writable".
Result<bool> probe_volume(const platform::Volume& v, const WriteProtectOps& ops) {
  HOLVEX_TRY(auto text, ops.probe_text(v));
  const std::string out = trimmed_lower(std::move(text));
  if (out == "1" || out == "true") return true;
  if (out == "0" || out == "false") return false;
  return fail(AppError::WriteProtect("Unexpected IsReadOnly probe output: {}", out));
}

Result<void> change(std::string_view mount_point, bool read_only, const WriteProtectOps& ops) {
  // Rights come first, so a process without them gets the administrator sentence before the volume
  // is looked up or touched.
  HOLVEX_TRY(bool elevated, ops.elevated());
  if (!elevated) return fail(AppError::AdminRequired(kAdminRightsSentence));
  HOLVEX_TRY(auto volume, volume_of(mount_point, ops));
  HOLVEX_TRY_VOID(ops.set_read_only(volume, read_only));
  // Success of the set call is not taken as proof. If true was asked for and the probe answers
  // "0", now is false and the call fails with "expected true, got false". A probe that fails here
  // also fails the call, although the flag may already have changed.
  HOLVEX_TRY(bool now, probe_volume(volume, ops));
  if (now != read_only)
    return fail(AppError::WriteProtect("Read-only state verification failed for {}: expected {}, got {}", mount_point,
                                       read_only ? "true" : "false", now ? "true" : "false"));
  return {};
}

}  // namespace

// The returned functions hold a reference to volumes, so it must outlive every copy of them.
WriteProtectOps write_protect_ops(platform::VolumeSystem& volumes) {
  return WriteProtectOps{
      [] { return platform::query_process_elevation(); },
      [&volumes](std::string_view mp) { return volumes.find(mp); },
      [&volumes](const platform::Volume& v) { return volumes.read_only_probe_text(v); },
      [&volumes](const platform::Volume& v, bool ro) { return volumes.set_read_only(v, ro); },
  };
}

Result<bool> probe_read_only(std::string_view mount_point, const WriteProtectOps& ops) {
  HOLVEX_TRY(auto volume, volume_of(mount_point, ops));
  return probe_volume(volume, ops);
}

Result<void> enable_write_protection(std::string_view mount_point, const WriteProtectOps& ops) {
  return change(mount_point, true, ops);
}

Result<void> disable_write_protection(std::string_view mount_point, const WriteProtectOps& ops) {
  return change(mount_point, false, ops);
}

}  // namespace holvex::card
