#pragma once
// The read-only state of the whole disk behind a mounted volume: BLKROSET/BLKROGET on the
// disk's device node plus a read-only remount of the mount point, read back through
// /sys/block/<disk>/ro. A fixture volume keeps its state in this process only.
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/volumes.hpp"

namespace holvex::platform {

// The raw text of the read-only probe for the volume's disk ("0\n" / "1\n"; a fixture
// answers the same way). Errors are AppError::WriteProtect.
Result<std::string> read_only_probe_text(const Volume& volume);

// Sets or clears the disk's read-only flag and remounts the mount point to match.
// Needs CAP_SYS_ADMIN; errors are AppError::WriteProtect with the system's text.
Result<void> set_volume_read_only(const Volume& volume, bool read_only);

}  // namespace holvex::platform
