#include "offload/copy.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "db/journal.hpp"

namespace holvex::offload {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = base::AlignedBuffer::kBlockSize;
// Blocks of the source read ahead of the writes: the bound on the copy's memory, with one
// block per read-back thread.
constexpr std::size_t kSourceBlocks = 4;
// Card files opened and hinted ahead of the one being read, so that the card works on
// several requests at once instead of waiting for each small file in turn.
constexpr std::size_t kSourceOpenAhead = 32;
constexpr std::uint64_t kSourceHintBytes = 32ull * 1024 * 1024;
// How far the card is asked ahead of the block being read within one file.
constexpr std::uint64_t kSourceAhead = 32ull * 1024 * 1024;
// Flush threads, and part files handed to them before the writer waits: bounds the open
// descriptors of a batch.
constexpr std::size_t kFlushThreads = 8;
constexpr std::size_t kFlushQueue = 64;
// Threads reading a batch's copies back, per destination.
constexpr std::size_t kBatchReadLanes = 4;
// Batches flushed and read back while the next one is written: on a disk whose flush takes
// a while, the writes go on through one batch's flush and the read-back of the one before.
// A large file has one copy in flight beside the one being written, which bounds the
// read-back blocks it holds.
constexpr std::size_t kBatchesInFlight = 2;
constexpr std::size_t kBatchReadBlock = 256 * 1024;
// Blocks written between two looks at whether a destination folder is still where it was
// (besides the look before each unit and before its copies are moved into place).
constexpr std::uint64_t kLossCheckBlocks = 64;
// The longest name a file system takes (bytes).
constexpr std::size_t kNameMax = 255;

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_acquire); }

std::string lossy(const fs::path& p) { return base::path_to_utf8_lossy(p); }

// A source that is not a regular file: the one failure of our own among the system's.
const std::error_code& not_regular_error() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "holvex-copy"; }
    std::string message(int) const override { return "not a regular file"; }
  } category;
  static const std::error_code code{1, category};
  return code;
}

// A card file opened for its one read: never blocking on the open (a FIFO put where a listed
// file was), never through a link, and no FIFO, socket or device (its read would block or
// never end). A folder fails at its first read. O_NONBLOCK is left set: a regular file's
// reads ignore it (base::read_full deals with a file system that does not). `st` receives
// what the open found.
std::expected<base::UniqueFd, std::error_code> open_source(const fs::path& path, struct stat& st) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(base::last_os_error());
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::last_os_error());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(not_regular_error());
  return fd;
}

// Whether the card file read through `fd` is other than the one listed, or changed while it
// was read: the file opened must have the times the listing saw, the descriptor after the
// last read the times and size the open found (an overwrite in place keeps the size but not
// the times), and the name must still lead to that file (a replacement by rename leaves the
// descriptor on the old one; the open file keeps its inode number meanwhile).
bool source_changed(const model::CardFile& file, const struct stat& opened, int fd) {
  const model::FileStamp at_open = model::file_stamp(opened);
  if (file.stamp && *file.stamp != at_open) return true;
  struct stat now;
  if (::fstat(fd, &now) != 0 || model::file_stamp(now) != at_open || now.st_size != opened.st_size) return true;
  struct stat named;
  if (::lstat(file.path.c_str(), &named) != 0) return true;
  return named.st_dev != opened.st_dev || named.st_ino != opened.st_ino;
}

// A new part file, never one that is already there. A part file left by an interrupted run
// is ours to replace: removed and created again (the rare case, so the common one costs
// one call). Anything else at the path (a folder) stays and the creation fails.
std::expected<base::UniqueFd, std::error_code> create_part(int dir, const char* name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  base::UniqueFd fd(::openat(dir, name, kFlags, 0644));
  if (fd) return fd;
  std::error_code err = base::last_os_error();
  if (err != std::errc::file_exists) return std::unexpected(err);
  ::unlinkat(dir, name, 0);
  base::UniqueFd again(::openat(dir, name, kFlags, 0644));
  if (again) return again;
  return std::unexpected(base::last_os_error());
}

bool hashes_match(const std::vector<base::FileHash>& source, const std::vector<base::FileHash>& copy) {
  if (source.empty() || copy.empty()) return false;
  return std::all_of(source.begin(), source.end(), [&](const base::FileHash& s) {
    return std::any_of(copy.begin(), copy.end(), [&](const base::FileHash& c) { return c == s; });
  });
}

// Hashes an open copy to its end. `stop` is asked before every block. The storage is read
// ahead by the kernel's sequential read-ahead alone: asking for the next blocks by hand
// (POSIX_FADV_WILLNEED) blocked the hashing thread and made the read-back slower.
template <class Stop>
Result<std::vector<base::FileHash>> hash_copy(VerifyHandle& h, base::AlignedBuffer& buf,
                                              std::span<const base::HashAlgorithm> algorithms,
                                              std::atomic<std::uint64_t>& verified_bytes, const Stop& stop) {
  base::MultiHasher hasher(algorithms);
  for (;;) {
    if (stop()) return fail(AppError::Cancelled("cancelled"));
    auto n = read_block_for_verify(h, buf);
    if (!n) return fail(AppError::Io("verify read: {}", n.error().message()));
    if (*n == 0) break;
    hasher.update(buf.first(*n));
    verified_bytes.fetch_add(*n, std::memory_order_relaxed);
    if (*n < buf.size()) break;
  }
  // What was read back, or written and read past, is not needed again: leave the memory to
  // the next copies.
  if (h.mode != ReadBackMode::Cached) (void)base::drop_cached_pages(h.fd.get());
  return std::move(hasher).finish();
}

// A batch's small copy opened for its read-back with O_DIRECT: its bytes come from the
// storage whatever the cache holds, in a request or two, without first dropping its pages,
// checking each of them gone and reading them into memory again. Where the file system
// refuses O_DIRECT, the checked buffered way.
std::expected<VerifyHandle, std::error_code> open_small_for_verify_at(int dir, const char* name) {
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EINVAL) return open_for_verify_at(dir, name);
    return std::unexpected(base::last_os_error());
  }
  VerifyHandle h;
  h.fd = base::UniqueFd(fd);
  h.mode = ReadBackMode::Unbuffered;
  return h;
}

// ---------------------------------------------------------------------------------------
// The card's side: one thread reads the listed files in order into a fixed pool of blocks,
// a few files opened and hinted ahead, so the card is read while the copies are written,
// flushed and read back.

class SourceReader {
public:
  enum class Kind { Data, End, OpenFailed, ReadFailed, Stopped };
  struct Event {
    Kind kind = Kind::Stopped;
    std::size_t file = 0;
    base::AlignedBuffer* buf = nullptr;  // Data only: give it back with release()
    std::size_t len = 0;
    std::error_code err;
    bool changed = false;  // End only: the file changed on the card (source_changed)
  };

  SourceReader(std::span<const model::CardFile> files, const std::atomic<bool>* cancel)
      : files_(files), cancel_(cancel) {
    for (std::size_t i = 0; i < std::min(kSourceBlocks, std::max<std::size_t>(1, files.size() * 2)); ++i) {
      leases_.emplace_back();
      free_.push_back(&*leases_.back());
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;  // read on the caller's thread, one block at a time
    }
  }
  ~SourceReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  SourceReader(const SourceReader&) = delete;
  SourceReader& operator=(const SourceReader&) = delete;

