/*
 * Runs connector actions and record listings against a real database and real files, using
 * built-in connectors only. Tests store connector, profile and mapping records as JSON through
 * deploy(), start an action, then compare the returned result or error with the rows in the
 * delivery attempts table. The recurring rule is that a record is read only when the payload names
 * it, so a broken one stops the actions that need it and no others. Errors from
 * execute_integration_action carry an extra prefix, which execute_connector_action leaves off.
 */
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "enterprise/capabilities.hpp"
#include "enterprise/db.hpp"
#include "enterprise/runtime.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex::enterprise {
namespace {

namespace fs = std::filesystem;

class ConnectorActionTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = db::Database::open(dir_.path() / "holvex.db");
    ASSERT_TRUE(opened) << opened.error().message();
    auto key = std::make_shared<crypto::FieldKey>();
    // The key's content is arbitrary. What matters is that deploy() and the runtime share it, so
    // that stored records can be read back.
    key->fill(7);
    runtime_ = std::make_unique<EnterpriseRuntime>(*opened, register_builtin_capabilities(), key);
    src_ = dir_.path() / "card";
    dest_ = dir_.path() / "share";
    test::write_file(src_ / "A001.mov", std::string(200000, 'v'));
    test::write_file(src_ / "A001.wav", "wave");
  }
  // The text has to be valid JSON, but its records may have wrong types, which is how the tests
  // plant unreadable ones. Since this is a separate function, a failed ASSERT leaves only deploy()
  // and not the calling test.
  void deploy(std::string_view key, const std::string& text) {
    ASSERT_TRUE(runtime_->db->with([&](db::Connection& c) {
      return save_enterprise_runtime_state(c, key, json::parse(text), runtime_->field_key.get());
    }));
  }
  // Tests address the columns by position, 0 for job_id up to 5 for result_json, so a change to
  // the SELECT list must be carried into them. Rows come oldest first, which lets a test match
  // them to its actions in order.
  std::vector<db::Row> attempts() {
    return *runtime_->db->query(
        "SELECT job_id, connector_key, job_type, status, diagnostics_json, result_json FROM enterprise_delivery_attempts "
        "ORDER BY attempted_at");
  }
  // The result is the text of a JSON array, so it can be spliced into a payload string or parsed
  // back into a value.
  std::string sources() const {
    return json({(src_ / "A001.mov").string(), (src_ / "A001.wav").string()}).dump();
  }
  test::TempDir dir_;
  std::unique_ptr<EnterpriseRuntime> runtime_;
  fs::path src_, dest_;
};

TEST_F(ConnectorActionTest, StorageDeliveryFromTheCommand) {
  // The payload names archive.lto on purpose: the key passed as an argument must win over it, as
  // the result's connector_key shows.
  const std::string payload =
      R"({"connector_key":"archive.lto","destination_path":")" + dest_.string() + R"(","source_paths":)" + sources() + "}";
  auto r = execute_integration_action(*runtime_, "storage.nfs", "file_delivery", payload);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->connector_key, "storage.nfs");
  EXPECT_EQ(r->diagnostics, std::vector<std::string>{"Delivered files to " + dest_.string()});
  EXPECT_EQ(test::read_file(dest_ / "A001.mov"), test::read_file(src_ / "A001.mov"));
  // No file with the .partial suffix may be left once the delivery has finished.
  EXPECT_FALSE(fs::exists(dest_ / "A001.mov.partial"));
  // An outside tool computes the digest, so the check does not lean on the program's own hashing.
  // sha256sum prints 64 hex digits and then the file name, hence the substr.
  auto sha = platform::run_process("sha256sum", {(dest_ / "A001.mov").string()});
  EXPECT_EQ((*r->checksum_summary)["A001.mov"], sha->stdout_text.substr(0, 64));
  const auto rows = attempts();
  ASSERT_EQ(rows.size(), 1u);
  // Started from the command, the action belongs to no job, so job_id is null.
  EXPECT_TRUE(rows[0].is_null(0));
  EXPECT_EQ(*rows[0].text(1), "storage.nfs");
  EXPECT_EQ(*rows[0].text(2), "file_delivery");
  EXPECT_EQ(*rows[0].text(3), "completed");
  EXPECT_EQ(*rows[0].text(4), to_json_text(json(r->diagnostics)));
  EXPECT_EQ(*rows[0].text(5), to_json_text(r->details));
}

