#pragma once
// A file system in memory whose writes reach its "storage" only when flushed, as a disk's do,
// mounted through FUSE by this process: `cut` is a power cut, taking every file and name back
// to what the last flushes put on the storage. Like a journalled file system, any fsync (of a
// file or a folder) commits every name, folder and attribute as they are then; a file's bytes
// reach the storage only through an fsync of that file, so a file whose name was committed
// but whose bytes never were comes back empty (or as its last flushed bytes). syncfs sends a
// FUSE file system nothing and flushes nothing. After a cut the file system is mounted again,
// with the kernel's caches empty, as after a restart. Needs root, /dev/fuse and libfuse3:
// `mounted` says whether it worked and `why` what stopped it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace holvex::test {

class CutFs {
public:
  explicit CutFs(std::filesystem::path mount_point);
  ~CutFs();
  CutFs(const CutFs&) = delete;
  CutFs& operator=(const CutFs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& mount() const { return mount_; }

  // What a cut took away.
  struct Lost {
    std::size_t names = 0;       // files and folders whose names never reached the storage
    std::size_t contents = 0;    // files whose bytes differ from what is on the storage
    std::uint64_t bytes = 0;     // the bytes of those files not on the storage
    std::string describe() const;
  };
  // Waits for the requests in flight (the writer is dead by then), drops everything not on
  // the storage, and mounts the file system again.
  Lost cut();

  // While on, every open of a file waits (as on a stalled network path) until it is turned
  // off or the file system is unmounted; `stalled_opens` counts the opens waiting now.
  void stall_opens(bool on);
  std::size_t stalled_opens() const;
  // Likewise for a look at the file system's space (statfs, as df or statvfs ask).
  void stall_statfs(bool on);
  std::size_t stalled_statfs() const;
  // Likewise for a listing of a folder's names (readdir).
  void stall_listings(bool on);
  std::size_t stalled_listings() const;
  // Likewise for a write of a file's bytes (what a loop device over a file here sends).
  void stall_writes(bool on);
  std::size_t stalled_writes() const;
  // Likewise for a read of a file's bytes (a card whose reads stop midway).
  void stall_reads(bool on);
  std::size_t stalled_reads() const;
  // While above zero, every read of a file's bytes answers only after `pace` (bounded by the
  // unmount): a disk or network share that is slow but keeps moving.
  void pace_reads(std::chrono::milliseconds pace);
  // Likewise for a look at a name's attributes (each step of a path's lookup, a stat): a
  // mount whose every lookup hangs.
  void stall_lookups(bool on);
  std::size_t stalled_lookups() const;

  // Holds the first read of the file at `path` (as the file system names it: "/CLIP/B.mov")
  // that starts at byte `from` or later, until release_read(), the unmount, or 30 s; every
  // other read goes on. `read_held` says whether that read waits now. Meanwhile the file can
  // be written through a descriptor opened before, or replaced (an open of it waits for the
  // held read: the kernel drops the file's cached pages at each open). A file removed or
  // renamed over while open stays readable through its open descriptors, as on a disk.
  void hold_read(const std::string& path, std::uint64_t from);
  bool read_held() const;
  void release_read();

  // While on, a read through a descriptor opened O_NONBLOCK answers EAGAIN, as a file
  // system may that honours the flag for files; `refused_reads` counts those answers.
  void refuse_nonblocking_reads(bool on);
  std::size_t refused_reads() const;

  struct State;

private:
  void start();
  void stop();

  std::filesystem::path mount_;
  std::unique_ptr<State> state_;
  bool mounted_ = false;
  std::string connection_;  // the mount's entry under /sys/fs/fuse/connections ("" when unknown)
  std::string why_;
};

}  // namespace holvex::test
