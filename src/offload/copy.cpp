#include "offload/copy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "db/journal.hpp"

namespace holvex::offload {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = base::AlignedBuffer::kBlockSize;
// How much of the next file is read ahead: its first two blocks, the whole of most
// frame and sidecar files.
constexpr std::uint64_t kPrefetchBytes = 2 * kBlock;

bool is_set(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(std::memory_order_acquire); }

std::string lossy(const fs::path& p) { return base::path_to_utf8_lossy(p); }

std::error_code system_error(int err) { return {err, std::system_category()}; }
std::error_code last_error() { return system_error(errno); }

// The failures of our own among the system's: a write that took no bytes, a source that
// is not a regular file.
const std::error_category& copy_category() {
  static const struct : std::error_category {
    const char* name() const noexcept override { return "holvex-copy"; }
    std::string message(int code) const override {
      return code == 1 ? "failed to write whole buffer" : "not a regular file";
    }
  } category;
  return category;
}
const std::error_code kWriteZero{1, copy_category()};
const std::error_code kNotRegular{2, copy_category()};

// Writes every byte, retrying interrupted and short writes.
std::expected<void, std::error_code> write_all(int fd, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(kWriteZero);
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return {};
}

// A card file opened for its one read: never blocking on the open (a FIFO put where a listed
// file was), never through a link, and no FIFO, socket or device (its read would block or
// never end). A folder fails at its first read.
std::expected<base::UniqueFd, std::error_code> open_source(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(kNotRegular);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads until `len` bytes are in or the file ends.
std::expected<std::size_t, std::error_code> read_full(int fd, std::uint8_t* buf, std::size_t len) {
  const long long n = base::read_full(fd, buf, len);
  if (n < 0) return std::unexpected(system_error(static_cast<int>(-n)));
  return static_cast<std::size_t>(n);
}

// Reads the source one block ahead on its own thread, so the card is read while the
// previous block is written and hashed. Falls back to reading on the caller's thread.
class BlockReader {
public:
  struct Block {
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::error_code err;  // a failed read
  };
  static Block read_into(int fd, base::AlignedBuffer& buf) {
    auto n = read_full(fd, buf.data(), kBlock);
    if (!n) return Block{nullptr, 0, n.error()};
    return Block{buf.data(), *n, {}};
  }

  // `read_ahead` false reads on the caller's thread: a file of one block has nothing to
  // overlap, and a thread per frame file would cost more than it saves.
  BlockReader(int fd, const std::atomic<bool>* cancel, bool read_ahead) : fd_(fd), cancel_(cancel) {
    if (!read_ahead) {
      inline_ = true;
      return;
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  ~BlockReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // The next block; valid until the following call. The caller has checked cancellation.
  Block next() {
    if (inline_) return read_into(fd_, *bufs_[0]);
    std::unique_lock lock(mu_);
    if (taken_ > 0) ++consumed_;  // the block handed out last time is free again
    cv_.notify_all();
    cv_.wait(lock, [&] { return produced_ > consumed_ || reader_done_; });
    if (produced_ == consumed_) return Block{};  // reader stopped early (cancel)
    ++taken_;
    return slots_[consumed_ % 2];
  }

private:
  void run() {
    for (std::uint64_t i = 0;; ++i) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || produced_ - consumed_ < 2; });
        if (stop_) break;
      }
      if (is_set(cancel_)) break;
      const Block b = read_into(fd_, *bufs_[i % 2]);
      {
        std::lock_guard lock(mu_);
        slots_[i % 2] = b;
        ++produced_;
      }
      cv_.notify_all();
      if (b.err || b.len < kBlock) break;
    }
    {
      std::lock_guard lock(mu_);
      reader_done_ = true;
    }
    cv_.notify_all();
  }

  int fd_;
  const std::atomic<bool>* cancel_;
  base::BlockLease bufs_[2];
  Block slots_[2];
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t produced_ = 0, consumed_ = 0, taken_ = 0;
  bool stop_ = false, reader_done_ = false, inline_ = false;
  std::thread thread_;
};

enum class DestState { Pending, Existing, Decided };

struct Dest {
  fs::path root;
  fs::path final_path;
  fs::path part_path;
  std::optional<std::int64_t> journal_id;
  base::UniqueFd fd;
  DestState state = DestState::Decided;
  std::optional<DestinationOutcome> outcome;
  bool moved = false;  // renamed into place by this call
};

