/*
 * Checks how runtime state, adapter health and delivery attempts are stored, against a database
 * opened from a file in a temporary folder. The fixture opens that database before each test and
 * lends its connection to the save and load calls. Results are then read back with plain SQL, so
 * the tests see the stored text itself and not just what the loader makes of it.
 */
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "enterprise/db.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

class EnterpriseDbTest : public ::testing::Test {
protected:
  // The fatal assertion matters: when it fails here, googletest skips the test body, so no test
  // reaches a null db_.
  void SetUp() override {
    auto opened = db::Database::open(dir_.path() / "holvex.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    key_.fill(0x42);
  }
  template <class F>
  auto with(F&& f) {
    return db_->with(std::forward<F>(f));
  }
  std::string stored(const std::string& key) {
    auto row = db_->query_one("SELECT value_json FROM enterprise_runtime_state WHERE key = ?1", {key});
    return row ? *row->text(0) : std::string("<none>");
  }
  // Declared before db_ and so destroyed after it: the fixture lets go of the database before the
  // folder object that holds its file.
  test::TempDir dir_;
  std::shared_ptr<db::Database> db_;
  crypto::FieldKey key_{};
};

TEST_F(EnterpriseDbTest, RuntimeStateRoundTripsPlainAndEncrypted) {
  const json value = json::parse(R"([{"b":1,"a":"x"}])");
  ASSERT_TRUE(with([&](db::Connection& c) { return save_enterprise_runtime_state(c, "plain", value, nullptr); }));
  // The members went in as b, a and are stored as a, b without spaces, so the stored text does not
  // depend on the input's order.
  EXPECT_EQ(stored("plain"), R"([{"a":"x","b":1}])");
  ASSERT_TRUE(with([&](db::Connection& c) { return save_enterprise_runtime_state(c, "secret", value, &key_); }));
  EXPECT_TRUE(stored("secret").starts_with("enc:v1:"));
  auto back = with([&](db::Connection& c) { return load_enterprise_runtime_state(c, "secret", &key_); });
  // Two layers are tested: the outer one says the call succeeded, the inner one that the key had a
  // value.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, value);
  // A second save keeps one row with the second value.
  ASSERT_TRUE(with([&](db::Connection& c) { return save_enterprise_runtime_state(c, "plain", json::array(), nullptr); }));
  EXPECT_EQ(db_->query_one("SELECT COUNT(*) FROM enterprise_runtime_state WHERE key = 'plain'")->i64(0).value(), 1);
  // A plain value loads even though a key is passed, so a key does not oblige the stored value to
  // be encrypted.
  auto empty = with([&](db::Connection& c) { return load_enterprise_runtime_state(c, "plain", &key_); });
  EXPECT_EQ(**empty, json::array());
  // Absent keys give nothing.
  auto absent = with([&](db::Connection& c) { return load_enterprise_runtime_state(c, "nope", &key_); });
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(EnterpriseDbTest, UnreadableStoredValuesAreErrors) {
  struct Case {
    const char* stored;
    bool with_key;
    const char* prefix;
  };
  // The same text "enc:v1:AAAA" stands here twice: with a key it fails as an internal error,
  // without one it goes to the JSON parser and fails as a database error.
  const Case cases[] = {
      {"", true, "Database error: parse runtime state failed: "},
      {"{not json", true, "Database error: parse runtime state failed: "},
      {"enc:v1:AAAA", true, "Internal error: "},
      {"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", true,
       "Internal error: Decryption failed"},
      // Without a key the protected form is parsed as it stands.
      {"enc:v1:AAAA", false, "Database error: parse runtime state failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // Written by SQL because the save function takes a JSON value and could not store broken text.
    // Replacing lets the cases share the key 'k'.
    ASSERT_TRUE(db_->execute("INSERT OR REPLACE INTO enterprise_runtime_state (key, value_json, updated_at) "
                             "VALUES ('k', ?1, 'now')",
                             {c.stored}));
    auto got = with([&](db::Connection& conn) { return load_enterprise_runtime_state(conn, "k", c.with_key ? &key_ : nullptr); });
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.prefix)) << got.error().message();
  }
}

TEST_F(EnterpriseDbTest, HealthAndAttemptRows) {
  ASSERT_TRUE(with([&](db::Connection& c) {
    return save_adapter_health(c, "storage.nfs", IntegrationHealthResult{"healthy", std::nullopt, 0});
  }));
  auto row = db_->query_one("SELECT status, message, last_checked_at FROM enterprise_adapter_health WHERE adapter_key = 'storage.nfs'");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row->text(0), "healthy");
  EXPECT_TRUE(row->is_null(1));
  EXPECT_TRUE(row->text(2)->ends_with("+00:00")) << *row->text(2);
  ASSERT_TRUE(with([&](db::Connection& c) {
    return save_adapter_health(c, "storage.nfs", IntegrationHealthResult{"degraded", "HTTP 503 Service Unavailable", 3});
  }));
  row = db_->query_one("SELECT status, message FROM enterprise_adapter_health WHERE adapter_key = 'storage.nfs'");
  EXPECT_EQ(*row->text(0), "degraded");
  EXPECT_EQ(*row->text(1), "HTTP 503 Service Unavailable");

  ASSERT_TRUE(with([&](db::Connection& c) {
    return record_delivery_attempt(c, std::nullopt, "storage.nfs", "file_delivery", "completed", {"a", "b\"c"},
                                   json::parse(R"({"z":1,"a":[]})"));
  }));
  ASSERT_TRUE(with([&](db::Connection& c) {
    return record_delivery_attempt(c, std::string("job-1"), "x.y", "editorial_export", "failed", {}, std::nullopt);
  }));
  // Ordering by connector key fixes the rows: "storage.nfs" sorts before "x.y", so the attempt
  // without a job comes first.
  auto rows = db_->query(
      "SELECT id, job_id, connector_key, job_type, status, diagnostics_json, result_json, attempted_at "
      "FROM enterprise_delivery_attempts ORDER BY connector_key");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto& front = (*rows)[0];
  EXPECT_EQ(front.text(0)->size(), 36u);
  EXPECT_TRUE(front.is_null(1));
  EXPECT_EQ(*front.text(3), "file_delivery");
  EXPECT_EQ(*front.text(5), R"(["a","b\"c"])");
  EXPECT_EQ(*front.text(6), R"({"a":[],"z":1})");
  EXPECT_TRUE(front.text(7)->ends_with("+00:00"));
  const auto& job = (*rows)[1];
  EXPECT_EQ(*job.text(1), "job-1");
  EXPECT_EQ(*job.text(4), "failed");
  // Empty diagnostics are stored as an empty array, while an absent result is stored as NULL.
  EXPECT_EQ(*job.text(5), "[]");
  EXPECT_TRUE(job.is_null(6));
}

}  // namespace
}  // namespace holvex::enterprise
