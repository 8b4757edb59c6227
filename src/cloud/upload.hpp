#pragma once
// One upload run: a multipart upload in parts sent strictly in order under the bandwidth
// limit, a running SHA-256, checkpoints every fifth part, pause and cancel, completion, a
// size and MD5 check, and the metadata and hash-list objects beside the file.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cloud/records.hpp"
#include "cloud/s3_client.hpp"
#include "cloud/throttle.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::cloud {

// The hash list sent beside a file is read whole; one larger than this is not sent.
inline constexpr std::uint64_t kMaxMhlSidecarBytes = 16ull << 20;

// The pause and cancel signals of one upload: latest values with one version that every
// write raises, so a waiting run sees any change since it last waited. `stop` ends a run
// without a verdict (the program is closing): its row stays as it was, to run again.
// How a run ended, as a cancel that waits for it reads it: the status its row was left with
// and, for a cancel whose abort the storage refused, why the row was kept.
struct RunEnd {
  std::string status;
  std::optional<AppError> kept;
};

class UploadSignals {
public:
  void set_pause(bool v) { write([&] { pause_ = v; }); }
  void set_cancel(bool v) { write([&] { cancel_ = v; }); }
  void request_stop() { write([&] { stop_ = true; }); }
  bool pause() const;
  bool cancel() const;
  bool stopped() const;
  // Waits until the version differs from `seen` and answers the new version.
  std::uint64_t wait_change(std::uint64_t seen);
  // Sleeps `d` unless a stop or a cancel comes first; true when one did.
  bool sleep_unless_stopped(std::chrono::nanoseconds d);
  // Set once by the run as it ends; waited for by a cancel, at most `bound`.
  void set_end(RunEnd end);
  std::optional<RunEnd> wait_end(std::chrono::milliseconds bound);

private:
  template <class F>
  void write(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
      ++version_;
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pause_ = false, cancel_ = false, stop_ = false;
  std::uint64_t version_ = 0;
  std::optional<RunEnd> end_;
};

struct UploadEnv {
  std::shared_ptr<db::Database> db;
  std::shared_ptr<ThrottleCell> throttle;
  std::shared_ptr<UploadSignals> signals;
  std::function<void(const UploadProgress&)> progress;  // never waits; may be empty
  Sleeper sleep;                                        // throttle and retry waits; when empty,
                                                        // real ones that a stop or cancel ends
};

inline constexpr int kPartRetries = 6;
inline constexpr int kCheckpointInterval = 5;

// Success for "completed" and "cancelled", and for a cancel whose abort the storage refused:
// that row is kept "paused" with "Kept the upload of …" (`kept` says so), its parts and
// checkpoint left for a later cancel to remove. An AppError otherwise (the caller writes
// "failed"). A stopped run answers AppError::Cancelled and leaves its row to run again.
Result<void> execute_cloud_upload(const S3Client& client, CloudUpload& upload, UploadEnv& env,
                                  std::optional<AppError>* kept = nullptr);

// The words of a row kept because its parts could not be removed from the bucket.
AppError kept_upload_error(const CloudUpload& upload, const AppError& why);

struct ReconcileResult {
  std::vector<CompletedPart> parts;
  std::int32_t next_part_number = 1;
  std::int64_t bytes_done = 0;
};
// Nothing when the storage no longer knows the checkpoint's multipart upload (404).
Result<std::optional<ReconcileResult>> reconcile_upload_checkpoint(const S3Client& client, const CloudUpload& upload,
                                                                   const UploadCheckpoint& checkpoint,
                                                                   db::Database& db);

// The sidecar keys: "<key>.metadata.json" and "<folder of key>/_mhl/<name of mhl_path>".
std::string metadata_sidecar_key(std::string_view s3_key);
std::string mhl_object_key(std::string_view s3_key, std::string_view mhl_path);

}  // namespace holvex::cloud
