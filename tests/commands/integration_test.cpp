// The integration commands through the headless program: the deployed records a form offers
// by name.
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::commands {
namespace {

// Runs the headless program twice over one data folder: once to make the database and see empty
// lists, then again after three deployed values are written straight into its state table. The
// second reply must name each record while leaving out its config, payload and rules.
TEST(DeployedRecordsCommand, ListsEachRecordByIdAndNameAndNoSettings) {
  test::TempDir data;
  {
    test::HarnessProcess first(data.path());  // makes the database
    const auto none = first.call_text("list_deployed_records");
    EXPECT_EQ(none, R"({"connectors":[],"profiles":[],"mappings":[],"problems":[]})");
    ASSERT_EQ(first.finish(), 0);
  }
  {
    // The first process has finished by now, and this block closes its own connection before the
    // second process starts on the same file.
    auto db = db::Database::open(data.path() / "holvex.db");
    ASSERT_TRUE(db) << db.error().message();
    const std::pair<const char*, const char*> deployed[] = {
        {"deployment:integration_connectors",
         R"([{"id":"bxf-1","connector_key":"broadcast.bxf","display_name":"Playout",
              "config":{"endpoint_url":"http://127.0.0.1:9/bxf","auth_token":"tok-secret"}}])"},
        {"deployment:integration_profiles", R"([{"id":"p1","connector_id":"bxf-1","name":"Promo","payload":{"k":1}}])"},
        {"deployment:integration_mappings", R"([{"id":"m1","name":"House numbers","rules":[]}])"}};
    for (const auto& [key, value] : deployed)
      ASSERT_TRUE((*db)->execute(
          "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES (?1, ?2, 'then')", {key, value}));
  }
  test::HarnessProcess h(data.path());
  const auto text = h.call_text("list_deployed_records");
  // Every record carries the same four keys, with null where one has no meaning: a connector has a
  // connector_key but no connector_id, a profile the reverse, and a mapping neither.
  EXPECT_EQ(text,
            R"({"connectors":[{"id":"bxf-1","name":"Playout","connector_key":"broadcast.bxf","connector_id":null}],)"
            R"("profiles":[{"id":"p1","name":"Promo","connector_key":null,"connector_id":"bxf-1"}],)"
            R"("mappings":[{"id":"m1","name":"House numbers","connector_key":null,"connector_id":null}],"problems":[]})");
  EXPECT_EQ(text.find("tok-secret"), std::string::npos);
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::commands
