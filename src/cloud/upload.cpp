#include "cloud/upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "base/bounded_read.hpp"
#include "base/deadlines.hpp"
#include "base/hash.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "cloud/checksum.hpp"
#include "cloud/db.hpp"
#include "db/database.hpp"

namespace holvex::cloud {

namespace fs = std::filesystem;

bool UploadSignals::pause() const {
  std::lock_guard lock(mu_);
  return pause_;
}
bool UploadSignals::cancel() const {
  std::lock_guard lock(mu_);
  return cancel_;
}
bool UploadSignals::stopped() const {
  std::lock_guard lock(mu_);
  return stop_;
}
bool UploadSignals::sleep_unless_stopped(std::chrono::nanoseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stop_ || cancel_; });
}
std::uint64_t UploadSignals::wait_change(std::uint64_t seen) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return version_ != seen; });
  return version_;
}
void UploadSignals::set_end(RunEnd end) { write([&] { end_ = std::move(end); }); }
std::optional<RunEnd> UploadSignals::wait_end(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, bound, [&] { return end_.has_value(); });
  return end_;
}

AppError kept_upload_error(const CloudUpload& upload, const AppError& why) {
  return AppError::Cloud("Kept the upload of {}: its parts in {} could not be removed ({})", upload.local_path,
                         upload.bucket, why.message());
}

