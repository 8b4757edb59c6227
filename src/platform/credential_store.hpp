#pragma once
// The operating system's credential store: a text secret kept under a service and a user
// name across runs. On Linux this is the Secret Service (libsecret).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace holvex::platform {

class CredentialStore {
public:
  virtual ~CredentialStore() = default;
  // The secret, nothing when the entry does not exist, an error when the store is unusable.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view user) = 0;
  virtual Result<void> set(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // Succeeds also when there was no entry.
  virtual Result<void> remove(std::string_view service, std::string_view user) = 0;
};

// The store of this session; every call fails when no Secret Service is reachable.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace holvex::platform
