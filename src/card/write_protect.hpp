#pragma once
// Locking a card's disk against writing: the rights check, the change, and the probe that
// verifies it, in that order.
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/volumes.hpp"

namespace holvex::card {

// What write protection asks of the system; tests put their own in.
struct WriteProtectOps {
  std::function<Result<bool>()> elevated;
  std::function<Result<platform::Volume>(std::string_view mount_point)> find_volume;
  std::function<Result<std::string>(const platform::Volume&)> probe_text;
  std::function<Result<void>(const platform::Volume&, bool read_only)> set_read_only;
};

// The process's elevation and the volumes' read-only flag.
WriteProtectOps write_protect_ops(platform::VolumeSystem& volumes);

extern const char* const kAdminRightsSentence;

Result<bool> probe_read_only(std::string_view mount_point, const WriteProtectOps& ops);
Result<void> enable_write_protection(std::string_view mount_point, const WriteProtectOps& ops);
Result<void> disable_write_protection(std::string_view mount_point, const WriteProtectOps& ops);

}  // namespace holvex::card
