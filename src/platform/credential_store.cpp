/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls, without letting a silent
 * keyring hold up the caller for longer than a deadline. get, set and remove each pack their
 * libsecret call into a closure and hand it to ask, which checks for a session bus, runs the
 * closure on a detached thread and waits for its result. After a timeout the store remembers that
 * call and refuses new ones until it returns.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/deadlines.hpp"
#include "base/detached.hpp"

namespace holvex::platform {

namespace {

// The attribute names here must match those the three calls below pass, whose argument lists end
// with nullptr.
const SecretSchema* schema() {
  // DONT_MATCH_NAME: entries stored by other tools under the same attributes are found too.
  static const SecretSchema s = {
      "com.dorvanten.holvex.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Without a session bus libsecret would try to start one; answer "unusable" at once instead.
bool session_bus_reachable() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(r) / "bus", ec);
  }
  return false;
}

// Takes ownership of the error: the message is copied before `e` is freed.
AppError store_error(GError* e, const char* what) {
  std::string msg = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return AppError::Internal("Credential store {} failed: {}", what, msg);
}

class SecretServiceStore : public CredentialStore {
public:
  explicit SecretServiceStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

  Result<std::optional<std::string>> get(std::string_view service, std::string_view user) override {
    // The closure owns copies of its strings, since after a timeout it may still run when the
    // caller's views are gone.
    return ask<std::optional<std::string>>(
        [s = std::string(service), u = std::string(user)]() -> Result<std::optional<std::string>> {
          GError* err = nullptr;
          gchar* pw =
              secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
          if (err) return fail(store_error(err, "read"));
          // No error and no password means that there is no such entry.
          if (!pw) return std::optional<std::string>();
          std::string out(pw);
          secret_password_free(pw);
          return std::optional<std::string>(std::move(out));
        });
  }

  Result<void> set(std::string_view service, std::string_view user, std::string_view secret) override {
    return ask<void>([s = std::string(service), u = std::string(user), pw = std::string(secret)]() -> Result<void> {
      const std::string label = s + " (" + u + ")";
      GError* err = nullptr;
      const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(),
                                                     nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
      if (err) return fail(store_error(err, "write"));
      if (!ok) return fail(AppError::Internal("Credential store write failed"));
      return {};
    });
  }

  Result<void> remove(std::string_view service, std::string_view user) override {
    return ask<void>([s = std::string(service), u = std::string(user)]() -> Result<void> {
      GError* err = nullptr;
      // The returned flag is ignored: false without an error only means that nothing matched.
      secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
      if (err) return fail(store_error(err, "delete"));
      return {};
    });
  }

private:
  AppError no_answer() const {
    return AppError::Internal("The system keyring did not answer within {}", base::deadlines::deadline_text(deadline_));
  }

  // The call on a thread of its own, waited for up to the deadline; a call left unanswered
  // makes every later one fail at once until it answers.
  template <class T, class F>
  Result<T> ask(F call) {
    if (!session_bus_reachable()) return fail(AppError::Internal("Credential store unavailable: no session bus"));
    {
      // The lock covers this check and not the wait, so calls already under way do not hold each
      // other up.
      std::lock_guard lock(mu_);
      if (unanswered_ && !unanswered_->load()) return fail(no_answer());
    }
    // Shared with the thread, which can outlive this call.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto started = base::spawn_detached([call = std::move(call), answered]() mutable {
      Result<T> r = call();
      // Set after a failed call too, since an error is also an answer.
      answered->store(true);
      return r;
    });
    if (!started) return fail(started.error());
    // Nothing here stops the thread, so a write or delete reported as unanswered may still take
    // effect later.
    if (!base::wait_unless_exiting(*started, deadline_)) {
      std::lock_guard lock(mu_);
      unanswered_ = answered;
      return fail(no_answer());
    }
    return started->get();
  }

  std::chrono::milliseconds deadline_;
  std::mutex mu_;
  // Flag of the call that last timed out, null before the first; guarded by mu_.
  std::shared_ptr<std::atomic<bool>> unanswered_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  // One store for the whole process, so a timeout met by one caller makes the others fail at once
  // too.
  static auto store = std::make_shared<SecretServiceStore>(base::deadlines::kKeyring);
  return store;
}

std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds deadline) {
  return std::make_shared<SecretServiceStore>(deadline);
}

}  // namespace holvex::platform
