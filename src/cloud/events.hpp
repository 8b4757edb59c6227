#pragma once
// The events of cloud uploads, of the connectivity monitor and of bucket watches.
#include <string>
#include <tuple>
#include <vector>

#include "base/event.hpp"
#include "cloud/records.hpp"

namespace holvex::cloud::events {

// `online`: every provider answered; `providers`: each one's own state.
struct ConnectionStatus {
  bool online = false;
  std::vector<ProviderConnectivity> providers;
};
// Also the trigger context of the workflow a watch starts: keys in byte order, as its
// readers have always seen them.
struct BucketNewFiles {
  std::string bucket;
  std::vector<std::string> new_keys;
  std::string provider_id;
  std::string watch_id;
};

inline constexpr auto fields_of(std::type_identity<ConnectionStatus>) {
  return base::fields<ConnectionStatus>("CloudConnectionStatus", base::field("online", &ConnectionStatus::online),
                                        base::field("providers", &ConnectionStatus::providers));
}
inline constexpr auto fields_of(std::type_identity<BucketNewFiles>) {
  using R = BucketNewFiles;
  return base::fields<R>("BucketNewFiles", base::field("bucket", &R::bucket), base::field("new_keys", &R::new_keys),
                         base::field("provider_id", &R::provider_id), base::field("watch_id", &R::watch_id));
}

inline constexpr base::Event<UploadProgress> kUploadProgress{"upload-progress"};
inline constexpr base::Event<ConnectionStatus> kConnectionStatus{"cloud-connection-status"};
inline constexpr base::Event<BucketNewFiles> kBucketNewFiles{"bucket-new-files"};

inline constexpr auto kAll = std::tuple{kUploadProgress, kConnectionStatus, kBucketNewFiles};

}  // namespace holvex::cloud::events
