// The integration job kinds and the deployed records through the headless program: a
// plaintext deployment is encrypted at start, a queued "editorial_export" naming a storage
// connector delivers and answers the compact result, and the command picks the deployed
// connector by id.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "db/database.hpp"
#include "support/files.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

// Drives the program end to end over one data folder: seed a plaintext record, start the process,
// run a queued job, a direct command and a job that must fail, then read the delivery attempts
// back. The order matters, since the record has to exist before the process starts and the
// attempts are counted only after all three requests.
TEST(IntegrationJobTest, QueuedActionsAndDeployedConnectors) {
  test::TempDir tmp;
  test::TempDir data;
  const fs::path src = tmp.path() / "card" / "A001C001.mov";
  const fs::path job_dest = tmp.path() / "from-job";
  const fs::path deployed_dest = tmp.path() / "from-deployment";
  test::write_file(src, std::string(300000, 'q'));
  {
    // The block closes this connection before the harness starts on the same folder. Opening a
    // fresh path must already create the tables, because the insert goes straight into one.
    auto db = db::Database::open(data.path() / "holvex.db");
    ASSERT_TRUE(db) << db.error().message();
    const json connectors = json::array(
        {{{"id", "nfs-1"}, {"connector_key", "storage.nfs"}, {"config", {{"destination_path", deployed_dest.string()}}}}});
    ASSERT_TRUE((*db)->execute(
        "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES ('deployment:integration_connectors', ?1, 'then')",
        {connectors.dump()}));
  }
  test::HarnessProcess h(data.path());
  // An answered call shows that the process is up, so the row read next is the one left by its
  // start.
  ASSERT_TRUE(test::is_ok(h.call("list_integration_capabilities")));
  {
    auto db = db::Database::open(data.path() / "holvex.db");
    auto row = (*db)->query_one(
        "SELECT value_json FROM enterprise_runtime_state WHERE key = 'deployment:integration_connectors'");
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->text(0)->starts_with("enc:v1:")) << *row->text(0);
  }

  // The payload carries its own destination and no connector id, so this delivery does not depend
  // on the deployed record.
  const json payload = {{"connector_key", "storage.nfs"},
                        {"destination_path", job_dest.string()},
                        {"source_paths", {src.string()}}};
  const json job = h.call("submit_job", {{"jobType", "editorial_export"}, {"payloadJson", payload.dump()}, {"priority", 0}});
  ASSERT_TRUE(test::is_ok(job)) << job;
  const std::string id = job["ok"]["id"];
  auto done = h.wait_event("job-completed", std::chrono::seconds(60));
  ASSERT_TRUE(done) << h.events().size();
  EXPECT_EQ((*done)["job_id"], id);
  const std::string text = (*done)["result_json"];
  // Ordered JSON keeps the keys as they were written; with sorted keys neither the round trip nor
  // the check that "success" comes first would hold.
  const ojson result = ojson::parse(text);
  EXPECT_EQ(result.dump(), text);  // compact
  EXPECT_EQ(result.size(), 11u);
  EXPECT_EQ(result.begin().key(), "success");
  EXPECT_EQ(result["job_type"], "editorial_export");
  EXPECT_EQ(result["diagnostics"], ojson({"Delivered files to " + job_dest.string()}));
  EXPECT_EQ(test::read_file(job_dest / "A001C001.mov"), test::read_file(src));

  // No destination is given here, so the path in the reply can only come from the record stored
  // under "nfs-1", which also shows that the encrypted value can still be read.
  auto reply = h.call("execute_integration_action",
                      {{"connectorKey", "storage.nfs"},
                       {"action", "file_delivery"},
                       {"payloadJson", json({{"connector_id", "nfs-1"}, {"source_paths", {src.string()}}}).dump()}});
  ASSERT_TRUE(test::is_ok(reply)) << reply;
  EXPECT_EQ(reply["ok"]["output_path"], deployed_dest.string());
  EXPECT_TRUE(fs::exists(deployed_dest / "A001C001.mov"));

  // An action no connector serves fails the job with its message and records nothing.
  const json orphan = h.call("submit_job", {{"jobType", "mam_publish"},
                                            {"payloadJson", json({{"connector_key", "acme.none"}}).dump()},
                                            {"priority", 0}});
  // The unknown key does not stop the submission; the failure arrives later as an event.
  ASSERT_TRUE(test::is_ok(orphan));
  auto failed = h.wait_event("job-failed", std::chrono::seconds(60));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "Plugin error: Unknown integration connector key: acme.none") << *failed;
  EXPECT_EQ(h.finish(), 0);

  auto db = db::Database::open(data.path() / "holvex.db");
  auto rows = (*db)->query("SELECT job_id, job_type, status FROM enterprise_delivery_attempts ORDER BY attempted_at");
  ASSERT_TRUE(rows);
  // Three requests leave two rows: the completed job, then the direct command, whose job_id is
  // null because no job ran it.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*(*rows)[0].text(0), id);
  EXPECT_EQ(*(*rows)[0].text(1), "editorial_export");
  EXPECT_EQ(*(*rows)[0].text(2), "completed");
  EXPECT_TRUE((*rows)[1].is_null(0));
}

}  // namespace
}  // namespace holvex::enterprise