// What a destination's finishing thread found: the flush and, when asked, the read-back.
// Plain fields: assigning the read-back's result whole into an optional holding an
// expected gave a freed error text in optimised GCC 12 builds (the unreadable existing
// file case of the copy tests shows it).
struct FinishResult {
  std::error_code flush_error;
  bool read = false;  // the copy was read back
  std::vector<base::FileHash> hashes;
  std::optional<AppError> read_error;
};

bool hashes_match(const std::vector<base::FileHash>& source, const std::vector<base::FileHash>& copy) {
  if (source.empty() || copy.empty()) return false;
  return std::all_of(source.begin(), source.end(), [&](const base::FileHash& s) {
    return std::any_of(copy.begin(), copy.end(), [&](const base::FileHash& c) { return c == s; });
  });
}

class FileCopy {
public:
  FileCopy(const model::CardFile& file, std::span<const fs::path> roots, const CopyOptions& options,
           CopyProgressSink& progress, const model::CardFile* next)
      : file_(file), options_(options), progress_(progress), cancel_(options.cancel.get()), next_(next) {
    dests_.resize(roots.size());
    for (std::size_t i = 0; i < roots.size(); ++i) {
      dests_[i].root = roots[i];
      dests_[i].final_path = file.relative_native.empty() ? model::join_relative_folder(roots[i], file.relative_path)
                                                          : roots[i] / file.relative_native;
    }
  }

  Result<FileCopyResult> run();

private:
  void record(Dest& d, CopyStatus status, bool verified, std::optional<std::string> error) {
    d.outcome = DestinationOutcome{lossy(d.root), lossy(d.final_path), std::move(error), verified, status};
    d.state = DestState::Decided;
  }
  void fail_dest(Dest& d, std::string msg) { record(d, CopyStatus::Failed, false, std::move(msg)); }

  // Deletes a pending destination's part file and closes its journal row as failed.
  void give_up(Dest& d, const std::string& reason) {
    d.fd.reset();
    ::unlink(d.part_path.c_str());
    if (d.journal_id && options_.journal) (void)db::journal_set_state(*options_.journal, *d.journal_id, reason);
  }
  void give_up_and_fail(Dest& d, const std::string& msg) {
    give_up(d, msg);
    fail_dest(d, msg);
  }

  void prepare_destinations();
  void journal_pending();
  void journal_completed();
  void open_part_files();
  Result<FileCopyResult> cancelled();
  FileCopyResult whole_file_failure(const std::string& msg);
  std::vector<FinishResult> finish_destinations();
  void move_into_place(Dest& d);
  void sync_new_names();
  FileCopyResult result(std::vector<base::FileHash> hashes, std::optional<std::string> error);

  const model::CardFile& file_;
  const CopyOptions& options_;
  CopyProgressSink& progress_;
  const std::atomic<bool>* cancel_;
  const model::CardFile* next_;
  std::vector<Dest> dests_;
  std::vector<std::int64_t> completed_rows_;
};

void FileCopy::prepare_destinations() {
  for (auto& d : dests_) {
    struct stat st;
    if (::lstat(d.final_path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) {
        fail_dest(d, fmt::format("{} exists and is not a regular file; not overwriting", lossy(d.final_path)));
      } else if (static_cast<std::uint64_t>(st.st_size) == file_.size) {
        d.state = DestState::Existing;
      } else {
        fail_dest(d, fmt::format("A different file already exists at {} ({} bytes, source is {} bytes); not overwriting",
                                 lossy(d.final_path), st.st_size, file_.size));
      }
      continue;
    }
    d.part_path = part_path_for(d.final_path);
    const fs::path parent = d.final_path.parent_path();
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      fail_dest(d, fmt::format("Cannot create {}: {}", lossy(parent), ec.message()));
      continue;
    }
    ::unlink(d.part_path.c_str());  // a stale part file from an interrupted run
    d.state = DestState::Pending;
  }
  journal_pending();
}

// One transaction for the rows of every pending destination: the database syncs once per
// file instead of once per destination.
void FileCopy::journal_pending() {
  if (!options_.journal) return;
  std::vector<Dest*> pending;
  for (auto& d : dests_)
    if (d.state == DestState::Pending) pending.push_back(&d);
  if (pending.empty()) return;
  std::vector<std::optional<AppError>> errors(pending.size());
  auto committed = options_.journal->transaction([&](db::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      // Native bytes, so that start-up recovery can find a part file whatever its name.
      auto id = db::journal_begin(c, "copy_temp", file_.path.native(), pending[i]->part_path.native());
      if (id) pending[i]->journal_id = *id;
      else errors[i] = id.error();
    }
    return {};
  });
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!committed) {
      pending[i]->journal_id.reset();
      errors[i] = committed.error();
    }
    if (errors[i])
      base::log::logger("holvex_lib::offload::copy")
          ->warn("Journal begin failed for {}: {}", lossy(pending[i]->part_path), format_app_error(*errors[i]));
  }
}