namespace {

auto log() { return base::log::logger("holvex_lib::cloud::upload"); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text() { return std::strerror(errno); }

AppError stopped_error() { return AppError::Cancelled("Upload stopped with the program"); }

// Reads until `want` bytes or the end of the file; answers the count read.
Result<std::size_t> fill(int fd, char* buf, std::size_t want) {
  std::size_t have = 0;
  while (have < want) {
    const ssize_t n = ::read(fd, buf + have, want - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::Cloud("Failed to read file: {}", errno_text()));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}


// After the row reads "completed": the last progress message, the metadata and hash-list
// objects beside the file, and the closing log line.
void send_sidecars(const S3Client& client, const CloudUpload& upload, UploadEnv& env) {
  if (env.progress)
    env.progress(UploadProgress{upload.id, upload.file_size, upload.file_size, upload.parts_total, upload.parts_total,
                                "completed", 0.0});
  if (upload.metadata_json) {
    const auto key = metadata_sidecar_key(upload.s3_key);
    log()->info("Uploading metadata sidecar: {}", key);
    if (auto r = put_object(client, upload.bucket, key, *upload.metadata_json, "application/json"); !r)
      log()->warn("Failed to upload metadata sidecar: {}", r.error().message());
  }
  if (upload.mhl_path) {
    // Never blocking on a FIFO nor holding a device's endless bytes: this thread must end.
    auto body = base::read_bounded(fs::path(*upload.mhl_path), {kMaxMhlSidecarBytes, base::LinkPolicy::Follow});
    if (!body) {
      if (!body.error().not_found()) log()->warn("Failed to read MHL file: {}", body.error().message());
    } else {
      const auto key = mhl_object_key(upload.s3_key, *upload.mhl_path);
      log()->info("Uploading MHL file: {}", key);
      if (auto r = put_object(client, upload.bucket, key, *body, "application/xml"); !r)
        log()->warn("Failed to upload MHL file: {}", r.error().message());
    }
  }
  log()->info("Upload {} completed: {} -> s3://{}/{}", upload.id, upload.local_path, upload.bucket, upload.s3_key);
}

// The object under the upload's key when it is this very file: its size, and the ETag S3
// gives the parts the file makes (or, for no bytes, the MD5 of none). Anything else there
// is not taken for ours.
struct StoredObject {
  HeadResult head;
  std::string sha256;
};
Result<std::optional<StoredObject>> already_stored(const S3Client& client, const CloudUpload& upload,
                                                   std::int64_t part_size) {
  HOLVEX_TRY(auto head, find_object(client, upload.bucket, upload.s3_key));
  if (!head) {
    log()->info("Upload {}: no object under {} yet", upload.id, upload.s3_key);
    return std::optional<StoredObject>();
  }
  if (!head->content_length || *head->content_length != upload.file_size || !head->e_tag) {
    log()->info("Upload {}: the object under {} is not this file (size or ETag differ)", upload.id, upload.s3_key);
    return std::optional<StoredObject>();
  }
  Fd file;
  file.fd = ::open(upload.local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(AppError::Cloud("Failed to open file: {}", errno_text()));
  base::MultiHasher digest{base::HashAlgorithm::Sha256};
  std::vector<std::string> md5s;
  if (auto r = rehash_uploaded_prefix(file.fd, digest, upload.file_size, part_size, md5s); !r)
    return fail(AppError::Cloud("Failed to read file: {}", r.error().detail()));
  if (!etag_matches_md5(*head->e_tag, multipart_etag(md5s))) {
    log()->info("Upload {}: the object under {} is not this file (size or ETag differ)", upload.id, upload.s3_key);
    return std::optional<StoredObject>();
  }
  return std::optional<StoredObject>(StoredObject{std::move(*head), std::move(digest).finish().front().hex});
}

// Completes the row of an upload whose object is already stored, as a completion would.
Result<void> finish_stored(const S3Client& client, CloudUpload& upload, UploadEnv& env, StoredObject stored) {
  log()->info("Upload {} is already complete in the bucket: {} matches its size and ETag", upload.id, upload.s3_key);
  upload.checksum_local = std::move(stored.sha256);
  upload.checksum_remote = stored.head.e_tag;
  upload.checksum_verified = true;
  upload.parts_completed = upload.parts_total;
  upload.bytes_uploaded = upload.file_size;
  if (!upload.started_at) upload.started_at = base::now_utc_rfc3339();
  upload.status = "completed";
  upload.completed_at = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(env.db->with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(delete_upload_checkpoint(c, upload.id));
    return update_cloud_upload_progress(c, upload);
  }));
  send_sidecars(client, upload, env);
  return {};
}

}  // namespace

std::string metadata_sidecar_key(std::string_view s3_key) { return std::string(s3_key) + ".metadata.json"; }

std::string mhl_object_key(std::string_view s3_key, std::string_view mhl_path) {
  const auto slash = s3_key.rfind('/');
  const std::string folder = slash == std::string_view::npos ? std::string() : std::string(s3_key.substr(0, slash));
  const fs::path p{std::string(mhl_path)};
  std::string name = p.filename().string();
  if (name.empty() || name == ".." || name == ".") name = "manifest.mhl";
  return folder + "/_mhl/" + base::utf8_lossy(name);
}

Result<std::optional<ReconcileResult>> reconcile_upload_checkpoint(const S3Client& client, const CloudUpload& upload,
                                                                   const UploadCheckpoint& checkpoint,
                                                                   db::Database& db) {
  log()->info("Reconciling upload {} checkpoint with S3 ListParts", upload.id);
  // No more than the file makes is read (one more says there are more): a storage that
  // answers millions of parts is not believed, nor kept in memory or in the checkpoint.
  const auto own_parts = static_cast<std::size_t>(std::max<std::int32_t>(upload.parts_total, 0));
  HOLVEX_TRY(auto open, list_open_parts(client, upload.bucket, upload.s3_key, checkpoint.s3_multipart_id, own_parts));
  if (!open) return std::optional<ReconcileResult>();
  auto parts = std::move(*open);
  if (parts.empty()) {
    log()->info("No parts found on S3, starting from beginning");
    return std::optional<ReconcileResult>(ReconcileResult{});
  }
  if (parts.size() > own_parts)
    return fail(AppError::Cloud("Failed to resume: the storage lists more parts than the {} the file now makes",
                                own_parts));
  const std::int64_t part_size = part_size_for(upload.file_size);
  const auto n = static_cast<std::int64_t>(parts.size());
  std::int32_t max_number = 0;
  for (const auto& p : parts) max_number = std::max(max_number, p.part_number);
  ReconcileResult r;
  r.next_part_number = max_number + 1;
  r.bytes_done = std::min(n * part_size, upload.file_size);
  log()->info("Reconciled: {} parts on S3, resuming from part {}, {} bytes uploaded", n, r.next_part_number,
              r.bytes_done);
  UploadCheckpoint saved{upload.id, checkpoint.s3_multipart_id, parts, r.next_part_number, r.bytes_done,
                         base::now_utc_rfc3339()};
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) { return save_upload_checkpoint(c, saved); }));
  r.parts = std::move(parts);
  return std::optional<ReconcileResult>(std::move(r));
}