TEST_F(ConnectorActionTest, ErrorsAreWrappedAndRecordNothing) {
  struct Case {
    const char* key;
    std::string payload;
    std::string error;
  };
  // Each error is compared by its start, since the JSON parser adds its own words after the colon.
  // The file_delivery case passes an action name where a connector key belongs, and it is refused
  // as an unknown key.
  const std::vector<Case> cases = {
      {"storage.nfs", R"({"source_paths":["/x"]})",
       "Workflow error: Integration execute failed: Workflow error: storage delivery requires destination_path"},
      {"storage.nfs", "{not json", "Workflow error: Integration execute failed: Workflow error: Invalid integration payload JSON: "},
      {"file_delivery", "{}",
       "Workflow error: Integration execute failed: Plugin error: Unknown integration connector key: file_delivery"},
      {"broadcast.mos", "{}",
       "Workflow error: Integration execute failed: Workflow error: MOS protocol uses persistent connections; use "
       "MosService API instead of execute_builtin"},
      {"transfer.masv", "{}",
       "Workflow error: Integration execute failed: Workflow error: transfer/archive job requires source_paths or assets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto r = execute_integration_action(*runtime_, c.key, "file_delivery", c.payload);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  EXPECT_TRUE(attempts().empty());

  // Only the second record is at fault: its enabled value is the string "true", not a boolean. It
  // is also the one the action asks for.
  deploy(kConnectorsKey, R"([{"id":"ok"}, {"connector_key":"storage.nfs","enabled":"true"}, {"id":"third"}])");
  auto bad = execute_integration_action(*runtime_, "storage.nfs", "file_delivery", "{}");
  ASSERT_FALSE(bad);
  // The payload is empty as well, yet the decode error is the one reported, so the deployed record
  // is looked up before the delivery checks its destination.
  EXPECT_TRUE(bad.error().message().starts_with(
      "Workflow error: Integration execute failed: Workflow error: Failed to decode enterprise runtime state: "))
      << bad.error().message();
  deploy(kConnectorsKey, "null");
  EXPECT_FALSE(execute_integration_action(*runtime_, "storage.nfs", "file_delivery", "{}"));
  EXPECT_TRUE(attempts().empty());
}

TEST_F(ConnectorActionTest, DeployedRecordsArePickedByThePayload) {
  // The destination sits only in the record's config. The payloads below leave it out, so a
  // delivery that succeeds must have taken it from here.
  deploy(kConnectorsKey, R"([{"id":"nfs-1","connector_key":"storage.nfs","config":{"destination_path":")" +
                             dest_.string() + R"("}},{"id":"other","connector_key":"storage.smb_unc","config":{}}])");
  // connector_id picks the record: its key and its destination.
  json payload = {{"connector_id", "nfs-1"}, {"source_paths", json::parse(sources())}};
  {
    auto r = execute_connector_action(*runtime_, "file_delivery", payload, std::string("job-9"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->connector_key, "storage.nfs");
    EXPECT_EQ(r->output_path, dest_.string());
  }
  // An unknown connector_id falls back to connector_key; a non-string id counts as absent.
  payload = {{"connector_id", "nope"}, {"connector_key", "storage.nfs"}, {"profile_id", 5},
             {"source_paths", json::parse(sources())}};
  {
    auto r = execute_connector_action(*runtime_, "lto_archive", payload, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output_path, dest_.string());
    // The job type is the action as given, even though a storage connector carried it out.
    EXPECT_EQ(r->job_type, "lto_archive");
  }
  const auto rows = attempts();
  ASSERT_EQ(rows.size(), 2u);
  // The job id given to the first action is stored with its attempt, and the second, given none,
  // stores null.
  EXPECT_EQ(*rows[0].text(0), "job-9");
  EXPECT_TRUE(rows[1].is_null(0));

  struct Default {
    const char* action;
    const char* key;
  };
  // An action that is not recognized, such as "anything", gets the same default as file_delivery.
  for (const Default& d : {Default{"editorial_export", "editorial.edl"}, Default{"mam_publish", "mam.mediacentral"},
                           Default{"broadcast_dispatch", "broadcast.vantage"}, Default{"lto_archive", "archive.lto"},
                           Default{"aspera_transfer", "transfer.aspera"}, Default{"masv_transfer", "transfer.masv"},
                           Default{"file_delivery", "storage.smb_unc"}, Default{"anything", "storage.smb_unc"}})
    EXPECT_EQ(default_connector_key(d.action), d.key);
  // An array payload: no key is inserted and the action's default runs.
  auto array = execute_integration_action(*runtime_, "storage.nfs", "file_delivery", "[1,2]");
  ASSERT_FALSE(array);
  // The default for file_delivery is storage.smb_unc. The storage.nfs record deployed above does
  // have a destination, so this error also shows that it was not used.
  EXPECT_NE(array.error().message().find("storage delivery requires destination_path"), std::string::npos);
}

