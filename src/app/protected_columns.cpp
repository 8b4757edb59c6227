#include "app/protected_columns.hpp"

#include "crypto/field.hpp"
#include "portal_sync/config_store.hpp"

namespace holvex::app {

void encrypt_all_plaintext_columns(db::Connection& c, const crypto::FieldKey& key) {
  crypto::encrypt_plaintext_column(c, key, "cloud_providers", "credentials_json", "id");
  crypto::encrypt_plaintext_column(c, key, "notification_channels", "config_json", "id");
  // The status entries there are read back as plain text (crash detection, sync status).
  crypto::encrypt_plaintext_column(c, key, "portal_sync_config", "value", "key",
                                   [](std::string_view k) { return k == portal_sync::kConfigKey; });
  crypto::encrypt_plaintext_column(c, key, "enterprise_runtime_state", "value_json", "key");
}

}  // namespace holvex::app