Result<void> execute_cloud_upload(const S3Client& client, CloudUpload& upload, UploadEnv& env,
                                  std::optional<AppError>* kept) {
  auto& db = *env.db;
  auto& signals = *env.signals;
  const Sleeper sleep =
      env.sleep ? env.sleep : Sleeper([&signals](std::chrono::nanoseconds d) { (void)signals.sleep_unless_stopped(d); });
  const auto interrupted = [&signals] { return signals.stopped() || signals.cancel(); };
  const auto write_row = [&] { return db.with([&](db::Connection& c) { return update_cloud_upload_progress(c, upload); }); };
  const auto send_progress = [&](const UploadProgress& p) {
    if (env.progress) env.progress(p);
  };

  // Start of the run.
  std::error_code ec;
  const fs::path path{upload.local_path};
  (void)fs::status(path, ec);
  if (ec || !fs::exists(path, ec)) return fail(AppError::Cloud("Local file not found: {}", upload.local_path));
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(AppError::Cloud("Failed to stat file: {}", ec.message()));
  // What the row says of an earlier run, before this one sets its own counts.
  const bool sent_everything_before = upload.status == "verifying" ||
                                      (upload.parts_total > 0 && upload.parts_completed >= upload.parts_total);
  upload.file_size = static_cast<std::int64_t>(size);
  const std::int64_t part_size = part_size_for(upload.file_size);
  upload.parts_total = part_count_for(upload.file_size);

  HOLVEX_TRY(auto checkpoint, db.with([&](db::Connection& c) { return load_upload_checkpoint(c, upload.id); }));
  // A run that failed before its first checkpoint still names its multipart upload.
  if (!checkpoint && upload.upload_id_s3 && !upload.upload_id_s3->empty())
    checkpoint = UploadCheckpoint{upload.id, *upload.upload_id_s3, {}, 1, 0, base::now_utc_rfc3339()};

  // An earlier run may have completed the object and ended before it wrote so: when the
  // bucket holds this very file under the key, the row completes without sending a part.
  bool looked = false;
  const auto finish_if_stored = [&]() -> Result<bool> {
    looked = true;
    HOLVEX_TRY(auto stored, already_stored(client, upload, part_size));
    if (!stored) return false;
    HOLVEX_TRY_VOID(finish_stored(client, upload, env, std::move(*stored)));
    return true;
  };
  if (checkpoint && sent_everything_before) {
    HOLVEX_TRY(const bool done, finish_if_stored());
    if (done) return {};
  }

  std::string multipart_id;
  std::vector<CompletedPart> parts;
  std::int32_t next_part = 1;
  std::int64_t bytes_done = 0;
  bool afresh = !checkpoint;
  if (checkpoint) {
    log()->info("Found checkpoint for upload {}, reconciling with S3", upload.id);
    multipart_id = checkpoint->s3_multipart_id;
    auto reconciled = reconcile_upload_checkpoint(client, upload, *checkpoint, db);
    if (reconciled && *reconciled) {
      parts = std::move((*reconciled)->parts);
      next_part = (*reconciled)->next_part_number;
      bytes_done = (*reconciled)->bytes_done;
    } else if (reconciled) {
      // The storage no longer knows the multipart upload (completed or aborted): its parts
      // are gone, and sending more to it can only fail.
      log()->info("Multipart upload {} of upload {} is gone from the storage", multipart_id, upload.id);
      if (!looked) {
        HOLVEX_TRY(const bool done, finish_if_stored());
        if (done) return {};
      }
      afresh = true;
    } else if (const auto& why = reconciled.error().detail();
               why.starts_with("Failed to resume: ") || why.ends_with(s3_failure_text(S3Failure::Response))) {
      // An answer that cannot be taken (more parts than the file makes, a reply that cannot
      // be read or is larger than a list of parts can be): the storage is not to be trusted
      // with this upload's parts.
      return fail(why.starts_with("Failed to resume: ") ? reconciled.error()
                                                        : AppError::Cloud("Failed to resume: {}", why));
    } else {
      log()->warn("ListParts reconciliation failed, falling back to local checkpoint: {}",
                  reconciled.error().message());
      parts = checkpoint->completed_parts;
      next_part = checkpoint->next_part_number;
      bytes_done = checkpoint->bytes_uploaded;
    }
  } else if (sent_everything_before) {
    HOLVEX_TRY(const bool done, finish_if_stored());
    if (done) return {};
  }
  // A file of no bytes is one PutObject: S3 refuses to complete a multipart upload of no part.
  const bool single_put = afresh && upload.file_size == 0;
  if (afresh) {
    if (checkpoint) {
      log()->info("Upload {} starts afresh", upload.id);
      HOLVEX_TRY_VOID(db.with([&](db::Connection& c) { return delete_upload_checkpoint(c, upload.id); }));
    }
    multipart_id.clear();
    upload.upload_id_s3.reset();
    upload.parts_completed = 0;
    upload.bytes_uploaded = 0;
    if (!single_put) {
      HOLVEX_TRY(multipart_id, create_multipart_upload(client, upload.bucket, upload.s3_key));
      upload.upload_id_s3 = multipart_id;
    }
  } else {
    log()->info("Resuming upload {} from part {} ({} bytes)", upload.id, next_part, bytes_done);
    // What the storage holds already counts: a resumed run that sends no part more would
    // otherwise complete with the counts of none.
    upload.parts_completed = static_cast<std::int32_t>(parts.size());
    upload.bytes_uploaded = bytes_done;
  }
  upload.status = "uploading";
  upload.started_at = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(write_row());

  Fd file;
  file.fd = ::open(upload.local_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return fail(AppError::Cloud("Failed to open file: {}", errno_text()));

  base::MultiHasher digest{base::HashAlgorithm::Sha256};
  // Carried-over parts count as verified only when their bytes hash to the ETags listed.
  bool carried_parts_match = true;
  if (bytes_done >= 1) {
    std::vector<std::string> md5s;
    auto r = rehash_uploaded_prefix(file.fd, digest, bytes_done, part_size, md5s);
    if (!r) return fail(AppError::Cloud("Failed to read file for resume hash: {}", r.error().detail()));
    for (std::size_t i = 0; i < md5s.size(); ++i) {
      const auto number = static_cast<std::int32_t>(i + 1);
      const auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.part_number == number; });
      if (it == parts.end() || !etag_matches_md5(it->e_tag, md5s[i])) carried_parts_match = false;
    }
  }
  if (bytes_done >= 1 && !carried_parts_match) {
    // The parts the storage holds are not this file's bytes (it was rewritten since): the
    // rest sent after them would make an object that is neither. They go, and so does the
    // file, afresh; parts that cannot be removed fail the run, saying so.
    log()->warn("Upload {}: the parts stored under {} are not the file's bytes; it starts afresh", upload.id,
                multipart_id);
    if (auto aborted = abort_multipart_upload(client, upload.bucket, upload.s3_key, multipart_id); !aborted)
      return fail(AppError::Cloud("Failed to resume: the stored parts are not the file's and could not be removed ({})",
                                  aborted.error().message()));
    HOLVEX_TRY_VOID(db.with([&](db::Connection& c) { return delete_upload_checkpoint(c, upload.id); }));
    if (::lseek(file.fd, 0, SEEK_SET) != 0) return fail(AppError::Cloud("Failed to read file: {}", errno_text()));
    digest = base::MultiHasher{base::HashAlgorithm::Sha256};
    parts.clear();
    next_part = 1;
    bytes_done = 0;
    carried_parts_match = true;
    upload.parts_completed = 0;
    upload.bytes_uploaded = 0;
    HOLVEX_TRY(multipart_id, create_multipart_upload(client, upload.bucket, upload.s3_key));
    upload.upload_id_s3 = multipart_id;
    HOLVEX_TRY_VOID(write_row());
  }

  auto bucket = ThrottleBucket(env.throttle ? env.throttle->get() : UploadThrottle{});
  std::string buffer(static_cast<std::size_t>(part_size), '\0');
  std::uint64_t seen_version = 0;

  const auto do_cancel = [&]() -> Result<void> {
    if (!multipart_id.empty()) {
      // Bounded: the user's cancel waits for it.
      S3Client bounded = client;
      bounded.transport.total_timeout = base::deadlines::kCloudCommandRequest;
      if (auto aborted = abort_multipart_upload(bounded, upload.bucket, upload.s3_key, multipart_id); !aborted) {
        // Parts left in the bucket are billed and nothing would remove them: the row is
        // kept, paused, saying why, with what a later cancel needs to try again.
        const AppError why = kept_upload_error(upload, aborted.error());
        log()->warn("Upload {}: {}", upload.id, why.message());
        upload.status = "paused";
        upload.error_message = why.message();
        upload.parts_completed = static_cast<std::int32_t>(parts.size());
        upload.bytes_uploaded = bytes_done;
        if (kept) *kept = why;
        return write_row();
      }
    }
    upload.status = "cancelled";
    return db.with([&](db::Connection& c) -> Result<void> {
      HOLVEX_TRY_VOID(update_cloud_upload_progress(c, upload));
      return delete_upload_checkpoint(c, upload.id);
    });
  };

  for (;;) {
    if (signals.stopped()) return fail(stopped_error());
    if (signals.cancel()) return do_cancel();
    bool cancelled = false;
    while (signals.pause()) {
      upload.status = "paused";
      HOLVEX_TRY_VOID(write_row());
      const std::uint64_t before = seen_version;
      seen_version = signals.wait_change(before);
      if (signals.stopped()) return fail(stopped_error());
      if (signals.cancel()) {
        cancelled = true;
        break;
      }
    }
    if (cancelled) return do_cancel();
    upload.status = "uploading";
    if (single_put) break;

    HOLVEX_TRY(auto got, fill(file.fd, buffer.data(), buffer.size()));
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), got);
    digest.update(chunk);
    bucket.acquire(static_cast<std::int64_t>(got), sleep);
    if (signals.stopped()) return fail(stopped_error());
    if (signals.cancel()) return do_cancel();
    const std::string md5 = md5_base64(chunk);
    const std::int32_t number = next_part;
    std::function<Result<std::string>()> attempt = [&]() {
      return upload_part(client, upload.bucket, upload.s3_key, multipart_id, number, chunk, md5);
    };
    auto sent = retry_with_backoff<std::string>(kPartRetries, attempt, sleep, interrupted);
    // A stop aborts the part in flight; the part is sent again when the upload resumes.
    if (signals.stopped()) return fail(stopped_error());
    if (!sent && signals.cancel()) return do_cancel();
    HOLVEX_TRY(auto etag, std::move(sent));
    parts.push_back(CompletedPart{number, std::move(etag)});
    bytes_done += static_cast<std::int64_t>(got);
    ++next_part;
    upload.parts_completed = static_cast<std::int32_t>(parts.size());
    upload.bytes_uploaded = bytes_done;
    send_progress(UploadProgress{upload.id, bytes_done, upload.file_size, upload.parts_completed, upload.parts_total,
                                 upload.status, 0.0});
    if (parts.size() % kCheckpointInterval == 0) {
      UploadCheckpoint cp{upload.id, multipart_id, parts, next_part, bytes_done, base::now_utc_rfc3339()};
      HOLVEX_TRY_VOID(db.with([&](db::Connection& c) -> Result<void> {
        HOLVEX_TRY_VOID(save_upload_checkpoint(c, cp));
        return update_cloud_upload_progress(c, upload);
      }));
      bucket = ThrottleBucket(env.throttle ? env.throttle->get() : UploadThrottle{});
    }
  }

  // Completion.
  if (single_put) {
    HOLVEX_TRY_VOID(put_object(client, upload.bucket, upload.s3_key, {}, {}));
  } else {
    HOLVEX_TRY_VOID(complete_multipart_upload(client, upload.bucket, upload.s3_key, multipart_id, parts));
  }
  upload.checksum_local = std::move(digest).finish().front().hex;
  upload.status = "verifying";
  HOLVEX_TRY_VOID(write_row());

  HOLVEX_TRY(auto head, head_object(client, upload.bucket, upload.s3_key));
  upload.checksum_remote = head.e_tag;
  upload.checksum_verified = head.content_length && *head.content_length == upload.file_size && carried_parts_match;
  upload.status = "completed";
  upload.completed_at = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) -> Result<void> {
    HOLVEX_TRY_VOID(delete_upload_checkpoint(c, upload.id));
    return update_cloud_upload_progress(c, upload);
  }));
  send_sidecars(client, upload, env);
  return {};
}

}  // namespace holvex::cloud