// Closes the rows of the copies just moved into place, in one transaction.
void FileCopy::journal_completed() {
  if (!options_.journal || completed_rows_.empty()) return;
  (void)options_.journal->transaction([&](db::Connection& c) -> Result<void> {
    for (auto id : completed_rows_) (void)db::journal_complete(c, id);
    return {};
  });
  completed_rows_.clear();
}

void FileCopy::open_part_files() {
  for (auto& d : dests_) {
    if (d.state != DestState::Pending) continue;
    d.fd = base::UniqueFd(::open(d.part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!d.fd) {
      const std::error_code err = last_error();
      give_up_and_fail(d, fmt::format("Cannot create {}: {}", lossy(d.part_path), err.message()));
    }
  }
}

Result<FileCopyResult> FileCopy::cancelled() {
  for (auto& d : dests_)
    if (d.state == DestState::Pending) give_up(d, "cancelled");
  return fail(AppError::Cancelled(std::string(kCancelledMessage)));
}

FileCopyResult FileCopy::whole_file_failure(const std::string& msg) {
  for (auto& d : dests_) d.fd.reset();
  for (auto& d : dests_) {
    if (d.state == DestState::Pending) give_up(d, msg);
    if (!d.outcome) fail_dest(d, msg);
  }
  return result({}, msg);
}

FileCopyResult FileCopy::result(std::vector<base::FileHash> hashes, std::optional<std::string> error) {
  FileCopyResult r;
  r.rel = file_.relative_path;
  r.source = lossy(file_.path);
  r.hashes = std::move(hashes);
  r.error = std::move(error);
  r.size = file_.size;
  for (auto& d : dests_) {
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

// Flushes every open part file and reads back what needs comparing, one thread per
// destination, while this thread reports the verified bytes as they grow.
std::vector<FinishResult> FileCopy::finish_destinations() {
  std::vector<FinishResult> results(dests_.size());
  std::atomic<std::uint64_t> verified{0};
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;

  auto work = [&](std::size_t i) {
    Dest& d = dests_[i];
    FinishResult& r = results[i];
    try {
      fs::path to_read;
      if (d.state == DestState::Pending) {
        if (::fsync(d.fd.get()) != 0) {
          r.flush_error = last_error();
        } else if (const int err = d.fd.reset(); err != 0) {
          r.flush_error = system_error(err);
        } else if (options_.verify) {
          to_read = d.part_path;
        }
      } else {
        to_read = d.final_path;  // Existing: compared whatever `verify` says
      }
      if (!to_read.empty()) {
        auto got = verify_read_file(to_read, options_.algorithms, verified, cancel_);
        r.read = true;
        if (got) r.hashes = std::move(*got);
        else r.read_error = got.error();
      }
    } catch (...) {
      r.read = true;
      r.read_error = AppError::Internal("verify thread panicked");
    }
  };

  std::vector<std::thread> threads;
  std::vector<std::size_t> work_list;
  for (std::size_t i = 0; i < dests_.size(); ++i) {
    const auto& d = dests_[i];
    if ((d.state == DestState::Pending && d.fd) || d.state == DestState::Existing) work_list.push_back(i);
  }
  running = work_list.size();
  for (std::size_t i : work_list) {
    auto body = [&, i] {
      work(i);
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    };
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      body();
    }
  }

  std::uint64_t reported = 0;
  for (;;) {
    bool all_done;
    {
      std::unique_lock lock(mu);
      // Wakes as soon as the last thread ends, or after 100 ms to report progress.
      all_done = cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return running == 0; });
    }
    const std::uint64_t now = verified.load(std::memory_order_relaxed);
    if (now > reported) {
      progress_.add_verified(now - reported);
      reported = now;
    }
    if (all_done) break;
  }
  for (auto& t : threads) t.join();
  return results;
}

// Renames without ever replacing what is at `to`; fails with EEXIST when something is there.
std::expected<void, std::error_code> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  std::error_code err = last_error();
  if (err != std::errc::invalid_argument && err != std::errc::function_not_supported &&
      err != std::errc::not_supported)
    return std::unexpected(err);
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  err = last_error();
  if (err == std::errc::file_exists) return std::unexpected(err);
  // No hard links either (FAT, exFAT): the existence check before the call is the guard.
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

