#pragma once
// The fixture backend of the volumes (a test aid, see the README's "Fixture volumes"): the
// list comes from a JSON file read again at every call, so adding or removing an entry
// mounts or unmounts that "card". Eject and write protection of a fixture volume act on
// nothing but the fixture, and only in this process: write protection is a flag kept here
// (locking a folder that is a mount of its own flushes that file system first, as a card's
// lock does), eject takes the volume out of the list until it leaves the file.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux_volumes.hpp"
#include "platform/volumes.hpp"

namespace holvex::platform {

// Reads a fixture file. A missing file is an empty list; a malformed one an AppError.
Result<std::vector<Volume>> read_fixture_volumes(const std::string& path);

class FixtureVolumeSystem final : public VolumeSystem {
public:
  explicit FixtureVolumeSystem(std::string path) : path_(std::move(path)) {}

  // The file's volumes less the ejected ones; a file that cannot be read as a list is
  // logged and lists none.
  std::vector<Volume> list() override;

  Result<std::string> read_only_probe_text(const Volume& volume) override;
  Result<void> set_read_only(const Volume& volume, bool read_only) override;

  // A listed volume leaves the list; a mount point the file does not list is the
  // system's, and the system ejects it.
  Result<void> eject(std::string_view mount_point) override;

  const std::string& path() const { return path_; }

private:
  std::string path_;
  LinuxVolumeSystem system_;
  std::mutex mu_;
  std::set<std::string, std::less<>> hidden_;           // ejected mount points still in the file
  std::map<std::string, bool, std::less<>> read_only_;  // mount point -> read-only
};

}  // namespace holvex::platform