  // The next event, in file order.
  Event next() {
    if (inline_) return next_inline();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || reader_done_; });
    if (events_.empty()) return Event{};
    Event e = events_.front();
    events_.pop_front();
    cv_.notify_all();
    return e;
  }
  void release(Event& e) {
    if (!e.buf) return;
    {
      std::lock_guard lock(mu_);
      free_.push_back(e.buf);
    }
    e.buf = nullptr;
    cv_.notify_all();
  }

private:
  struct Opened {
    std::expected<base::UniqueFd, std::error_code> fd;
    std::uint64_t hinted = 0;
    struct stat st {};
  };

  Opened open_ahead(std::size_t i) {
    Opened o;
    o.fd = open_source(files_[i].path, o.st);
    if (o.fd) {
      ::posix_fadvise(o.fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      o.hinted = std::min<std::uint64_t>(files_[i].size, kSourceHintBytes);
      base::read_ahead(o.fd->get(), 0, o.hinted);
    }
    return o;
  }

  void fill_window(std::size_t current) {
    while (next_open_ < files_.size() && next_open_ - current < kSourceOpenAhead &&
           (next_open_ == current || hinted_ < kSourceHintBytes)) {
      ahead_.push_back(open_ahead(next_open_++));
      hinted_ += ahead_.back().hinted;
    }
  }

  bool push(Event e) {
    std::lock_guard lock(mu_);
    if (stop_) return false;
    events_.push_back(e);
    cv_.notify_all();
    return true;
  }

  base::AlignedBuffer* take_free() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stop_ || !free_.empty(); });
    if (stop_) return nullptr;
    auto* b = free_.back();
    free_.pop_back();
    return b;
  }

  void run() {
    for (std::size_t i = 0; i < files_.size(); ++i) {
      fill_window(i);
      Opened o = std::move(ahead_.front());
      ahead_.pop_front();
      hinted_ -= o.hinted;
      if (!o.fd) {
        if (!push(Event{Kind::OpenFailed, i, nullptr, 0, o.fd.error()})) break;
        continue;
      }
      bool stopped = false;
      std::uint64_t offset = 0, hinted = o.hinted;
      for (;;) {
        if (is_set(cancel_)) {
          stopped = true;
          break;
        }
        // A large file keeps the card busy ahead of the blocks being read, beyond the
        // kernel's own small read-ahead.
        if (const std::uint64_t want = std::min(files_[i].size, offset + kSourceAhead); hinted < want) {
          base::read_ahead(o.fd->get(), hinted, want - hinted);
          hinted = want;
        }
        base::AlignedBuffer* buf = take_free();
        if (!buf) {
          stopped = true;
          break;
        }
        auto n = base::read_full(o.fd->get(), buf->data(), kBlock);
        if (n) offset += *n;
        if (!n || *n == 0) {
          std::lock_guard lock(mu_);
          free_.push_back(buf);
        }
        if (!n) {
          stopped = !push(Event{Kind::ReadFailed, i, nullptr, 0, n.error()});
          break;
        }
        if (*n > 0 && !push(Event{Kind::Data, i, buf, *n, {}})) {
          stopped = true;
          break;
        }
        if (*n < kBlock) {
          stopped = !push(Event{Kind::End, i, nullptr, 0, {}, source_changed(files_[i], o.st, o.fd->get())});
          break;
        }
      }
      if (stopped) break;
    }
    std::lock_guard lock(mu_);
    reader_done_ = true;
    cv_.notify_all();
  }

  // Without a thread: the same events, read when asked.
  Event next_inline() {
    if (inline_file_ >= files_.size()) return Event{};
    const std::size_t i = inline_file_;
    if (!inline_fd_) {
      fill_window(i);
      Opened o = std::move(ahead_.front());
      ahead_.pop_front();
      hinted_ -= o.hinted;
      if (!o.fd) {
        ++inline_file_;
        return Event{Kind::OpenFailed, i, nullptr, 0, o.fd.error()};
      }
      inline_fd_ = std::move(*o.fd);
      inline_st_ = o.st;
    }
    auto end_file = [&] {
      inline_fd_.reset();
      ++inline_file_;
    };
    auto ended = [&] {
      const bool changed = source_changed(files_[i], inline_st_, inline_fd_.get());
      end_file();
      return Event{Kind::End, i, nullptr, 0, {}, changed};
    };
    if (inline_ended_) {
      inline_ended_ = false;
      return ended();
    }
    base::AlignedBuffer* buf = free_.back();
    auto n = base::read_full(inline_fd_.get(), buf->data(), kBlock);
    if (!n) {
      end_file();
      return Event{Kind::ReadFailed, i, nullptr, 0, n.error()};
    }
    if (*n == 0) return ended();
    free_.pop_back();
    if (*n < kBlock) inline_ended_ = true;
    return Event{Kind::Data, i, buf, *n, {}};
  }

  std::span<const model::CardFile> files_;
  const std::atomic<bool>* cancel_;
  std::deque<base::BlockLease> leases_;
  std::vector<base::AlignedBuffer*> free_;
  std::deque<Event> events_;
  std::deque<Opened> ahead_;  // reader thread (or inline caller) only
  std::size_t next_open_ = 0;
  std::uint64_t hinted_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, reader_done_ = false, inline_ = false;
  base::UniqueFd inline_fd_;
  struct stat inline_st_ {};
  std::size_t inline_file_ = 0;
  bool inline_ended_ = false;
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------
// Flushes: part files and folders synced by a small pool, so that a batch's many flushes
// are in flight together and the file system commits them together.

struct FlushGroup {
  std::size_t pending = 0;  // guarded by the pool's mutex
};

class FlushPool {
public:
  FlushPool() = default;
  ~FlushPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  FlushPool(const FlushPool&) = delete;
  FlushPool& operator=(const FlushPool&) = delete;

  // fsync then close; the first error of the two lands in `result`.
  void flush_file(base::UniqueFd fd, std::error_code& result, FlushGroup& group) {
    add(Task{std::move(fd), {}, &result, &group, {}});
  }
  // Opens the folder and fsyncs it.
  void sync_folder(fs::path folder, std::error_code& result, FlushGroup& group) {
    add(Task{base::UniqueFd(), std::move(folder), &result, &group, {}});
  }
  // Any other work that waits for the storage.
  void run(std::function<void()> fn, FlushGroup& group) {
    add(Task{base::UniqueFd(), {}, nullptr, &group, std::move(fn)});
  }
  void wait(FlushGroup& group) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return group.pending == 0; });
  }
  bool done(FlushGroup& group) {
    std::lock_guard lock(mu_);
    return group.pending == 0;
  }

private:
  struct Task {
    base::UniqueFd fd;
    fs::path folder;
    std::error_code* result;
    FlushGroup* group;
    std::function<void()> fn;
  };

  static void run_task(Task& t) {
    if (t.fn) {
      t.fn();
      return;
    }
    if (!t.folder.empty()) {
      base::UniqueFd dir(::open(t.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir || ::fsync(dir.get()) != 0) *t.result = base::last_os_error();
      return;
    }
    if (::fsync(t.fd.get()) != 0) {
      *t.result = base::last_os_error();
      t.fd.reset();
    } else if (const int err = t.fd.reset(); err != 0) {
      *t.result = base::os_error(err);
    }
  }

  void add(Task t) {
    std::unique_lock lock(mu_);
    ++t.group->pending;
    cv_.wait(lock, [&] { return queue_.size() < kFlushQueue; });
    queue_.push_back(std::move(t));
    if (idle_ == 0 && threads_.size() < kFlushThreads) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        if (threads_.empty()) {
          // No thread at all: flush here.
          Task mine = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          run_task(mine);
          lock.lock();
          --mine.group->pending;
          cv_.notify_all();
          return;
        }
      }
    }
    cv_.notify_all();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      Task t = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
      lock.unlock();
      run_task(t);
      lock.lock();
      --t.group->pending;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