void FileCopy::move_into_place(Dest& d) {
  if (file_.modified) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(file_.modified->time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
    times[1].tv_nsec = static_cast<long>(ns % 1000000000);
    if (times[1].tv_nsec < 0) {
      times[1].tv_nsec += 1000000000;
      times[1].tv_sec -= 1;
    }
    (void)::utimensat(AT_FDCWD, d.part_path.c_str(), times, 0);
  }
  const std::string appeared = fmt::format("{} appeared during the copy; not overwriting", lossy(d.final_path));
  struct stat st;
  if (::stat(d.final_path.c_str(), &st) == 0) {
    give_up_and_fail(d, appeared);
    return;
  }
  // The rename itself refuses to replace anything, so nothing appearing after the check
  // above can be overwritten either.
  if (auto moved = rename_no_replace(d.part_path, d.final_path); !moved) {
    if (moved.error() == std::errc::file_exists) give_up_and_fail(d, appeared);
    else give_up_and_fail(d, fmt::format("Cannot move copy into place: {}", moved.error().message()));
    return;
  }
  d.moved = true;
  record(d, CopyStatus::Copied, options_.verify, std::nullopt);
}

// A rename lives in its folder's entry, which a power cut can lose until the folder itself
// is flushed: each folder that got a new name is synced once, before the journal calls the
// copy complete.
void FileCopy::sync_new_names() {
  std::vector<std::pair<fs::path, std::error_code>> synced;
  for (auto& d : dests_) {
    if (!d.moved) continue;
    const fs::path folder = d.final_path.parent_path();
    auto it = std::find_if(synced.begin(), synced.end(), [&](const auto& s) { return s.first == folder; });
    if (it == synced.end()) {
      std::error_code err;
      base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir || ::fsync(dir.get()) != 0) err = last_error();
      it = synced.insert(synced.end(), {folder, err});
    }
    if (!it->second) {
      if (d.journal_id) completed_rows_.push_back(*d.journal_id);
      continue;
    }
    // The copy is complete under its name, but whether the name outlasts a power cut is not
    // known: the destination is not counted as done.
    const std::string msg = fmt::format("Cannot sync folder {}: {}", lossy(folder), it->second.message());
    if (d.journal_id && options_.journal) (void)db::journal_set_state(*options_.journal, *d.journal_id, msg);
    fail_dest(d, msg);
  }
}

Result<FileCopyResult> FileCopy::run() {
  prepare_destinations();
  open_part_files();

  auto src = open_source(file_.path);
  if (!src) return whole_file_failure(fmt::format("Cannot open source {}: {}", lossy(file_.path), src.error().message()));
  ::posix_fadvise(src->get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  base::MultiHasher hasher(options_.algorithms);
  std::uint64_t total = 0;
  {
    BlockReader reader(src->get(), cancel_, file_.size > kBlock);
    for (;;) {
      if (is_set(cancel_)) {
        for (auto& d : dests_) d.fd.reset();
        return cancelled();
      }
      const auto block = reader.next();
      if (block.err)
        return whole_file_failure(fmt::format("Read error on source {}: {}", lossy(file_.path), block.err.message()));
      // A cancel that came while the block was read is honoured before it is written.
      if (is_set(cancel_)) {
        for (auto& d : dests_) d.fd.reset();
        return cancelled();
      }
      if (block.len == 0) break;
      for (auto& d : dests_) {
        if (d.state != DestState::Pending || !d.fd) continue;
        if (auto written = write_all(d.fd.get(), block.data, block.len); !written) {
          give_up_and_fail(d, fmt::format("Write error: {}", written.error().message()));
          continue;
        }
        // Start writing the block out now, so the destination's disk works while the card
        // is read and the flush at the end waits only for the last blocks.
        (void)::sync_file_range(d.fd.get(), static_cast<off_t>(total), static_cast<off_t>(block.len),
                                SYNC_FILE_RANGE_WRITE);
      }
      hasher.update(std::span<const std::uint8_t>(block.data, block.len));
      total += block.len;
      progress_.add_copied(block.len);
      if (block.len < kBlock) break;
    }
  }
  if (total != file_.size)
    return whole_file_failure(fmt::format("Source {} changed size during copy ({} bytes read, {} expected)",
                                          lossy(file_.path), total, file_.size));
  auto source_hashes = std::move(hasher).finish();
  src->reset();
  // The card is idle while the copies are flushed and read back: have it read ahead the
  // start of the next file meanwhile.
  if (next_) prefetch_source(*next_);

  const bool any_to_verify = std::any_of(dests_.begin(), dests_.end(), [&](const Dest& d) {
    return d.state == DestState::Existing || (d.state == DestState::Pending && d.fd && options_.verify);
  });
  auto finished = finish_destinations();
  for (std::size_t i = 0; i < dests_.size(); ++i) {
    auto& d = dests_[i];
    if (d.state == DestState::Pending && finished[i].flush_error)
      give_up_and_fail(d, fmt::format("Flush to disk failed: {}", finished[i].flush_error.message()));
  }
  if (any_to_verify && is_set(cancel_)) return cancelled();

  for (std::size_t i = 0; i < dests_.size(); ++i) {
    auto& d = dests_[i];
    const FinishResult& f = finished[i];
    if (d.state == DestState::Decided || !f.read) continue;
    const bool existing = d.state == DestState::Existing;
    if (f.read_error) {
      if (existing) fail_dest(d, fmt::format("Cannot read existing file to compare: {}", f.read_error->detail()));
      else give_up_and_fail(d, fmt::format("Verification read failed: {}", f.read_error->detail()));
    } else if (hashes_match(source_hashes, f.hashes)) {
      if (existing) record(d, CopyStatus::Resumed, true, std::nullopt);
    } else if (existing) {
      fail_dest(d, fmt::format("A different file already exists at {} (same size, different content); not overwriting",
                               lossy(d.final_path)));
    } else {
      give_up_and_fail(d, "Verification failed: the copy does not match the source");
    }
  }

  for (auto& d : dests_)
    if (d.state == DestState::Pending) move_into_place(d);
  sync_new_names();
  journal_completed();
  return result(std::move(source_hashes), std::nullopt);
}

}  // namespace

