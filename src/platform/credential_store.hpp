#pragma once
// The operating system's credential store: a text secret kept under a service and a user
// name across runs. On Linux this is the Secret Service (libsecret).
#include <chrono>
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

// The store of this session; every call fails when no Secret Service is reachable. Each call
// is asked on a thread of its own and waited for up to the keyring deadline: one that gives
// no answer fails with "The system keyring did not answer within 10 s", and while it is still
// unanswered every later call fails so at once (the program's exit waits for none).
std::shared_ptr<CredentialStore> system_credential_store();
// A store of the same kind with another deadline (the tests' own).
std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds deadline);

}  // namespace holvex::platform