// ---------------------------------------------------------------------------------------
// Writes of one block to every destination at once, one thread each, while the calling
// thread hashes it: a slow destination does not hold up the others' page-cache copies,
// and on a busy machine the copies get more than one core.

class BlockWriters {
public:
  explicit BlockWriters(std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      try {
        threads_.emplace_back([this, k] { work(k); });
      } catch (const std::system_error&) {
        break;  // the rest written on the calling thread
      }
    }
  }
  ~BlockWriters() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  BlockWriters(const BlockWriters&) = delete;
  BlockWriters& operator=(const BlockWriters&) = delete;

  // Runs write(k) for every k < n, on the helpers where there are, and mine() here; returns
  // once all have ended.
  void run(std::size_t n, const std::function<void(std::size_t)>& write, const std::function<void()>& mine) {
    const std::size_t helped = std::min(n, threads_.size());
    {
      std::lock_guard lock(mu_);
      job_ = &write;
      jobs_ = helped;
      remaining_ = helped;
      ++generation_;
    }
    if (helped > 0) cv_.notify_all();
    mine();
    for (std::size_t k = helped; k < n; ++k) write(k);
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return remaining_ == 0; });
    job_ = nullptr;
  }

private:
  void work(std::size_t k) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      if (k >= jobs_) continue;
      const auto* job = job_;
      lock.unlock();
      (*job)(k);
      lock.lock();
      if (--remaining_ == 0) done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::vector<std::thread> threads_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t jobs_ = 0, remaining_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// ---------------------------------------------------------------------------------------
// The copy of one file to every destination, across the stages of its unit.

enum class DestState { Pending, Existing, Decided };

// A folder below a destination folder (or that folder itself), held open while copies are
// made in it.
struct Folder {
  fs::path rel;   // below the destination folder; empty for the folder itself
  fs::path path;  // whole, for the messages
  int fd = -1;
  base::UniqueFd owned;  // none for the destination folder itself

  Folder() = default;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
};

struct Dest {
  fs::path root;
  fs::path final_path;  // whole paths, for the messages and the journal
  fs::path part_path;
  // Every operation on the copy goes through its folder by name.
  std::shared_ptr<const Folder> folder;
  std::string name, part_name;
  std::optional<std::int64_t> journal_id;
  base::UniqueFd fd;
  DestState state = DestState::Decided;
  std::optional<DestinationOutcome> outcome;
  bool moved = false;          // renamed into place by this copy
  bool flushing = false;       // handed to the flush pool
  std::optional<std::string> journal_failure;  // written with the unit's journal transaction
  // Filled by the flush pool and the read-back threads while the unit is away from the
  // calling thread. Plain fields: assigning a read-back's result whole into an optional
  // holding an expected gave a freed error text in optimised GCC 12 builds.
  std::error_code flush_error;
  bool read = false;
  std::vector<base::FileHash> hashes;
  std::optional<AppError> read_error;
};

struct FileJob {
  std::size_t index = 0;
  const model::CardFile* file = nullptr;
  std::vector<Dest> dests;
  std::vector<base::FileHash> hashes;
  std::optional<std::string> error;  // failed as a whole
};

// Consecutive files that travel the stages together: one large file, or a batch of small
// ones.
struct Unit {
  std::vector<std::unique_ptr<FileJob>> files;
  bool large = false;
  FlushGroup flushes;
  std::vector<std::thread> readers;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t readers_running = 0;  // guarded by mu
  std::atomic<bool> abort{false};
  bool any_read = false;
  bool interrupted = false;  // a read-back was stopped by the cancel
  std::unordered_set<std::string> names;  // lower-cased relative paths
  // Once renamed: its folder syncs and journal transaction, run by the pool while the next
  // unit is written; the results follow as soon as they end.
  FlushGroup settling;
  bool given_up = false;

  Unit() = default;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  ~Unit() {
    for (auto& t : readers)
      if (t.joinable()) t.join();
  }
};

// How a batch's copies on the file system holding `folder` reach the storage. On the local
// block file systems one syncfs writes every file's data, as an fsync of each would; on the
// FAT family (vfat, exfat) syncfs writes the data but sends the device no cache flush, which
// any fsync there does, so one fsync of a copy of the batch follows it. FUSE and network
// file systems are flushed file by file.
enum class BatchFlush { PerFile, Syncfs, SyncfsThenFsync };

BatchFlush batch_flush_for(const DestinationFolder& folder) {
  struct statfs st;
  if (!folder.usable() || ::fstatfs(folder.fd(), &st) != 0) return BatchFlush::PerFile;
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // f2fs
    case 0x7366746e:  // ntfs3
    case 0x482b:      // hfsplus
      return BatchFlush::Syncfs;
    case 0x2011BAB0:  // exfat
    case 0x4d44:      // vfat
      return BatchFlush::SyncfsThenFsync;
    default:
      return BatchFlush::PerFile;
  }
}