fs::path part_path_for(const fs::path& final_path) {
  fs::path name = ".";
  name += final_path.filename();
  name += model::kPartSuffix;
  return final_path.parent_path() / name;
}

std::expected<VerifyHandle, std::error_code> open_for_verify(const fs::path& path) {
  VerifyHandle h;
  h.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
  if (h.fd) {
    h.unbuffered = true;
    return h;
  }
  h.fd = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!h.fd) return std::unexpected(last_error());
  // The copy was flushed, so its cached pages are clean: dropping them makes the read
  // come from the storage.
  ::posix_fadvise(h.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  ::posix_fadvise(h.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return h;
}

std::expected<std::size_t, std::error_code> read_block_for_verify(VerifyHandle& h, base::AlignedBuffer& buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    const ssize_t n = ::read(h.fd.get(), buf.data() + filled, buf.size() - filled);
    if (n < 0) {
      const std::error_code err = last_error();
      if (err == std::errc::interrupted) continue;
      if (err == std::errc::invalid_argument && h.unbuffered) {
        // Refused unbuffered read (or an unaligned tail after a short one): go on buffered.
        const int flags = ::fcntl(h.fd.get(), F_GETFL);
        if (flags >= 0 && ::fcntl(h.fd.get(), F_SETFL, flags & ~O_DIRECT) == 0) {
          h.unbuffered = false;
          ::posix_fadvise(h.fd.get(), 0, 0, POSIX_FADV_DONTNEED);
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
  base::AlignedBuffer& buf = *lease;
  base::MultiHasher hasher(algorithms);
  for (;;) {
    if (is_set(cancel)) return fail(AppError::Cancelled("cancelled"));
    auto n = read_block_for_verify(*h, buf);
    if (!n) return fail(AppError::Io("verify read: {}", n.error().message()));
    if (*n == 0) break;
    hasher.update(buf.first(*n));
    verified_bytes.fetch_add(*n, std::memory_order_relaxed);
    if (*n < buf.size()) break;
  }
  return std::move(hasher).finish();
}

Result<FileCopyResult> copy_file_verified(const model::CardFile& file, std::span<const fs::path> roots,
                                          const CopyOptions& options, CopyProgressSink& progress,
                                          const model::CardFile* next_file) {
  FileCopy copy(file, roots, options, progress, next_file);
  return copy.run();
}

void prefetch_source(const model::CardFile& file) {
  // Non-blocking open: a FIFO put where a listed file was must not stall the copy.
  base::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const auto len = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kPrefetchBytes);
  if (len > 0) ::posix_fadvise(fd.get(), 0, static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

}  // namespace holvex::offload