// A record that cannot be read fails the actions that would use it, and only those: an
// action naming no connector, profile or mapping runs whatever is deployed.
TEST_F(ConnectorActionTest, AnUnreadableRecordFailsOnlyTheActionsThatNameIt) {
  // Three of the four records are unreadable, each in its own way: a null key, a string for
  // enabled, and an array whose sixth element, enabled, is the number 1. The readable nfs-1 stands
  // between them, so finding it means passing over a broken neighbour.
  deploy(kConnectorsKey, R"([{"id":"broken","connector_key":null},)"
                         R"({"id":"nfs-1","connector_key":"storage.nfs","config":{"destination_path":")" +
                             dest_.string() + R"("}},)"
                         R"({"id":"lazy","connector_key":"storage.smb_unc","enabled":"yes"},)"
                         R"(["nfs-2",null,"storage.nfs","storage","NFS 2",1]])");
  deploy(kProfilesKey, R"([{"id":"p-bad","version":1.5},{"id":"p-ok"}])");
  deploy(kMappingsKey, R"([{"id":"m-bad","rules":null},{"id":"m-ok"}])");
  const fs::path edl_out = dir_.path() / "edl";
  const json edl = {{"connector_key", "editorial.edl"},
                    {"card_id", "CARD7"},
                    {"output_dir", edl_out.string()},
                    {"assets", json::array({json{{"clip_id", "c1"},
                                                 {"clip_name", "A001C001"},
                                                 {"source_path", (src_ / "A001.mov").string()},
                                                 {"frame_rate", 25},
                                                 {"duration_frames", 250}}})}};
  const json files = json::parse(sources());
  // These cases call execute_connector_action directly, so the messages lack the "Integration
  // execute failed" part and can be compared whole.
  const std::string decode = "Workflow error: Failed to decode enterprise runtime state: ";
  struct Case {
    const char* name;
    const char* action;
    json payload;
    std::string error;  // empty: the action runs
  };
  // Order counts in this table: the entry at index 3, which names nothing, is used again further
  // down. That entry falls to the default storage.smb_unc, the very key of the unreadable "lazy"
  // record, and still runs because the payload did not ask for it.
  const std::vector<Case> cases = {
      {"an export naming only its format", "editorial_export", edl, ""},
      {"a delivery naming a readable connector", "file_delivery",
       {{"connector_id", "nfs-1"}, {"source_paths", files}}, ""},
      {"a readable profile and mapping", "file_delivery",
       {{"connector_id", "nfs-1"}, {"profile_id", "p-ok"}, {"mapping_id", "m-ok"}, {"source_paths", files}}, ""},
      {"nothing named at all", "file_delivery", {{"destination_path", dest_.string()}, {"source_paths", files}}, ""},
      {"the unreadable connector by id", "file_delivery", {{"connector_id", "broken"}, {"source_paths", files}},
       decode + "connector_key: invalid type: null, expected a string"},
      {"the unreadable connector by key", "file_delivery",
       {{"connector_key", "storage.smb_unc"}, {"source_paths", files}},
       decode + "enabled: invalid type: string \"yes\", expected a boolean"},
      {"an unreadable record in the array form", "file_delivery",
       {{"connector_id", "nfs-2"}, {"source_paths", files}}, decode + "enabled: invalid type: integer `1`, expected a boolean"},
      {"the unreadable profile", "file_delivery",
       {{"connector_id", "nfs-1"}, {"profile_id", "p-bad"}, {"source_paths", files}},
       decode + "version: invalid type: floating point `1.5`, expected i32"},
      {"the unreadable mapping", "file_delivery",
       {{"connector_id", "nfs-1"}, {"mapping_id", "m-bad"}, {"source_paths", files}},
       decode + "rules: invalid type: null, expected a sequence"},
  };
  // Counts the cases that are expected to run, four in this table, to be compared with the number
  // of recorded attempts.
  std::size_t ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = execute_connector_action(*runtime_, c.action, c.payload, std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->success);
      ++ran;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_TRUE(fs::exists(edl_out)) << "the export wrote its list";
  EXPECT_EQ(attempts().size(), ran) << "a failed lookup records nothing";

  // Deployed values that cannot even be decrypted stop only the actions that read them.
  ASSERT_TRUE(runtime_->db->execute("UPDATE enterprise_runtime_state SET value_json = 'enc:v1:AAAA'"));
  EXPECT_TRUE(execute_connector_action(*runtime_, "file_delivery", cases[3].payload, std::nullopt));
  // The export ran earlier because the broken records could be passed over. Now it fails: it names
  // a connector_key, and the stored value must be decrypted before any record in it can be
  // searched.
  for (const json& named : {edl, json{{"connector_id", "nfs-1"}}, json{{"mapping_id", "m-ok"}}}) {
    auto r = execute_connector_action(*runtime_, "file_delivery", named, std::nullopt);
    ASSERT_FALSE(r) << named.dump();
    EXPECT_EQ(r.error().message(), "Internal error: Encrypted data too short");
  }
}

