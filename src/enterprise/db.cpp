/*
 * Keeps the integration runtime's settings, health and delivery log in the database. Saving writes
 * the value as JSON and then encrypts it if a key is given; loading undoes this in reverse,
 * decrypting before it parses. State and health rows are replaced per key, while each delivery
 * attempt adds a row. The time is taken here at each write, as UTC text.
 */
#include "enterprise/db.hpp"

#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/util.hpp"

namespace holvex::enterprise {

Result<std::optional<json>> load_enterprise_runtime_state(db::Connection& c, std::string_view key,
                                                          const crypto::FieldKey* field_key) {
  auto row = c.query_opt("SELECT value_json FROM enterprise_runtime_state WHERE key = ?1", {key});
  if (!row || !*row) return std::optional<json>();
  auto stored = (*row)->text(0);
  if (!stored) return std::optional<json>();
  std::string text = std::move(*stored);
  // The prefix tells encrypted text from plain JSON, which cannot begin that way, so a value saved
  // without a key still loads when one is given. Encrypted text read without a key reaches the
  // parser and fails there.
  if (field_key && text.starts_with(crypto::kEncryptedPrefix)) {
    HOLVEX_TRY(text, crypto::decrypt_field(*field_key, text));
  }
  auto parsed = base::parse_json_text(text, AppError::Kind::Database);
  if (!parsed) return fail(AppError::Database("parse runtime state failed: {}", parsed.error().detail()));
  return std::optional<json>(std::move(parsed->value));
}

Result<void> save_enterprise_runtime_state(db::Connection& c, std::string_view key, const json& value,
                                           const crypto::FieldKey* field_key) {
  const std::string now = base::now_utc_rfc3339();
  std::string text = to_json_text(value);
  if (field_key) {
    HOLVEX_TRY(text, crypto::encrypt_field(*field_key, text));
  }
  // The conflict clause needs a unique key column; excluded is the row that was to be inserted, so
  // a second save replaces text and time together.
  HOLVEX_TRY_VOID(
      c.execute("INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, updated_at = excluded.updated_at",
                {key, text, now}));
  return {};
}

Result<void> save_adapter_health(db::Connection& c, std::string_view adapter_key,
                                 const IntegrationHealthResult& result) {
  const std::string now = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO enterprise_adapter_health (adapter_key, status, message, last_checked_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(adapter_key) DO UPDATE SET status = excluded.status, message = excluded.message, "
      "last_checked_at = excluded.last_checked_at",
      {adapter_key, result.status, result.message, now}));
  return {};
}

Result<void> record_delivery_attempt(db::Connection& c, const std::optional<std::string>& job_id,
                                     std::string_view connector_key, std::string_view job_type, std::string_view status,
                                     const std::vector<std::string>& diagnostics, const std::optional<json>& result) {
  const std::string diagnostics_text = to_json_text(json(diagnostics));
  std::optional<std::string> result_text;
  // A result holding JSON null is stored as the text null, which stays distinct from the NULL of
  // an absent result.
  if (result) result_text = to_json_text(*result);
  const std::string id = base::uuid_v4();
  const std::string now = base::now_utc_rfc3339();
  HOLVEX_TRY_VOID(c.execute(
      "INSERT INTO enterprise_delivery_attempts (id, job_id, connector_key, job_type, status, diagnostics_json, "
      "result_json, attempted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {id, job_id, connector_key, job_type, status, diagnostics_text, result_text, now}));
  return {};
}

}  // namespace holvex::enterprise