std::string parent_of(const std::string& rel) {
  const auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

class Pipeline {
public:
  Pipeline(std::span<const model::CardFile> files, std::span<const DestinationFolder> roots,
           const CopyOptions& options, CopyProgressSink& progress, const CopyCallbacks& callbacks)
      : files_(files),
        roots_(roots),
        current_(roots.size()),
        lost_(roots.size()),
        options_(options),
        progress_(progress),
        callbacks_(callbacks),
        cancel_(options.cancel.get()),
        reader_(files, options.cancel.get()),
        writers_(roots.size()) {
    for (const auto& r : roots) {
      const BatchFlush how = batch_flush_for(r);
      syncfs_flushes_.push_back(how != BatchFlush::PerFile);
      device_flush_after_syncfs_.push_back(how == BatchFlush::SyncfsThenFsync);
    }
  }
  // The pool's tasks point into the units: none may outlive its unit.
  ~Pipeline() {
    std::vector<Unit*> units{settling_.get()};
    for (auto& u : in_flight_) units.push_back(u.get());
    for (Unit* u : units) {
      if (!u) continue;
      pool_.wait(u->flushes);
      pool_.wait(u->settling);
    }
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Result<void> run();

private:
  std::size_t unit_end(std::size_t begin) const;
  std::unique_ptr<Unit> prepare(std::size_t begin, std::size_t end);
  void prepare_destinations(FileJob& job);
  // A folder that cannot be made or entered: where, and why in words.
  using FolderResult = std::expected<std::shared_ptr<const Folder>, std::pair<fs::path, std::string>>;
  FolderResult folder_below(std::size_t k, const fs::path& rel);
  bool check_lost(std::size_t k);
  std::string failure_on(std::size_t k, std::string msg);
  void fail_lost(FileJob& job);
  void journal_pending(Unit& unit);
  bool write_file(Unit& unit, FileJob& job);  // false: cancelled
  void whole_file_failure(FileJob& job, const std::string& msg);
  void flush_unit(Unit& unit);
  void start_read_back(Unit& unit);
  void read_back(Unit& unit, std::size_t dest, std::size_t lane, std::size_t lanes);
  void wait_read_back(Unit& unit, bool draining);
  void join_readers(Unit& unit);
  void apply(std::unique_ptr<Unit> unit);
  void settle(Unit& unit);
  void sync_and_journal(Unit& unit);
  void conclude_settled(bool wait);
  void give_up_unit(Unit& unit, const std::string& reason);
  void move_into_place(FileJob& job, Dest& d);
  void write_journal(Unit& unit, const std::vector<std::int64_t>& completed);
  Result<void> cancel_at(std::unique_ptr<Unit> unit, std::size_t k);
  std::unique_ptr<Unit> oldest_in_flight();
  void report_verified();

  void record(Dest& d, CopyStatus status, bool verified, std::optional<std::string> error) {
    d.outcome = DestinationOutcome{lossy(d.root), lossy(d.final_path), std::move(error), verified, status};
    d.state = DestState::Decided;
  }
  void fail_dest(Dest& d, std::string msg) { record(d, CopyStatus::Failed, false, std::move(msg)); }
  // Deletes a pending destination's part file; its journal row is closed as failed with
  // the unit's journal transaction.
  void give_up(Dest& d, const std::string& reason) {
    d.fd.reset();
    if (d.folder) ::unlinkat(d.folder->fd, d.part_name.c_str(), 0);
    if (d.journal_id) d.journal_failure = reason;
  }
  void give_up_and_fail(Dest& d, const std::string& msg) {
    give_up(d, msg);
    fail_dest(d, msg);
  }
  FileCopyResult result_of(FileJob& job);

  std::span<const model::CardFile> files_;
  std::span<const DestinationFolder> roots_;
  // Per destination: the folder the last file went into, and why the destination folder is
  // lost once it is (every later file fails there with it).
  std::vector<std::shared_ptr<const Folder>> current_;
  std::vector<std::optional<std::string>> lost_;
  std::uint64_t blocks_since_check_ = 0;
  const CopyOptions& options_;
  CopyProgressSink& progress_;
  const CopyCallbacks& callbacks_;
  const std::atomic<bool>* cancel_;
  SourceReader reader_;
  BlockWriters writers_;
  std::vector<bool> syncfs_flushes_;             // per destination
  std::vector<bool> device_flush_after_syncfs_;  // per destination
  std::vector<std::error_code> write_errors_;
  FlushPool pool_;
  std::deque<std::unique_ptr<Unit>> in_flight_;  // being flushed and read back, oldest first
  std::unique_ptr<Unit> settling_;   // renamed, its folders being synced
  std::atomic<std::uint64_t> verified_{0};
  std::uint64_t reported_ = 0;
  bool cancelled_ = false;  // a unit was given up: every later one is too
};

std::size_t Pipeline::unit_end(std::size_t begin) const {
  if (files_[begin].size > kSmallFileMax) return begin + 1;
  const std::string folder = parent_of(files_[begin].relative_path);
  std::unordered_set<std::string> names{base::lower_for_comparison(files_[begin].relative_path)};
  std::uint64_t bytes = files_[begin].size;
  std::size_t end = begin + 1;
  while (end < files_.size() && end - begin < kBatchFiles) {
    const auto& f = files_[end];
    if (f.size > kSmallFileMax || bytes + f.size > kBatchBytes || parent_of(f.relative_path) != folder) break;
    // Two names one case-blind destination takes for one file wait for each other.
    if (!names.insert(base::lower_for_comparison(f.relative_path)).second) break;
    bytes += f.size;
    ++end;
  }
  return end;
}

// A copy's place below the destination folder: its native name, never ".." or a root.
fs::path relative_of(const model::CardFile& file) {
  return file.relative_native.empty() ? model::join_relative_folder(fs::path(), file.relative_path)
                                      : file.relative_native;
}

bool is_plain_relative(const fs::path& rel) {
  if (rel.empty() || rel.has_root_path()) return false;
  return std::none_of(rel.begin(), rel.end(), [](const fs::path& c) { return c.empty() || c == "." || c == ".."; });
}

Pipeline::FolderResult Pipeline::folder_below(std::size_t k, const fs::path& rel) {
  if (current_[k] && current_[k]->rel == rel) return current_[k];
  auto f = std::make_shared<Folder>();
  f->rel = rel;
  f->path = roots_[k].path();
  f->fd = roots_[k].fd();
  for (const auto& part : rel) {
    f->path /= part;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(f->fd, part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(f->fd, part.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(std::pair(f->path, base::last_os_error().message()));
      fd = ::openat(f->fd, part.c_str(), kFlags);
    }
    if (fd < 0) {
      const std::string why = base::last_os_error().message();
      // A link there is never entered: what it names is not the destination's.
      struct stat st;
      if (::fstatat(f->fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        return std::unexpected(std::pair(f->path, fmt::format("{} is {}, not a folder of the destination's own",
                                                              lossy(f->path), base::entry_kind_text(st.st_mode))));
      return std::unexpected(std::pair(f->path, why));
    }
    f->owned = base::UniqueFd(fd);
    f->fd = fd;
  }
  current_[k] = f;
  return current_[k];
}

// Whether destination k's folder is lost; the first time it is, the reason is kept and
// told.
bool Pipeline::check_lost(std::size_t k) {
  if (lost_[k]) return true;
  auto why = roots_[k].lost();
  if (!why) return false;
  base::log::logger("holvex_lib::offload::copy")->warn("Offload: destination lost: {}", *why);
  lost_[k] = std::move(*why);
  return true;
}

// What an operation that failed on destination k tells: the folder's loss where that is the
// cause (a folder removed answers "No such file or directory" to what is made in it).
std::string Pipeline::failure_on(std::size_t k, std::string msg) {
  return check_lost(k) ? *lost_[k] : std::move(msg);
}

// Gives up the file's copies on every lost destination.
void Pipeline::fail_lost(FileJob& job) {
  for (std::size_t k = 0; k < job.dests.size(); ++k) {
    Dest& d = job.dests[k];
    if (!lost_[k] || d.state == DestState::Decided) continue;
    if (d.state == DestState::Pending) give_up_and_fail(d, *lost_[k]);
    else fail_dest(d, *lost_[k]);
  }
}

void Pipeline::prepare_destinations(FileJob& job) {
  const model::CardFile& file = *job.file;
  const fs::path rel = relative_of(file);
  const bool plain = is_plain_relative(rel);
  job.dests.resize(roots_.size());
  for (std::size_t i = 0; i < roots_.size(); ++i) {
    Dest& d = job.dests[i];
    d.root = roots_[i].path();
    d.final_path = d.root / rel;
    if (lost_[i]) {
      fail_dest(d, *lost_[i]);
      continue;
    }
    if (!plain) {
      fail_dest(d, fmt::format("Refusing unsafe relative path: {}", lossy(rel)));
      continue;
    }
    auto folder = folder_below(i, rel.parent_path());
    if (!folder) {
      fail_dest(d, failure_on(i, fmt::format("Cannot create {}: {}", lossy(folder.error().first), folder.error().second)));
      continue;
    }
    d.folder = std::move(*folder);
    d.name = rel.filename().native();
    struct stat st;
    if (::fstatat(d.folder->fd, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(st.st_mode)) {
        fail_dest(d, fmt::format("{} exists and is not a regular file; not overwriting", lossy(d.final_path)));
      } else if (static_cast<std::uint64_t>(st.st_size) == file.size) {
        d.state = DestState::Existing;
      } else {
        fail_dest(d, fmt::format("A different file already exists at {} ({} bytes, source is {} bytes); not overwriting",
                                 lossy(d.final_path), st.st_size, file.size));
      }
      continue;
    }
    d.part_name = part_name_for(d.name);
    d.part_path = d.final_path.parent_path() / d.part_name;
    d.state = DestState::Pending;
  }
}

// One transaction for the rows of every pending destination of the unit: the database
// syncs once per batch instead of once per file and destination.
void Pipeline::journal_pending(Unit& unit) {
  if (!options_.journal) return;
  std::vector<std::pair<FileJob*, Dest*>> pending;
  for (auto& job : unit.files)
    for (auto& d : job->dests)
      if (d.state == DestState::Pending) pending.emplace_back(job.get(), &d);
  if (pending.empty()) return;
  std::vector<std::optional<AppError>> errors(pending.size());
  auto committed = options_.journal->transaction([&](db::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // Native bytes, so that start-up recovery can find a part file whatever its name.
      auto id = db::journal_begin(c, "copy_temp", pending[i].first->file->path.native(),
                                  pending[i].second->part_path.native());
      if (id) pending[i].second->journal_id = *id;
      else errors[i] = id.error();
    }
    return {};
  });
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!committed) {
      pending[i].second->journal_id.reset();
      errors[i] = committed.error();
    }
    if (errors[i])
      base::log::logger("holvex_lib::offload::copy")
          ->warn("Journal begin failed for {}: {}", lossy(pending[i].second->part_path), format_app_error(*errors[i]));
  }
}

std::unique_ptr<Unit> Pipeline::prepare(std::size_t begin, std::size_t end) {
  for (std::size_t k = 0; k < roots_.size(); ++k) {
    (void)check_lost(k);
    // Each unit opens its folders afresh below the destination folder: one removed meanwhile
    // is made again there, not written into as it was.
    current_[k].reset();
  }
  blocks_since_check_ = 0;
  auto unit = std::make_unique<Unit>();
  unit->large = end == begin + 1 && files_[begin].size > kSmallFileMax;
  for (std::size_t i = begin; i < end; ++i) {
    auto job = std::make_unique<FileJob>();
    job->index = i;
    job->file = &files_[i];
    prepare_destinations(*job);
    unit->names.insert(base::lower_for_comparison(files_[i].relative_path));
    unit->files.push_back(std::move(job));
  }
  journal_pending(*unit);
  return unit;
}

void Pipeline::whole_file_failure(FileJob& job, const std::string& msg) {
  for (auto& d : job.dests) d.fd.reset();
  for (auto& d : job.dests) {
    if (d.state == DestState::Pending) give_up(d, msg);
    if (!d.outcome) fail_dest(d, msg);
  }
  job.error = msg;
  job.hashes.clear();
}

void Pipeline::report_verified() {
  const std::uint64_t now = verified_.load(std::memory_order_relaxed);
  if (now > reported_) {
    progress_.add_verified(now - reported_);
    reported_ = now;
  }
}

bool Pipeline::write_file(Unit& unit, FileJob& job) {
  const model::CardFile& file = *job.file;
  if (callbacks_.starting) callbacks_.starting(job.index);
  for (std::size_t k = 0; k < job.dests.size(); ++k) {
    Dest& d = job.dests[k];
    if (d.state != DestState::Pending) continue;
    auto created = create_part(d.folder->fd, d.part_name.c_str());
    if (created) d.fd = std::move(*created);
    else
      give_up_and_fail(d, failure_on(k, fmt::format("Cannot create {}: {}", lossy(d.part_path),
                                                    created.error().message())));
  }

  base::MultiHasher hasher(options_.algorithms);
  std::uint64_t total = 0;
  bool changed = false;
  for (;;) {
    if (is_set(cancel_)) return false;
    auto ev = reader_.next();
    switch (ev.kind) {
      case SourceReader::Kind::Stopped: return false;  // only a cancel stops the reader
      case SourceReader::Kind::OpenFailed:
        whole_file_failure(job, fmt::format("Cannot open source {}: {}", lossy(file.path), ev.err.message()));
        return true;
      case SourceReader::Kind::ReadFailed:
        whole_file_failure(job, fmt::format("Read error on source {}: {}", lossy(file.path), ev.err.message()));
        return true;
      case SourceReader::Kind::End: changed = ev.changed; break;
      case SourceReader::Kind::Data: {
        // A cancel that came while the block was read is honoured before it is written.
        if (is_set(cancel_)) {
          reader_.release(ev);
          return false;
        }
        write_errors_.assign(job.dests.size(), {});
        const std::function<void(std::size_t)> write = [&](std::size_t k) {
          Dest& d = job.dests[k];
          if (d.state != DestState::Pending || !d.fd) return;
          if (auto written = base::write_all(d.fd.get(), ev.buf->data(), ev.len); !written) {
            write_errors_[k] = written.error();
            return;
          }
          // Start writing the block out now, so the destination's disk works while the card
          // is read and the flush at the end waits only for the last blocks.
          (void)::sync_file_range(d.fd.get(), static_cast<off_t>(total), static_cast<off_t>(ev.len),
                                  SYNC_FILE_RANGE_WRITE);
        };
        writers_.run(job.dests.size(), write, [&] { hasher.update(ev.buf->first(ev.len)); });
        for (std::size_t k = 0; k < job.dests.size(); ++k)
          if (write_errors_[k])
            give_up_and_fail(job.dests[k], failure_on(k, fmt::format("Write error: {}", write_errors_[k].message())));
        // A long file does not wait for its end to find its destination gone.
        if (++blocks_since_check_ >= kLossCheckBlocks) {
          blocks_since_check_ = 0;
          for (std::size_t k = 0; k < roots_.size(); ++k) (void)check_lost(k);
          fail_lost(job);
        }
        total += ev.len;
        reader_.release(ev);
        conclude_settled(false);
        progress_.add_copied(ev.len);
        report_verified();
        continue;
      }
    }
    break;  // End
  }
  if (total != file.size) {
    whole_file_failure(job, fmt::format("Source {} changed size during copy ({} bytes read, {} expected)",
                                        lossy(file.path), total, file.size));
    return true;
  }
  if (changed) {
    whole_file_failure(job, fmt::format("{} changed on the card during the copy", lossy(file.path)));
    return true;
  }
  job.hashes = std::move(hasher).finish();
  for (std::size_t k = 0; k < job.dests.size(); ++k) {
    Dest& d = job.dests[k];
    if (d.state != DestState::Pending || !d.fd) continue;
    d.flushing = true;
    // A batch's copies on a file system that syncfs flushes whole are closed now and
    // flushed together once the batch is written (flush_unit).
    if (!unit.large && syncfs_flushes_[k]) {
      d.fd.reset();
      continue;
    }
    pool_.flush_file(std::move(d.fd), d.flush_error, unit.flushes);
  }
  return true;
}

// Reads back, in file order, this destination's copies of the unit once they are all on the
// storage: of a batch, this lane's share (every `lanes`-th file from `lane`).
void Pipeline::read_back(Unit& unit, std::size_t k, std::size_t lane, std::size_t lanes) {
  pool_.wait(unit.flushes);
  struct Item {
    Dest* dest;
    const fs::path* path;
    const std::string* name;
  };
  std::vector<Item> items;
  for (std::size_t j = lane; j < unit.files.size(); j += lanes) {
    auto& job = unit.files[j];
    if (job->error) continue;
    Dest& d = job->dests[k];
    if (d.state == DestState::Existing) items.push_back({&d, &d.final_path, &d.name});
    else if (d.state == DestState::Pending && d.flushing && !d.flush_error && options_.verify)
      items.push_back({&d, &d.part_path, &d.part_name});
  }
  const bool large = unit.large;
  auto stop = [&] { return unit.abort.load(std::memory_order_acquire) || (large && is_set(cancel_)); };

  // A large copy is read in the pool's blocks; a batch's lanes each read in a smaller block
  // of their own, so that their number does not multiply the memory.
  std::optional<base::BlockLease> lease;
  std::optional<base::AlignedBuffer> own;
  base::AlignedBuffer& buf = large ? *lease.emplace() : own.emplace(kBatchReadBlock);
  for (Item& it : items) {
    if (options_.before_read_back) options_.before_read_back(*it.path);
    Dest& d = *it.dest;
    d.read = true;
    auto h = large ? open_for_verify_at(d.folder->fd, it.name->c_str())
                   : open_small_for_verify_at(d.folder->fd, it.name->c_str());
    if (!h) {
      d.read_error = AppError::Io("open for verify: {}", h.error().message());
      continue;
    }
    auto got = hash_copy(*h, buf, options_.algorithms, verified_, stop);
    if (got) d.hashes = std::move(*got);
    else d.read_error = got.error();
  }
}

// A batch's copies closed unflushed (write_file) are flushed by one syncfs of their
// destination's file system; a failure fails every such copy of the batch there.
void Pipeline::flush_unit(Unit& unit) {
  if (unit.large) return;
  for (std::size_t k = 0; k < roots_.size(); ++k) {
    if (!syncfs_flushes_[k]) continue;
    if (std::none_of(unit.files.begin(), unit.files.end(), [&](const auto& job) { return job->dests[k].flushing; }))
      continue;
    pool_.run(
        [this, &unit, k] {
          std::error_code err;
          if (::syncfs(roots_[k].fd()) != 0) err = base::last_os_error();
          if (!err && device_flush_after_syncfs_[k]) {
            // Any copy of the batch will do: the fsync flushes the device's cache for all.
            for (auto& job : unit.files) {
              if (!job->dests[k].flushing) continue;
              const Dest& d = job->dests[k];
              base::UniqueFd copy(::openat(d.folder->fd, d.part_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
              if (!copy || ::fsync(copy.get()) != 0) err = base::last_os_error();
              break;
            }
          }
          if (!err) return;
          for (auto& job : unit.files)
            if (job->dests[k].flushing) job->dests[k].flush_error = err;
        },
        unit.flushes);
  }
}

void Pipeline::start_read_back(Unit& unit) {
  for (auto& job : unit.files) {
    if (job->error) continue;
    for (const auto& d : job->dests)
      if (d.state == DestState::Existing || (d.state == DestState::Pending && d.flushing && options_.verify))
        unit.any_read = true;
  }
  if (!unit.any_read) return;
  // A batch's small copies are read by several threads per destination: one small file at a
  // time leaves the storage waiting between requests.
  const std::size_t lanes = unit.large ? 1 : kBatchReadLanes;
  for (std::size_t t = 0; t < roots_.size() * lanes; ++t) {
    const std::size_t k = t / lanes, lane = t % lanes;
    auto body = [this, &unit, k, lane, lanes] {
      try {
        read_back(unit, k, lane, lanes);
      } catch (...) {
        for (std::size_t j = lane; j < unit.files.size(); j += lanes) {
          Dest& d = unit.files[j]->dests[k];
          if (!d.read || !d.read_error) {
            d.read = true;
            d.read_error = AppError::Internal("verify thread panicked");
          }
        }
      }
      std::lock_guard lock(unit.mu);
      --unit.readers_running;
      unit.cv.notify_all();
    };
    {
      std::lock_guard lock(unit.mu);
      ++unit.readers_running;
    }
    try {
      unit.readers.emplace_back(body);
    } catch (const std::system_error&) {
      body();
    }
  }
}

// Waits for the unit's read-back while reporting the verified bytes as they grow. When
// draining (every file written), a cancel stops the read-back and gives the unit up, also
// one that comes with the last report.
void Pipeline::wait_read_back(Unit& unit, bool draining) {
  for (;;) {
    bool done;
    {
      std::unique_lock lock(unit.mu);
      // Wakes as soon as the last thread ends, or after 100 ms to report progress.
      done = unit.cv.wait_for(lock, std::chrono::milliseconds(settling_ ? 10 : 100),
                              [&] { return unit.readers_running == 0; });
    }
    conclude_settled(false);
    report_verified();
    if (draining && is_set(cancel_)) unit.abort.store(true, std::memory_order_release);
    if (done) break;
  }
  join_readers(unit);
  report_verified();
  pool_.wait(unit.flushes);
  if (draining && unit.any_read && is_set(cancel_)) unit.interrupted = true;
  for (auto& job : unit.files)
    for (auto& d : job->dests)
      if (d.read_error && d.read_error->is_cancelled()) unit.interrupted = true;
}

void Pipeline::join_readers(Unit& unit) {
  for (auto& t : unit.readers)
    if (t.joinable()) t.join();
  unit.readers.clear();
}

void Pipeline::move_into_place(FileJob& job, Dest& d) {
  const model::CardFile& file = *job.file;
  if (file.modified) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(file.modified->time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      times[1].tv_sec -= 1;
    }
    (void)::utimensat(d.folder->fd, d.part_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  // The rename itself refuses to replace anything (a name that appeared during the copy
  // answers file_exists), so no look at the final name before it is needed.
  const int dir = d.folder->fd;
  if (auto moved = base::rename_no_replace_at(dir, d.part_name.c_str(), dir, d.name.c_str()); !moved) {
    if (moved.error() == std::errc::file_exists)
      give_up_and_fail(d, fmt::format("{} appeared during the copy; not overwriting", lossy(d.final_path)));
    else
      give_up_and_fail(d, failure_on(static_cast<std::size_t>(&d - job.dests.data()),
                                     fmt::format("Cannot move copy into place: {}", moved.error().message())));
    return;
  }
  d.moved = true;
  record(d, CopyStatus::Copied, options_.verify, std::nullopt);
}

// The unit's journal changes in one transaction: the rows of the copies moved into place
// completed, the given-up ones failed with their reasons.
void Pipeline::write_journal(Unit& unit, const std::vector<std::int64_t>& completed) {
  if (!options_.journal) return;
  std::vector<std::pair<std::int64_t, std::string>> failed;
  for (auto& job : unit.files)
    for (auto& d : job->dests)
      if (d.journal_id && d.journal_failure) failed.emplace_back(*d.journal_id, *d.journal_failure);
  if (completed.empty() && failed.empty()) return;
  // Entries left "started" are settled by the next start's recovery, which never counts them done.
  (void)options_.journal->transaction([&](db::Connection& c) -> Result<void> {
    for (auto id : completed) (void)db::journal_complete(c, id);
    for (const auto& [id, reason] : failed) (void)db::journal_set_state(c, id, reason);
    return {};
  });
}

void Pipeline::give_up_unit(Unit& unit, const std::string& reason) {
  pool_.wait(unit.flushes);
  for (auto& job : unit.files)
    for (auto& d : job->dests)
      if (d.state == DestState::Pending) give_up(d, reason);
  write_journal(unit, {});
}

// Decides every destination of a read-back unit from its flush and read-back results, and
// renames the verified copies into place.
void Pipeline::settle(Unit& unit) {
  if (cancelled_ || unit.interrupted) {
    give_up_unit(unit, "cancelled");
    cancelled_ = true;
    unit.given_up = true;
    return;
  }
  // Nothing is moved into a destination folder that is no longer where it was.
  for (std::size_t k = 0; k < roots_.size(); ++k) {
    const bool waiting = std::any_of(unit.files.begin(), unit.files.end(), [&](const auto& job) {
      return job->dests[k].state != DestState::Decided;
    });
    if (waiting) (void)check_lost(k);
  }
  for (auto& job : unit.files) {
    if (job->error) continue;
    fail_lost(*job);
    for (auto& d : job->dests) {
      if (d.state == DestState::Pending && d.flush_error)
        give_up_and_fail(d, fmt::format("Flush to disk failed: {}", d.flush_error.message()));
      if (d.state == DestState::Decided || !d.read) continue;
      const bool existing = d.state == DestState::Existing;
      if (d.read_error) {
        if (existing) fail_dest(d, fmt::format("Cannot read existing file to compare: {}", d.read_error->detail()));
        else give_up_and_fail(d, fmt::format("Verification read failed: {}", d.read_error->detail()));
      } else if (hashes_match(job->hashes, d.hashes)) {
        if (existing) record(d, CopyStatus::Resumed, true, std::nullopt);
      } else if (existing) {
        fail_dest(d, fmt::format("A different file already exists at {} (same size, different content); not overwriting",
                                 lossy(d.final_path)));
      } else {
        give_up_and_fail(d, "Verification failed: the copy does not match the source");
      }
    }
    for (auto& d : job->dests)
      if (d.state == DestState::Pending) move_into_place(*job, d);
  }
}

// On a pool thread: a rename lives in its folder's entry, which a power cut can lose until
// the folder itself is flushed, so each folder that got a new name is synced once before
// the journal calls the copy complete.
void Pipeline::sync_and_journal(Unit& unit) {
  struct Synced {
    const Folder* folder;
    std::error_code err;
  };
  std::vector<Synced> folders;
  auto find = [&](const Folder* f) {
    return std::find_if(folders.begin(), folders.end(), [&](const Synced& x) { return x.folder == f; });
  };
  for (auto& job : unit.files)
    for (auto& d : job->dests)
      if (d.moved && find(d.folder.get()) == folders.end()) folders.push_back({d.folder.get(), {}});
  for (auto& f : folders)
    if (::fsync(f.folder->fd) != 0) f.err = base::last_os_error();

  std::vector<std::int64_t> completed;
  for (auto& job : unit.files)
    for (auto& d : job->dests) {
      if (!d.moved) continue;
      const auto& f = *find(d.folder.get());
      if (!f.err) {
        if (d.journal_id) completed.push_back(*d.journal_id);
        continue;
      }
      // The copy is complete under its name, but whether the name outlasts a power cut is
      // not known: the destination is not counted as done.
      const std::string msg = fmt::format("Cannot sync folder {}: {}", lossy(f.folder->path), f.err.message());
      if (d.journal_id) d.journal_failure = msg;
      fail_dest(d, msg);
    }
  write_journal(unit, completed);
}

// The results of the settling unit, in order, once its syncs and journal ended; without
// `wait`, only if they already have.
void Pipeline::conclude_settled(bool wait) {
  if (!settling_) return;
  if (wait) {
    pool_.wait(settling_->settling);
  } else if (!pool_.done(settling_->settling)) {
    return;
  }
  auto unit = std::move(settling_);
  if (unit->given_up) return;
  for (auto& job : unit->files)
    if (callbacks_.finished) callbacks_.finished(job->index, result_of(*job));
}

// The unit before is concluded first (results stay in order); this one is renamed now and
// its syncs run while the next unit is written.
void Pipeline::apply(std::unique_ptr<Unit> unit) {
  conclude_settled(true);
  settle(*unit);
  if (unit->given_up) return;
  Unit& u = *unit;
  settling_ = std::move(unit);
  pool_.run([this, &u] { sync_and_journal(u); }, u.settling);
}

FileCopyResult Pipeline::result_of(FileJob& job) {
  FileCopyResult r;
  r.rel = job.file->relative_path;
  r.source = lossy(job.file->path);
  r.hashes = std::move(job.hashes);
  r.error = std::move(job.error);
  r.size = job.file->size;
  for (auto& d : job.dests) {
    if (d.outcome) {
      r.destinations.push_back(std::move(*d.outcome));
    } else {
      r.destinations.push_back(DestinationOutcome{lossy(d.root), lossy(d.final_path),
                                                  std::string("internal: no outcome recorded"), false,
                                                  CopyStatus::Failed});
    }
  }
  return r;
}

// The cancel was seen while file `k` of `unit` was written: it and every later file are
// given up; the files written before it are finished, as they would have been.
Result<void> Pipeline::cancel_at(std::unique_ptr<Unit> unit, std::size_t k) {
  auto rest = std::make_unique<Unit>();
  for (std::size_t i = k; i < unit->files.size(); ++i) rest->files.push_back(std::move(unit->files[i]));
  unit->files.resize(k);
  give_up_unit(*rest, "cancelled");  // nothing of theirs is in the flush pool yet

  auto prevs = std::exchange(in_flight_, {});
  if (!unit->files.empty()) {
    flush_unit(*unit);
    start_read_back(*unit);
  }
  for (auto& prev : prevs) wait_read_back(*prev, false);
  if (!unit->files.empty()) wait_read_back(*unit, false);
  for (auto& prev : prevs) apply(std::move(prev));
  if (!unit->files.empty()) apply(std::move(unit));
  conclude_settled(true);
  return fail(AppError::Cancelled(std::string(kCancelledMessage)));
}

std::unique_ptr<Unit> Pipeline::oldest_in_flight() {
  auto u = std::move(in_flight_.front());
  in_flight_.pop_front();
  return u;
}

Result<void> Pipeline::run() {
  std::size_t i = 0;
  while (i < files_.size()) {
    const std::size_t end = unit_end(i);
    // A name a unit in flight also writes (on a case-blind destination, one file): the units
    // up to that one are finished first, as if the files were copied one after the other.
    std::size_t through = 0;
    for (std::size_t u = 0; u < in_flight_.size(); ++u)
      for (std::size_t j = i; j < end; ++j)
        if (in_flight_[u]->names.contains(base::lower_for_comparison(files_[j].relative_path))) through = u + 1;
    for (; through > 0; --through) {
      auto prev = oldest_in_flight();
      wait_read_back(*prev, false);
      apply(std::move(prev));
    }
    auto unit = prepare(i, end);
    for (std::size_t k = 0; k < unit->files.size(); ++k)
      if (!write_file(*unit, *unit->files[k])) return cancel_at(std::move(unit), k);
    i = end;
    flush_unit(*unit);
    // This unit is flushed and read back while the ones before are decided and the next one
    // written; the oldest is waited for first, so that at most two units read back at once.
    const bool large =
        unit->large || std::any_of(in_flight_.begin(), in_flight_.end(), [](const auto& u) { return u->large; });
    const std::size_t room = large ? 1 : kBatchesInFlight;
    std::unique_ptr<Unit> prev;
    if (in_flight_.size() >= room) {
      prev = oldest_in_flight();
      wait_read_back(*prev, false);
    }
    start_read_back(*unit);
    in_flight_.push_back(std::move(unit));
    if (prev) apply(std::move(prev));
    while (in_flight_.size() > room) {
      auto older = oldest_in_flight();
      wait_read_back(*older, false);
      apply(std::move(older));
    }
  }
  while (!in_flight_.empty()) {
    auto last = oldest_in_flight();
    wait_read_back(*last, true);
    apply(std::move(last));
  }
  conclude_settled(true);
  if (cancelled_) return fail(AppError::Cancelled(std::string(kCancelledMessage)));
  return {};
}

}  // namespace

std::string part_name_for(const std::string& final_name) {
  const std::string_view suffix = model::kPartSuffix;
  if (1 + final_name.size() + suffix.size() <= kNameMax) return "." + final_name + std::string(suffix);
  base::MultiHasher h({base::HashAlgorithm::Sha256});
  h.update(final_name);
  return "." + std::move(h).finish().front().hex + std::string(suffix);
}

fs::path part_path_for(const fs::path& final_path) {
  return final_path.parent_path() / part_name_for(final_path.filename().native());
}

DestinationFolder DestinationFolder::open(const fs::path& path, bool create) {
  DestinationFolder f;
  f.path_ = path;
  if (create) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
      f.unusable_ = fmt::format("Cannot create {}: {}", lossy(path), ec.message());
      return f;
    }
  }
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    f.unusable_ = fmt::format("Cannot open {}: {}", lossy(path), base::last_os_error().message());
    return f;
  }
  f.fd_ = std::move(fd);
  f.device_ = static_cast<std::uint64_t>(st.st_dev);
  f.inode_ = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

std::optional<std::string> DestinationFolder::lost() const {
  if (!fd_) return unusable_;
  const std::string where = lossy(path_);
  struct stat now;
  if (::stat(path_.c_str(), &now) != 0) {
    const std::error_code err = base::last_os_error();
    if (err == std::errc::no_such_file_or_directory || err == std::errc::not_a_directory)
      return fmt::format("{} is gone: the destination folder was removed, or its disk unmounted, during the copy", where);
    return fmt::format("{} can no longer be reached: {}", where, err.message());
  }
  if (static_cast<std::uint64_t>(now.st_dev) != device_)
    return fmt::format("{} is on another disk now: the destination's disk was unmounted during the copy", where);
  if (static_cast<std::uint64_t>(now.st_ino) != inode_)
    return fmt::format("{} is another folder now: the destination folder was replaced during the copy", where);
  return std::nullopt;
}

bool copy_is_in_place(const DestinationFolder& folder, const model::CardFile& file) {
  const fs::path rel = relative_of(file);
  if (!folder.usable() || !is_plain_relative(rel)) return false;
  struct stat st;
  return ::fstatat(folder.fd(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == file.size;
}

std::expected<VerifyHandle, std::error_code> open_for_verify(const fs::path& path) {
  return open_for_verify_at(AT_FDCWD, path.c_str());
}

std::expected<VerifyHandle, std::error_code> open_for_verify_at(int dir, const char* name) {
  VerifyHandle h;
  h.fd = base::UniqueFd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!h.fd) return std::unexpected(base::last_os_error());
  struct stat st;
  if (::fstat(h.fd.get(), &st) != 0) return std::unexpected(base::last_os_error());
  h.size = static_cast<std::uint64_t>(st.st_size);
  // The copy was flushed, so its pages are clean: once dropped, a buffered read (with the
  // kernel's read-ahead, at the device's speed) comes from the storage. Whether they went
  // is checked, not assumed: a mapped or dirty page stays.
  if (base::drop_cached_pages(h.fd.get())) {
    auto cached = base::cached_page_count(h.fd.get(), h.size);
    if (cached && *cached == 0) {
      ::posix_fadvise(h.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      h.mode = ReadBackMode::Storage;
      return h;
    }
  }
  base::UniqueFd direct(::openat(dir, name, O_RDONLY | O_DIRECT | O_NOFOLLOW | O_CLOEXEC));
  if (direct) {
    h.fd = std::move(direct);
    h.mode = ReadBackMode::Unbuffered;
    return h;
  }
  ::posix_fadvise(h.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  h.mode = ReadBackMode::Cached;
  return h;
}

std::expected<std::size_t, std::error_code> read_block_for_verify(VerifyHandle& h, base::AlignedBuffer& buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    const ssize_t n = ::read(h.fd.get(), buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      const std::error_code err = base::last_os_error();
      if (err == std::errc::interrupted) continue;
      if (err == std::errc::invalid_argument && h.mode == ReadBackMode::Unbuffered) {
        // Refused unbuffered read (or an unaligned tail after a short one): go on buffered.
        const int flags = ::fcntl(h.fd.get(), F_GETFL);
        if (flags >= 0 && ::fcntl(h.fd.get(), F_SETFL, flags & ~O_DIRECT) == 0) {
          h.mode = ReadBackMode::Cached;
          // Only a hint: pages the kernel keeps make the read-back come from memory, as counted.
          (void)base::drop_cached_pages(h.fd.get());
          continue;
        }
      }
      return std::unexpected(err);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

Result<std::vector<base::FileHash>> verify_read_file(const fs::path& path,
                                                     std::span<const base::HashAlgorithm> algorithms,
                                                     std::atomic<std::uint64_t>& verified_bytes,
                                                     const std::atomic<bool>* cancel) {
  auto h = open_for_verify(path);
  if (!h) return fail(AppError::Io("open for verify: {}", h.error().message()));
  base::BlockLease lease;
  return hash_copy(*h, *lease, algorithms, verified_bytes, [cancel] { return is_set(cancel); });
}

Result<void> copy_files_verified(std::span<const model::CardFile> files, std::span<const fs::path> roots,
                                 const CopyOptions& options, CopyProgressSink& progress,
                                 const CopyCallbacks& callbacks) {
  if (files.empty()) return {};
  std::vector<DestinationFolder> folders;
  folders.reserve(roots.size());
  for (const auto& r : roots) folders.push_back(DestinationFolder::open(r, true));
  return copy_files_verified(files, folders, options, progress, callbacks);
}

Result<void> copy_files_verified(std::span<const model::CardFile> files, std::span<const DestinationFolder> folders,
                                 const CopyOptions& options, CopyProgressSink& progress,
                                 const CopyCallbacks& callbacks) {
  if (files.empty()) return {};
  Pipeline pipeline(files, folders, options, progress, callbacks);
  return pipeline.run();
}

Result<FileCopyResult> copy_file_verified(const model::CardFile& file, std::span<const fs::path> roots,
                                          const CopyOptions& options, CopyProgressSink& progress) {
  std::optional<FileCopyResult> out;
  CopyCallbacks callbacks{{}, [&](std::size_t, FileCopyResult r) { out = std::move(r); }};
  HOLVEX_TRY_VOID(copy_files_verified(std::span(&file, 1), roots, options, progress, callbacks));
  if (!out) return fail(AppError::Internal("the copy ended without a result"));
  return std::move(*out);
}

}  // namespace holvex::offload
