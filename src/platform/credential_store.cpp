#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

namespace holvex::platform {

namespace {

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

AppError store_error(GError* e, const char* what) {
  std::string msg = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return AppError::Internal("Credential store {} failed: {}", what, msg);
}

class SecretServiceStore : public CredentialStore {
public:
  Result<std::optional<std::string>> get(std::string_view service, std::string_view user) override {
    if (!session_bus_reachable()) return fail(AppError::Internal("Credential store unavailable: no session bus"));
    const std::string s(service), u(user);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (err) return fail(store_error(err, "read"));
    if (!pw) return std::optional<std::string>();
    std::string out(pw);
    secret_password_free(pw);
    return std::optional<std::string>(std::move(out));
  }

  Result<void> set(std::string_view service, std::string_view user, std::string_view secret) override {
    if (!session_bus_reachable()) return fail(AppError::Internal("Credential store unavailable: no session bus"));
    const std::string s(service), u(user), pw(secret);
    const std::string label = s + " (" + u + ")";
    GError* err = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), pw.c_str(),
                                                   nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (err) return fail(store_error(err, "write"));
    if (!ok) return fail(AppError::Internal("Credential store write failed"));
    return {};
  }

  Result<void> remove(std::string_view service, std::string_view user) override {
    if (!session_bus_reachable()) return fail(AppError::Internal("Credential store unavailable: no session bus"));
    const std::string s(service), u(user);
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (err) return fail(store_error(err, "delete"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  static auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace holvex::platform