TEST_F(ConnectorActionTest, OlderProfileKeysCountOnlyWhileTheNewerIsAbsent) {
  // Editorial profiles stored in a form that cannot be decrypted are skipped for the broadcast ones.
  ASSERT_TRUE(runtime_->db->execute(
      "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES (?1, 'enc:v1:AAAA', 'now')",
      {std::string(kEditorialProfilesKey)}));
  // The only readable copy of p1 is under the broadcast key, so the action succeeds only if the
  // lookup moves on past the editorial one.
  deploy(kBroadcastProfilesKey, R"([{"id":"p1","payload":{"x":1}}])");
  json payload = {{"profile_id", "p1"}, {"destination_path", dest_.string()}, {"source_paths", json::parse(sources())}};
  EXPECT_TRUE(execute_connector_action(*runtime_, "file_delivery", payload, std::nullopt));
  // A newer key that cannot be decrypted ends the action.
  ASSERT_TRUE(runtime_->db->execute(
      "INSERT INTO enterprise_runtime_state (key, value_json, updated_at) VALUES (?1, 'enc:v1:AAAA', 'now')",
      {std::string(kProfilesKey)}));
  // The payload is the one that has just succeeded and the broadcast profiles are still readable,
  // so the newly inserted row alone causes the failure.
  auto r = execute_connector_action(*runtime_, "file_delivery", payload, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Internal error: Encrypted data too short");
}

TEST_F(ConnectorActionTest, DeployedRecordsAreListedByIdAndName) {
  // With nothing deployed the listing succeeds and is empty; missing keys are not an error.
  auto none = list_deployed_records(*runtime_);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->connectors.empty() && none->profiles.empty() && none->mappings.empty() && none->problems.empty());

  // An object, the array form, one without an id (no one can name it) and one that cannot be read.
  deploy(kConnectorsKey, R"([{"id":"lto-1","connector_key":"archive.lto","display_name":"Tape library",
                              "config":{"auth_token":"tok-secret"}},
                             ["bxf-1", null, "broadcast.bxf", "broadcast", "Playout"],
                             {"connector_key":"storage.nfs","display_name":"No id"},
                             {"id":"bad","connector_key":5}])");
  // Profiles only under an older key: read as an action reads them; a single object is one record.
  deploy(kBroadcastProfilesKey, R"({"id":"p1","connector_id":"bxf-1","connector_key":"broadcast.bxf","name":"Promo"})");
  deploy(kMappingsKey, R"([{"id":"m1","connector_id":"lto-1","name":"Tape labels"},{"id":"m2"}])");

  auto r = list_deployed_records(*runtime_);
  ASSERT_TRUE(r) << r.error().message();
  using N = DeployedRecordName;
  // Sizes are compared first, so the loop cannot index past the end of the shorter list. Order
  // counts, as records are expected in the order they were stored.
  auto same = [](const std::vector<N>& got, const std::vector<N>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].id != want[i].id || got[i].name != want[i].name || got[i].connector_key != want[i].connector_key ||
          got[i].connector_id != want[i].connector_id)
        return false;
    return true;
  };
  EXPECT_TRUE(same(r->connectors, {N{"lto-1", "Tape library", "archive.lto", std::nullopt},
                                   N{"bxf-1", "Playout", "broadcast.bxf", std::nullopt}}));
  EXPECT_TRUE(same(r->profiles, {N{"p1", "Promo", "broadcast.bxf", "bxf-1"}}));
  // A mapping without a name is listed with an empty one, while a missing connector key or id
  // stays absent.
  EXPECT_TRUE(same(r->mappings, {N{"m1", "Tape labels", std::nullopt, "lto-1"}, N{"m2", "", std::nullopt, std::nullopt}}));
  ASSERT_EQ(r->problems.size(), 1u);
  // Numbers start at 1 and count every stored record. The third, which has no id, is left out of
  // the list without a problem being noted, but it still makes the unreadable one number 4.
  EXPECT_TRUE(r->problems[0].starts_with("A deployed connector (number 4) cannot be read: ")) << r->problems[0];
  // The lto-1 record holds this token in its config. The listing carries names and keys only, so
  // the token must not appear anywhere in its written form.
  EXPECT_EQ(base::write_fields(*r).dump().find("tok-secret"), std::string::npos);

  // A stored value that cannot be decrypted fails the listing, as it fails an action.
  ASSERT_TRUE(runtime_->db->execute(
      "INSERT OR REPLACE INTO enterprise_runtime_state (key, value_json, updated_at) VALUES (?1, 'enc:v1:AAAA', 'now')",
      {std::string(kMappingsKey)}));
  // One unreadable record only adds a problem line, but one undecryptable value ends the whole
  // listing, even though the connectors and profiles could still be read.
  auto broken = list_deployed_records(*runtime_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Internal error: Encrypted data too short");
}

}  // namespace
}  // namespace holvex::enterprise
