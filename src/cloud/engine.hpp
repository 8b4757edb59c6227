#pragma once
// The one service that starts cloud uploads and steers the running ones: the map of active
// uploads with their pause and cancel signals, the one bandwidth limit, the online flag.
// Each upload runs on a thread of its own; progress goes out as "upload-progress".
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "cloud/records.hpp"
#include "cloud/throttle.hpp"
#include "cloud/upload.hpp"
#include "crypto/field.hpp"

namespace holvex::db {
class Database;
}
namespace holvex::platform {
class CredentialStore;
}

namespace holvex::cloud {

class CloudEngine {
public:
  static constexpr const char* service_name = "CloudEngine";

  CloudEngine(std::shared_ptr<db::Database> db, crypto::FieldKey field_key,
              std::shared_ptr<platform::CredentialStore> credentials);
  ~CloudEngine();  // stops every run (rows stay to run again) and waits for them
  CloudEngine(const CloudEngine&) = delete;
  CloudEngine& operator=(const CloudEngine&) = delete;

  std::mutex mu;  // the service lock: commands hold it around each engine call

  std::shared_ptr<db::Database> db;
  std::shared_ptr<ThrottleCell> throttle = std::make_shared<ThrottleCell>();
  // The providers the connectivity monitor's last cycle found unreachable (under `mu`): their
  // uploads wait in the offline queue; every other provider's go at once.
  std::set<std::string> unreachable;
  crypto::FieldKey field_key;
  std::shared_ptr<platform::CredentialStore> credentials;
  Sleeper sleep;                 // waits of the runs; real sleeps when empty (tests inject)
  S3Transport transport;         // the runs' transfer settings

  struct Active {
    std::string upload_id;
    std::shared_ptr<UploadSignals> signals;
  };
  std::shared_ptr<std::mutex> active_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, Active>> active = std::make_shared<std::map<std::string, Active>>();

  // Stops every run and waits for them (also done by the destructor); a command's request
  // in flight (a probe, an abort) ends too.
  void shutdown();
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // Waits until no run is left (tests).
  void wait_idle();
  // Starts one run's thread; finished runs are joined here, so the list holds live ones.
  void spawn_run(std::function<void()> body);

private:
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex runs_mu_;
  std::vector<Run> runs_;
};

std::shared_ptr<CloudEngine> new_cloud_engine(std::shared_ptr<db::Database> db, const crypto::FieldKey& field_key,
                                              std::shared_ptr<platform::CredentialStore> credentials);

// Stores a "pending" row for the file and starts its run; while the provider is unreachable
// the row is "paused" with "offline" and the upload waits in the offline queue instead. The key is `s3_key` as given, or
// the provider's prefix (trailing "/" trimmed) and the file's name. `events` receives
// "upload-progress" (none when null). The caller holds the service lock.
Result<CloudUpload> launch_cloud_upload(CloudEngine& engine, const CloudProvider& provider,
                                        const std::string& local_path, const std::optional<std::string>& s3_key,
                                        const std::optional<std::string>& metadata_json,
                                        const std::optional<std::string>& mhl_path, base::EventSink* events);

// A local file as looked at before its upload: its path and size (0 when it could not be told).
struct LocalFile {
  std::string path;
  std::int64_t size = 0;
};
// The look the launch makes: "Local file not found: <path>" when nothing is there. It may
// stall on a mount that stalls: a caller that must not wait makes it on a thread of its own.
Result<LocalFile> look_at_local_file(const std::string& local_path);
// The launch of a file already looked at.
Result<CloudUpload> launch_cloud_upload(CloudEngine& engine, const CloudProvider& provider, const LocalFile& file,
                                        const std::optional<std::string>& s3_key,
                                        const std::optional<std::string>& metadata_json,
                                        const std::optional<std::string>& mhl_path, base::EventSink* events);

// The deferred upload's item in the offline queue: the values as the launch was asked them
// (the key as asked, not as worked out) and the deferred row's id. Answers the item's id.
Result<std::string> queue_offline_upload(CloudEngine& engine, const std::string& provider_id,
                                         const std::string& local_path, const std::optional<std::string>& s3_key,
                                         const std::optional<std::string>& metadata_json,
                                         const std::optional<std::string>& mhl_path, const std::string& upload_id);

// Runs an upload row that already exists, under its own id: a run cut short resumes from its
// checkpoint. `paused` starts it with its pause signal set. The engine's start-up pass and
// the workflow's S3 upload step come in here.
Result<void> start_recorded_upload(CloudEngine& engine, const CloudProvider& provider, CloudUpload record,
                                   base::EventSink* events, bool paused = false);

// At engine start: every row a previous run left "pending", "uploading", "paused" or
// "verifying" runs again ("paused" ones paused). Rows held back while offline stay.
void resume_interrupted_uploads(CloudEngine& engine, base::EventSink* events);

Result<void> pause_upload(CloudEngine& engine, const std::string& upload_id);
Result<void> resume_upload(CloudEngine& engine, const std::string& upload_id);
Result<void> cancel_upload(CloudEngine& engine, const std::string& upload_id);

// True when a deferred row ("paused" with "offline") waits for its storage.
bool is_deferred(const CloudUpload& u);

// The commands' resume and cancel, for any upload: a running one gets its signal; one that
// is not running is taken up from its row. Resume: a failed or interrupted row runs again
// under its id and carries on from what the storage holds; a deferred one starts now when
// its provider answers a probe, else it stays deferred (an error says so). Cancel: an open
// multipart upload is aborted first (a failed abort keeps the row as it was), then the row
// is "cancelled" and its offline item goes. Both block on the network: call them without
// the service lock, off the command thread.
Result<void> resume_stored_upload(CloudEngine& engine, const std::string& upload_id, base::EventSink* events);
Result<void> cancel_stored_upload(CloudEngine& engine, const std::string& upload_id);

// Removes the "completed", "failed" and "cancelled" rows, aborting the multipart uploads the
// failed and cancelled ones may have left open; a row whose abort fails is kept, with a
// warning. Blocks on the network, like the two above.
Result<ClearedUploads> clear_finished_uploads(CloudEngine& engine);

UploadThrottle get_upload_throttle(CloudEngine& engine);
void set_upload_throttle(CloudEngine& engine, UploadThrottle t);

// The object key an upload gets without one asked for.
std::string object_key_for(const CloudProvider& provider, const std::string& local_path);

// True when the provider's bucket answers a listing; false (logged) when the request fails.
Result<bool> test_provider_connection(const CloudProvider& provider);

}  // namespace holvex::cloud
