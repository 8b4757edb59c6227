#pragma once
// Bucket watches: a provider's bucket and a key prefix, polled while the monitor is on; keys
// after the last one seen start the watch's workflow ("bucket_watch") and go out as
// "bucket-new-files".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/events.hpp"
#include "base/time.hpp"
#include "cloud/events.hpp"
#include "cloud/records.hpp"
#include "crypto/field.hpp"

namespace holvex::base {
class Runtime;
}
namespace holvex::db {
class Connection;
class Database;
}
namespace holvex::platform {
class CredentialStore;
}
namespace holvex::workflow {
class WorkflowEngine;
}

namespace holvex::cloud {

// The watch statements; each runs while its caller holds the Database lock.
Result<void> insert_bucket_watch(db::Connection& c, const BucketWatch& w);
Result<void> update_bucket_watch_row(db::Connection& c, const BucketWatch& w);
Result<void> delete_bucket_watch(db::Connection& c, std::string_view id);
// The poll's write-back: only the two marks it owns.
Result<void> write_bucket_watch_marks(db::Connection& c, std::string_view id,
                                      const std::optional<std::string>& last_seen_key, std::string_view last_poll_at);

// A new enabled watch: prefix "" and interval 30 when not given.
BucketWatch new_bucket_watch(std::string provider_id, std::string bucket, std::optional<std::string> prefix,
                             std::optional<std::string> auto_workflow_id, std::optional<std::int32_t> interval);

// Enabled and never polled, its stamp unreadable, or whole seconds since it at least the
// interval.
bool watch_is_due(const BucketWatch& w, base::Clock::time_point now);

// The listed keys after `last_seen`, compared by bytes, in listing order.
std::vector<std::string> new_keys_after(const std::vector<std::string>& listed,
                                        const std::optional<std::string>& last_seen);

// The event payload, and as text the trigger context: compact, keys in byte order.
events::BucketNewFiles bucket_new_files(const BucketWatch& w, const std::vector<std::string>& keys);
std::string bucket_watch_context(const BucketWatch& w, const std::vector<std::string>& keys);

class BucketMonitor {
public:
  static constexpr const char* service_name = "BucketMonitor";

  BucketMonitor(std::shared_ptr<db::Database> db, crypto::FieldKey key,
                std::shared_ptr<platform::CredentialStore> credentials,
                std::shared_ptr<workflow::WorkflowEngine> workflows,
                std::chrono::milliseconds tick = std::chrono::seconds(10));
  ~BucketMonitor();  // the loop ends at its next pass
  BucketMonitor(const BucketMonitor&) = delete;
  BucketMonitor& operator=(const BucketMonitor&) = delete;

  std::mutex mu;  // the service lock: start and stop hold it

  // Switches the monitor on; a second start while on logs and does nothing.
  void start(base::Runtime& runtime, std::shared_ptr<base::EventSink> events);
  // Switches it off; the loop ends at its next pass boundary.
  void stop();
  bool running() const { return shared_->running.load(); }
  // One pass over the due watches, as the loop runs it (tests call it directly).
  void run_pass(base::EventSink* events);
  // Passes run so far, by any loop (tests).
  std::uint64_t passes() const { return shared_->passes.load(); }

  struct Shared {
    std::shared_ptr<db::Database> db;
    crypto::FieldKey key{};
    std::shared_ptr<platform::CredentialStore> credentials;
    std::shared_ptr<workflow::WorkflowEngine> workflows;
    std::chrono::milliseconds tick{};
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> generation{0};  // raised by every start: an older loop ends
    std::atomic<std::uint64_t> passes{0};
    std::mutex pass_mu;  // one pass at a time, whichever loop runs it
  };

private:
  std::shared_ptr<Shared> shared_;
};

// One pass over the due watches: the loop's body.
void run_bucket_monitor_pass(BucketMonitor::Shared& shared, base::EventSink* events);

}  // namespace holvex::cloud
