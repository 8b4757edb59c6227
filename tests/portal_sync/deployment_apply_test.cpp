// Applying deployed configuration, workflows and the portal-managed metadata schema, and the
// per-type apply record.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "crypto/field.hpp"
#include "enterprise/db.hpp"
#include "portal_sync/deployments.hpp"
#include "portal_sync/portal_fixture.hpp"

namespace holvex::portal_sync {
namespace {

using testing::json;
using testing::Station;

// Builds a configuration item with a fixed deployment time. The defaults serve tests that look
// only at the type and payload; tests of the apply record pass their own id, version and hash so
// that attempts can be told apart.
ConfigDeploymentPayload config_item(const std::string& type, const json& payload, const std::string& id = "d1",
                                    std::int32_t version = 1, const std::string& hash = "h1") {
  return {id, std::nullopt, type, version, payload, hash, "2025-03-01T00:00:00Z"};
}

// The workflow id names the workflow to write, while id names the deployment that carries it; a
// redeployment keeps the first and changes the second.
WorkflowDeploymentPayload workflow_item(const std::string& workflow_id, const json& schema, const std::string& id = "w1",
                                        std::int32_t version = 1) {
  return {id, std::nullopt, workflow_id, version, schema, "2025-03-02T00:00:00Z", "wh"};
}

// The load can fail or find no row. A failure is reported as a test failure here, and both cases
// then come back empty.
std::optional<DeploymentState> state(Station& s, const std::string& type) {
  auto r = s.db->with([&](db::Connection& c) { return load_deployment_state(c, type); });
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

std::optional<std::string> meta(Station& s, const std::string& key) {
  return s.db->with([&](db::Connection& c) { return get_deployment_meta(c, key); });
}

// Returns the stored text as it is, still encrypted. A failed query and a missing row both give
// nothing.
std::optional<std::string> runtime_state(Station& s, const std::string& key) {
  auto row = s.db->query_opt("SELECT value_json FROM enterprise_runtime_state WHERE key = ?1", {key});
  if (!row || !*row) return std::nullopt;
  return *(*row)->text(0);
}

// The rows of a query as JSON arrays of their values, for compact comparisons.
json rows(Station& s, const std::string& sql, db::Params params = {}) {
  json out = json::array();
  auto found = s.db->query(sql, params);
  EXPECT_TRUE(found) << found.error().message();
  // The failure has already been recorded above; the empty list only keeps the caller running.
  if (!found) return out;
  for (const auto& r : *found) {
    json row = json::array();
    for (const auto& v : r.values()) {
      // Values keep their database type. A column that holds JSON therefore comes back as one
      // string, not as a parsed value, and the expected texts below escape its quotes. What is
      // neither integer, text nor real becomes null.
      if (const auto* i = std::get_if<std::int64_t>(&v)) row.push_back(*i);
      else if (const auto* t = std::get_if<std::string>(&v)) row.push_back(*t);
      else if (const auto* d = std::get_if<double>(&v)) row.push_back(*d);
      else row.push_back(nullptr);
    }
    out.push_back(row);
  }
  return out;
}

TEST(ConfigDeploymentTest, EachTypeChecksItsShapeAndGoesToItsPlace) {
  Station s;
  // The cases run in order on one station, and a few types come twice. The catalogue and the
  // identity policy are refused first and applied later, so the checks after the loop see the
  // state of the last attempt. Types without a rule of their own take any JSON value, null
  // included.
  const struct {
    std::string type;
    json payload;
    const char* error;  // nullptr: applied
  } cases[] = {
      {"lut_catalog", "a string", "Cloud error: Invalid payload for deployment type lut_catalog"},
      {"lut_catalog", json{{"b", 1}, {"a", 2}}, nullptr},
      {"identity_runtime_policy", json::array(), "Cloud error: Invalid payload for deployment type identity_runtime_policy"},
      {"integration_connectors", json::array({json{{"key", "k"}}}), nullptr},
      {"identity_runtime_policy", json{{"sso", true}}, nullptr},
      {"metadata_schema", json::array(), "Cloud error: Invalid payload for deployment type metadata_schema"},
      {"notification_defaults", nullptr, "Cloud error: Invalid payload for deployment type notification_defaults"},
      {"workflow_defaults", json::object(), nullptr},
      {"Metadata_Schema", json{{"x", 1}}, nullptr},
      {"", json::array({1}), nullptr},
      {"anything", 42, nullptr},
      {"anything_null", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = apply_config_deployment(*s.engine, config_item(c.type, c.payload));
    if (c.error) {
      ASSERT_FALSE(r) << c.type;
      EXPECT_EQ(r.error().message(), c.error);
      // A refused payload is recorded too, with its own text and a short reason that differs from
      // the message given to the caller.
      const auto st = state(s, c.type);
      ASSERT_TRUE(st) << c.type;
      EXPECT_EQ(st->status, "failed");
      EXPECT_EQ(st->last_error, "invalid deployment payload shape");
      EXPECT_EQ(st->payload_json, c.payload.dump());
    } else {
      EXPECT_TRUE(r) << c.type << ": " << r.error().message();
      EXPECT_EQ(state(s, c.type)->status, "applied") << c.type;
    }
  }
  // Where each applied payload went, as canonical text.
  EXPECT_EQ(meta(s, "config:lut_catalog"), R"({"a":2,"b":1})");
  // The keys were deployed as b, a and are stored as a, b, so equal objects give equal text.
  EXPECT_EQ(state(s, "lut_catalog")->payload_json, R"({"a":2,"b":1})") << "the last attempt was the object";
  EXPECT_EQ(meta(s, "config:workflow_defaults"), "{}");
  EXPECT_EQ(meta(s, "config:Metadata_Schema"), R"({"x":1})") << "letter case makes another type";
  // An empty type is accepted and leaves just the prefix as its key.
  EXPECT_EQ(meta(s, "config:"), "[1]");
  EXPECT_EQ(meta(s, "config:anything"), "42");
  EXPECT_EQ(meta(s, "config:anything_null"), "null");
  // The refused null left no entry, in contrast to the accepted null above, which is stored as the
  // text null.
  EXPECT_EQ(meta(s, "config:notification_defaults"), std::nullopt);
  // The schema tables are filled only by the exact type metadata_schema, which was refused here.
  // The differently spelled type went to the meta entries.
  EXPECT_FALSE(s.db->query_opt("SELECT 1 FROM metadata_schemas WHERE id = 'portal-managed'").value());
  // Runtime state is kept encrypted under the field key.
  for (const auto& [key, plain] : {std::pair<std::string, std::string>{"deployment:integration_connectors",
                                                                       R"([{"key":"k"}])"},
                                   {"deployment:identity_runtime_policy", R"({"sso":true})"}}) {
    const auto stored = runtime_state(s, key);
    ASSERT_TRUE(stored) << key;
    EXPECT_TRUE(stored->starts_with("enc:v1:")) << *stored;
    // Decrypting by hand shows the stored text itself; the load below then takes the way the rest
    // of the program reads it.
    EXPECT_EQ(crypto::decrypt_field(s.secrets->key, *stored), plain);
    auto loaded = s.db->with(
        [&](db::Connection& c) { return enterprise::load_enterprise_runtime_state(c, key, &s.secrets->key); });
    ASSERT_TRUE(loaded) << loaded.error().message();
    // The outer result tells whether the load worked, the inner one whether there is an entry for
    // the key.
    ASSERT_TRUE(*loaded) << key;
    EXPECT_EQ((*loaded)->dump(), plain) << "the integration runtime reads what was deployed";
  }
}

TEST(ConfigDeploymentTest, TheStateRecordsEachAttemptAndKeepsTheLastKnownGood) {
  Station s;
  // Refused first: nothing known good, no applied time.
  ASSERT_FALSE(apply_config_deployment(*s.engine, config_item("lut_catalog", 7, "d0", 1, "h0")));
  // Without an earlier success the failed attempt is all there is, so the known good fields must
  // be empty and not filled with the refused payload.
  auto first = *state(s, "lut_catalog");
  EXPECT_EQ(first.status, "failed");
  EXPECT_TRUE(first.last_failed_at);
  EXPECT_EQ(first.last_applied_at, std::nullopt);
  EXPECT_EQ(first.last_known_good_json, std::nullopt);
  EXPECT_EQ(first.last_known_good_version, std::nullopt);

  // Then applied: the error clears, the refusal's time stays.
  ASSERT_TRUE(apply_config_deployment(*s.engine, config_item("lut_catalog", json::array({"a"}), "d1", 2, "h1")));
  auto applied = *state(s, "lut_catalog");
  EXPECT_EQ(applied.status, "applied");
  EXPECT_EQ(applied.last_error, std::nullopt);
  // The failure time is history and survives a success, while the error text describes only the
  // latest attempt and is cleared.
  EXPECT_EQ(applied.last_failed_at, first.last_failed_at);
  ASSERT_TRUE(applied.last_applied_at);
  EXPECT_EQ(applied.last_known_good_json, R"(["a"])");
  EXPECT_EQ(applied.last_known_good_hash, "h1");
  // The known good version is that of the item just applied, not a count of attempts.
  EXPECT_EQ(applied.last_known_good_version, 2);

  // The same item again: applied again, its time moves on, the rest stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(apply_config_deployment(*s.engine, config_item("lut_catalog", json::array({"a"}), "d1", 2, "h1")));
  auto again = *state(s, "lut_catalog");
  // The pause of 5 ms makes the second time strictly later, which only shows if times are kept
  // finer than whole seconds.
  EXPECT_GT(*again.last_applied_at, *applied.last_applied_at);
  // An unchanged item is not skipped: it is applied afresh under the same deployment id.
  EXPECT_EQ(again.deployment_id, applied.deployment_id);
  EXPECT_EQ(again.last_known_good_json, applied.last_known_good_json);

  // Then refused: the refused payload is the latest attempt, the applied one stays good.
  ASSERT_FALSE(apply_config_deployment(*s.engine, config_item("lut_catalog", "bad", "d2", 3, "h2")));
  auto refused = *state(s, "lut_catalog");
  EXPECT_EQ(refused.status, "failed");
  // The id, version and payload follow the latest attempt even when it is refused; the known good
  // fields hold the last success. After this step the record thus shows version 3 as tried and
  // version 2 as good.
  EXPECT_EQ(refused.deployment_id, "d2");
  EXPECT_EQ(refused.version, 3);
  // A string payload is kept as JSON text, with its quotes.
  EXPECT_EQ(refused.payload_json, "\"bad\"");
  EXPECT_EQ(refused.last_applied_at, again.last_applied_at);
  // The 5 ms pause above lies between the two refusals, so the later time is strictly greater.
  EXPECT_GT(*refused.last_failed_at, *first.last_failed_at);
  EXPECT_EQ(refused.last_known_good_json, R"(["a"])");
  EXPECT_EQ(refused.last_known_good_version, 2);
  EXPECT_EQ(meta(s, "config:lut_catalog"), R"(["a"])") << "the refused payload is not stored";

  // A version outside 32 bits in the row fails the read, naming the column.
  ASSERT_TRUE(s.db->execute("UPDATE portal_deployment_state SET version = 4294967296"));
  // 4294967296 is 2 to the power of 32 and would become 0 if it were cut down to 32 bits. The read
  // must fail rather than return a wrong version.
  auto broken = s.db->with([](db::Connection& c) { return load_deployment_state(c, "lut_catalog"); });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("Database error: ")) << broken.error().message();
  EXPECT_NE(broken.error().message().find("version"), std::string::npos) << broken.error().message();
}

// Connectors, profiles and mappings that an action could not read are refused when they
// arrive, with the reader's message; the records deployed before stay the ones in use.
TEST(ConfigDeploymentTest, UnreadableRecordsAreRefusedAndTheLastGoodStays) {
  Station s;
  // The start of the expected message for the long value. It is 35 bytes long, so the case that
  // uses it expects 465 letters y after it, 500 bytes in all, and then the ellipsis.
  constexpr const char* kQuoted = "[0].enabled: invalid type: string \"";
  // Each reason starts with the path to the value that cannot be read, such as
  // [0].rules[0].transforms for a nested one. One bad record refuses the whole list, even when the
  // record before it is fine. A single object in place of a list is read as well, and its path
  // then has no index. A record may also be written as an array of its fields by position, where a
  // ninth element is one too many.
  const struct {
    std::string type;
    json bad;
    std::string why;
  } cases[] = {
      {"integration_connectors", json::parse(R"([{"id":"c1","connector_key":"editorial.edl"},{"connector_key":null}])"),
       "[1].connector_key: invalid type: null, expected a string"},
      {"integration_connectors", json::parse(R"({"enabled":"yes"})"),
       "enabled: invalid type: string \"yes\", expected a boolean"},
      {"integration_profiles", json::parse(R"([{"id":"p1","version":4294967296}])"),
       "[0].version: invalid value: integer `4294967296`, expected i32"},
      {"editorial_profiles", json::parse(R"([["p1",null,null,"editorial","n",{},1,true,"extra"]])"),
       "[0]: invalid length 9, expected fewer elements in array"},
      {"broadcast_profiles", json::parse(R"([{"name":7}])"), "[0].name: invalid type: integer `7`, expected a string"},
      {"integration_mappings", json::parse(R"([{"id":"m1","rules":[{"transforms":"upper"}]}])"),
       "[0].rules[0].transforms: invalid type: string \"upper\", expected a sequence"},
      // A long text of the wrong type is quoted only in part: 500 bytes of the message.
      {"integration_connectors", json::array({json{{"enabled", std::string(5000, 'y')}}}),
       std::string(kQuoted) + std::string(500 - std::string_view(kQuoted).size(), 'y') + "…"},
  };
  for (const auto& c : cases) {
    // Several cases share a type, so the trace names the type and the payload of the one that
    // failed.
    SCOPED_TRACE(c.type + " " + c.bad.dump());
    const json good = json::array({json{{"id", "good"}}});
    // Applied anew in each round: it replaces the failed record of an earlier case of the same
    // type and gives the refusal something good to fall back on.
    ASSERT_TRUE(apply_config_deployment(*s.engine, config_item(c.type, good, "d-good", 1, "h-good")));
    auto r = apply_config_deployment(*s.engine, config_item(c.type, c.bad, "d-bad", 2, "h-bad"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cloud error: Invalid payload for deployment type " + c.type + ": " + c.why);
    const auto st = state(s, c.type);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->status, "failed");
    // The record keeps the bare reason, without the prefix that the caller's message has.
    EXPECT_EQ(st->last_error, c.why);
    EXPECT_EQ(st->deployment_id, "d-bad");
    EXPECT_EQ(st->payload_json, c.bad.dump());
    EXPECT_EQ(st->last_known_good_json, good.dump());
    // The good item was version 1 and the refused one version 2.
    EXPECT_EQ(st->last_known_good_version, 1);
    // These types are kept in the runtime state, encrypted, so the stored text has to be decrypted
    // before it can be compared.
    const auto stored = runtime_state(s, "deployment:" + c.type);
    ASSERT_TRUE(stored);
    EXPECT_EQ(crypto::decrypt_field(s.secrets->key, *stored), good.dump()) << "the refused records are not stored";
  }
}

TEST(ConfigDeploymentTest, MetaEntriesAreUpserted) {
  Station s;
  EXPECT_EQ(meta(s, kBundleEtagKey), std::nullopt);
  ASSERT_TRUE(s.db->with([](db::Connection& c) { return set_deployment_meta(c, kBundleEtagKey, "e1"); }));
  ASSERT_TRUE(s.db->with([](db::Connection& c) { return set_deployment_meta(c, kBundleEtagKey, "e2"); }));
  EXPECT_EQ(meta(s, kBundleEtagKey), "e2");
  // The second write replaced the first and added no row.
  EXPECT_EQ(rows(s, "SELECT COUNT(*) FROM portal_deployment_meta"), json::parse("[[1]]"));
  ASSERT_TRUE(s.db->execute("DROP TABLE portal_deployment_meta"));
  EXPECT_EQ(meta(s, kBundleEtagKey), std::nullopt) << "a failed read is nothing";
}

// The order of the columns here is the order of the values in the expected rows below. Sorting by
// sort_order lets the tests compare whole lists.
const char* kStepsSql =
    "SELECT step_type, name, sort_order, config_json, on_failure, enabled FROM workflow_steps WHERE workflow_id = ?1 "
    "ORDER BY sort_order";

TEST(WorkflowDeploymentTest, SchemasBecomeWorkflowsAndSteps) {
  Station s;
  // Without a name in the schema the workflow is called by its id. Without steps it is still
  // created, active and with the automatic trigger off.
  ASSERT_TRUE(apply_workflow_deployment(*s.engine, workflow_item("wf-empty", json::object())));
  EXPECT_EQ(rows(s, "SELECT name, description, status, auto_trigger, cron_schedule FROM workflows WHERE id = ?1",
                 {"wf-empty"}),
            json::parse(R"([["wf-empty",null,"active",0,null]])"));

  // Each step covers one fallback. A sort_order in the payload is ignored, as the position in the
  // list decides. A key that is present wins even with an unusable value: step_type 5 gives
  // unknown although type says copy, and a null config is stored as null although config_json
  // holds an object. A string in config_json stays a string and is not parsed. An enabled value
  // that is no boolean counts as true, and an entry that is no object still becomes a step with
  // the defaults.
  const json schema = json::parse(R"({
    "name": "Dailies", "description": "From the portal", "extra": true,
    "steps": [
      {"type": "copy", "sort_order": 9},
      {"step_type": 5, "type": "copy"},
      {"config": null, "config_json": {"a": 1}, "name": "n", "on_failure": "continue", "enabled": false},
      {"config_json": "{\"a\":1}", "enabled": "yes"},
      {"step_type": "qc", "config": {"z": 1, "b": [true]}},
      7
    ]})");
  ASSERT_TRUE(apply_workflow_deployment(*s.engine, workflow_item("wf", schema)));
  EXPECT_EQ(rows(s, kStepsSql, {"wf"}), json::parse(R"([
    ["copy","copy",0,"{}","stop",1],
    ["unknown","unknown",1,"{}","stop",1],
    ["unknown","n",2,"null","continue",0],
    ["unknown","unknown",3,"\"{\\\"a\\\":1}\"","stop",1],
    ["qc","qc",4,"{\"b\":[true],\"z\":1}","stop",1],
    ["unknown","unknown",5,"{}","stop",1]])"));
  EXPECT_EQ(rows(s, "SELECT name, description, status FROM workflows WHERE id = 'wf'"),
            json::parse(R"([["Dailies","From the portal","active"]])"));
  // The stored schema is text inside a text column. The expected row is itself JSON, so the schema
  // text is dumped a second time to quote and escape it.
  EXPECT_EQ(rows(s, "SELECT deployment_id, version, schema_json, payload_hash, deployed_at FROM "
                    "portal_workflow_deployments WHERE workflow_id = 'wf'"),
            json::parse(R"([["w1",1,)" + json(schema.dump()).dump() + R"(,"wh","2025-03-02T00:00:00Z"]])"));
  // The record is kept for the deployment type, not for each workflow, so it now holds the schema
  // of wf and no longer that of wf-empty.
  const auto st = *state(s, kWorkflowDeploymentType);
  EXPECT_EQ(st.status, "applied");
  EXPECT_EQ(st.payload_json, schema.dump());

  // The same item again: the same contents under the same step ids, a later updated_at.
  const json ids = rows(s, "SELECT id FROM workflow_steps WHERE workflow_id = 'wf' ORDER BY sort_order");
  const json updated = rows(s, "SELECT updated_at FROM workflows WHERE id = 'wf'");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(apply_workflow_deployment(*s.engine, workflow_item("wf", schema)));
  EXPECT_EQ(rows(s, "SELECT id FROM workflow_steps WHERE workflow_id = 'wf' ORDER BY sort_order"), ids);
  // The id of a step is derived from the workflow id and the position, which is why the same item
  // gives the same ids. Records that point to a step rely on this.
  EXPECT_EQ(ids[0][0], deployed_step_id("wf", 0));
  // The times are compared as text, which follows their order in time as long as they are written
  // in one format.
  EXPECT_GT(rows(s, "SELECT updated_at FROM workflows WHERE id = 'wf'")[0][0].get<std::string>(),
            updated[0][0].get<std::string>());

  // "steps" that is not a list leaves no steps.
  ASSERT_TRUE(apply_workflow_deployment(*s.engine, workflow_item("wf", json{{"steps", "none"}})));
  // A redeployment replaces the list as a whole, so the six steps from before are gone. The name
  // falls back to the id too, since this schema has none.
  EXPECT_EQ(rows(s, kStepsSql, {"wf"}), json::array());
  EXPECT_EQ(rows(s, "SELECT name FROM workflows WHERE id = 'wf'"), json::parse(R"([["wf"]])"));
}

TEST(WorkflowDeploymentTest, AStationWorkflowIsTakenOverAndARefusedSchemaChangesNothing) {
  Station s;
  // A workflow made on the station, with settings that a deployed schema does not carry: the
  // trigger, the schedule and the creation time.
  ASSERT_TRUE(s.db->execute(
      "INSERT INTO workflows (id, name, status, auto_trigger, cron_schedule, created_at, updated_at) "
      "VALUES ('wf', 'Mine', 'archived', 1, '0 6 * * *', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')"));
  ASSERT_TRUE(s.db->execute("INSERT INTO workflow_steps (id, workflow_id, step_type, name) VALUES "
                            "('own-step', 'wf', 'copy', 'Copy')"));
  // The takeover sets the name and makes the archived workflow active again. The trigger, the
  // schedule and the creation time keep the station's values.
  ASSERT_TRUE(apply_workflow_deployment(*s.engine, workflow_item("wf", json{{"name", "Portal"}})));
  EXPECT_EQ(rows(s, "SELECT name, status, auto_trigger, cron_schedule, created_at FROM workflows WHERE id = 'wf'"),
            json::parse(R"([["Portal","active",1,"0 6 * * *","2024-01-01T00:00:00Z"]])"));
  EXPECT_EQ(rows(s, kStepsSql, {"wf"}), json::array()) << "a step without executions goes";

  // A list in place of an object is refused before the workflow is touched: the name, the deployed
  // version and the known good schema stay those of the first item, and only the apply record
  // shows the attempt.
  auto refused = apply_workflow_deployment(*s.engine, workflow_item("wf", json::array({1}), "w2", 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Cloud error: Workflow schema payload must be an object");
  const auto st = *state(s, kWorkflowDeploymentType);
  EXPECT_EQ(st.status, "failed");
  EXPECT_EQ(st.last_error, "Cloud error: Workflow schema payload must be an object");
  EXPECT_EQ(st.deployment_id, "w2");
  EXPECT_EQ(st.last_known_good_json, R"({"name":"Portal"})");
  EXPECT_EQ(rows(s, "SELECT name FROM workflows WHERE id = 'wf'"), json::parse(R"([["Portal"]])"));
  EXPECT_EQ(rows(s, "SELECT version FROM portal_workflow_deployments WHERE workflow_id = 'wf'"), json::parse("[[1]]"));
}

// A workflow that has run redeploys: the steps with executions stay, switched off, after the
// deployed ones, and come back when a later deployment has their position again.
TEST(WorkflowDeploymentTest, AWorkflowThatHasRunRedeploys) {
  Station s;
  // Builds a schema with n copy steps named by position, so the expected rows show which
  // deployment a step came from.
  const auto steps = [](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back(json{{"type", "copy"}, {"name", "step " + std::to_string(i)}});
    return json{{"steps", list}};
  };
  ASSERT_TRUE(apply_workflow_deployment(*s.engine, workflow_item("wf", steps(3))));
  // Gives the steps at positions 1 and 2 an execution each, while position 0 has none. Rows in
  // step_executions refer to these steps by id.
  ASSERT_TRUE(s.db->execute("INSERT INTO workflow_executions (id, workflow_id, started_at) VALUES "
                            "('run-1', 'wf', '2025-03-01T00:00:00Z')"));
  for (int position : {1, 2})
    ASSERT_TRUE(s.db->execute("INSERT INTO step_executions (id, execution_id, step_id) VALUES (?1, 'run-1', ?2)",
                              {"se-" + std::to_string(position), deployed_step_id("wf", position)}));

  // The new schema has one step only. The steps at positions 1 and 2 are no longer deployed, but
  // their executions still refer to them, so they cannot simply be deleted as the unused step in
  // the test above was.
  auto r = apply_workflow_deployment(*s.engine, workflow_item("wf", steps(1), "w2", 2));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(state(s, kWorkflowDeploymentType)->status, "applied");
  // The kept steps retain their ids and names, are disabled and are numbered on from the deployed
  // ones.
  EXPECT_EQ(rows(s, "SELECT id, name, sort_order, enabled FROM workflow_steps WHERE workflow_id = 'wf' ORDER BY "
                    "sort_order"),
            json::array({json::array({deployed_step_id("wf", 0), "step 0", 0, 1}),
                         json::array({deployed_step_id("wf", 1), "step 1", 1, 0}),
                         json::array({deployed_step_id("wf", 2), "step 2", 2, 0})}));
  EXPECT_EQ(rows(s, "SELECT COUNT(*) FROM step_executions"), json::parse("[[2]]")) << "the history stays";

  // Two steps are deployed now. Position 1 leads to the same id as before, so the kept step is
  // switched on again with its history attached; position 2 is still not deployed and stays off.
  ASSERT_TRUE(apply_workflow_deployment(*s.engine, workflow_item("wf", steps(2), "w3", 3)));
  EXPECT_EQ(rows(s, "SELECT name, sort_order, enabled FROM workflow_steps WHERE workflow_id = 'wf' ORDER BY "
                    "sort_order"),
            json::parse(R"([["step 0",0,1],["step 1",1,1],["step 2",2,0]])"));
}

// The deployed schema has one fixed id, so a redeployment changes this schema in place and adds no
// second one.
const char* kFieldsSql =
    "SELECT name, field_type, required, sort_order, options_json, default_value FROM schema_fields "
    "WHERE schema_id = 'portal-managed' ORDER BY sort_order";

Result<void> deploy_schema(Station& s, const json& payload) {
  return apply_config_deployment(*s.engine, config_item("metadata_schema", payload));
}

TEST(MetadataSchemaDeploymentTest, FieldsFromThePayload) {
  Station s;
  // An empty object is a valid schema: it gets the default name, no description and no fields.
  ASSERT_TRUE(deploy_schema(s, json::object()));
  EXPECT_EQ(rows(s, "SELECT name, description FROM metadata_schemas WHERE id = 'portal-managed'"),
            json::parse(R"([["Portal Managed Schema",null]])"));
  EXPECT_EQ(rows(s, kFieldsSql), json::array());

  // Covers the fallbacks of a field. The type is kept as written and is text when absent. A
  // field_type that is no string also gives text, although type is present beside it. Options that
  // are null are stored as the text null, while absent options leave the column empty.
  ASSERT_TRUE(deploy_schema(s, json::parse(R"({"name": "Set", "description": "Script notes", "fields": [
      {"name": "Scene", "type": "Number"},
      {"name": "Take"},
      {"name": "Reel", "options": null},
      {"name": "Lens", "field_type": 5, "type": "Text", "required": true, "options": ["a", "b"],
       "default_value": "35mm", "id": "lens-field"}]})")));
  EXPECT_EQ(rows(s, "SELECT name, description FROM metadata_schemas WHERE id = 'portal-managed'"),
            json::parse(R"([["Set","Script notes"]])"));
  EXPECT_EQ(rows(s, kFieldsSql), json::parse(R"([
      ["Scene","Number",0,0,null,null],
      ["Take","text",0,1,null,null],
      ["Reel","text",0,2,"null",null],
      ["Lens","text",1,3,"[\"a\",\"b\"]","35mm"]])"));
  EXPECT_EQ(rows(s, "SELECT id FROM schema_fields WHERE name = 'Lens'"), json::parse(R"([["lens-field"]])"));
  // A field without an id in the payload is given a generated one of 36 characters.
  EXPECT_EQ(rows(s, "SELECT length(id) FROM schema_fields WHERE name = 'Take'"), json::parse("[[36]]"));
}

TEST(MetadataSchemaDeploymentTest, ARefusedSchemaLeavesThePreviousOneWithItsValues) {
  Station s;
  // The fixed field id lets the clip value below refer to the field, so that a loss of either row
  // shows up.
  ASSERT_TRUE(deploy_schema(s, json::parse(R"({"fields": [{"name": "Scene", "id": "f-scene"}]})")));
  ASSERT_TRUE(s.db->execute("INSERT INTO clip_field_values (card_id, clip_id, field_id, value, updated_at) "
                            "VALUES ('card', 'clip', 'f-scene', '12A', 't')"));
  // A missing name is caught by the program's own check, while repeated names and repeated ids are
  // refused by the database. In each case the first field is fine by itself, so the refusal comes
  // after a good field has been read and must still change nothing.
  const struct {
    json payload;
    const char* error;
  } cases[] = {
      {json::parse(R"({"fields": [{"name": "Scene"}, {"type": "Text"}]})"), "Metadata error: schema field missing name"},
      {json::parse(R"({"fields": [{"name": "A"}, {"name": "A"}]})"), "Database error: "},
      {json::parse(R"({"fields": [{"name": "A", "id": "x"}, {"name": "B", "id": "x"}]})"), "Database error: "},
  };
  for (const auto& c : cases) {
    auto r = deploy_schema(s, c.payload);
    ASSERT_FALSE(r) << c.payload.dump();
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // The previous field must be there under its old id, because the clip value is tied to that id
    // and would be lost with it.
    EXPECT_EQ(rows(s, "SELECT id, name FROM schema_fields"), json::parse(R"([["f-scene","Scene"]])"));
    EXPECT_EQ(rows(s, "SELECT value FROM clip_field_values"), json::parse(R"([["12A"]])"));
  }
  // The status is still that of the good schema deployed at the start. This differs from a payload
  // of the wrong shape, which is recorded as failed.
  EXPECT_EQ(state(s, "metadata_schema")->status, "applied") << "a failed schema records nothing";
}

// A redeployment keeps the clip values of every field it still has.
TEST(MetadataSchemaDeploymentTest, ClipValuesOfKeptFieldsSurviveARedeploy) {
  Station s;
  // Only Scene has an id in the payload; the other three get generated ones, which are read back
  // below before the redeployment can change them.
  ASSERT_TRUE(deploy_schema(s, json::parse(R"({"fields": [
      {"name": "Scene", "id": "f-scene"}, {"name": "Take"}, {"name": "Camera"}, {"name": "Gone"}]})")));
  const auto id_of = [&](const char* name) {
    return rows(s, "SELECT id FROM schema_fields WHERE name = ?1", {name})[0][0].get<std::string>();
  };
  const std::string take = id_of("Take"), camera = id_of("Camera"), gone = id_of("Gone");
  // One value for each field, each different, so that the rows afterwards show which value went
  // where.
  for (const auto& [field, value] : {std::pair<std::string, std::string>{"f-scene", "12A"}, {take, "3"},
                                     {camera, "A"}, {gone, "x"}})
    ASSERT_TRUE(s.db->execute("INSERT INTO clip_field_values (card_id, clip_id, field_id, value, updated_at) "
                              "VALUES ('card', 'clip', ?1, ?2, 't')",
                              {field, value}));

  // Scene kept by id and renamed, Take kept by name, Camera found by name under a new given
  // id, Gone no longer deployed, Notes new; Take and Scene swap places.
  ASSERT_TRUE(deploy_schema(s, json::parse(R"({"fields": [
      {"name": "Take", "type": "Number"}, {"name": "Scene no.", "id": "f-scene"},
      {"name": "Camera", "id": "f-camera"}, {"name": "Notes"}]})")));
  // Take keeps its generated id because it was found by name. Camera was found by name too but
  // takes the id from the payload, and its values have to move along with it.
  EXPECT_EQ(rows(s, "SELECT id, name, field_type, sort_order FROM schema_fields ORDER BY sort_order"),
            json::array({json::array({take, "Take", "Number", 0}), json::array({"f-scene", "Scene no.", "text", 1}),
                         json::array({"f-camera", "Camera", "text", 2}),
                         json::array({id_of("Notes"), "Notes", "text", 3})}));
  // Sorted by value as text: 12A, 3, A. The value x went away with the field Gone.
  EXPECT_EQ(rows(s, "SELECT field_id, value FROM clip_field_values ORDER BY value"),
            json::array({json::array({"f-scene", "12A"}), json::array({take, "3"}), json::array({"f-camera", "A"})}));

  // Names traded between two kept fields.
  ASSERT_TRUE(deploy_schema(s, json::parse(R"({"fields": [
      {"name": "Scene no.", "id": "f-camera"}, {"name": "Camera", "id": "f-scene"}]})")));
  // The id decides before the name does. While the rows are written one after the other, a new
  // name can still belong to the other field, and the schema does not allow two fields of one
  // name, so the trade must work in spite of that.
  EXPECT_EQ(rows(s, "SELECT id, name FROM schema_fields ORDER BY sort_order"),
            json::parse(R"([["f-camera","Scene no."],["f-scene","Camera"]])"));
  // The values follow the ids and not the names: 12A stays with f-scene, which is now called
  // Camera. Take was not deployed again, so its value 3 is gone.
  EXPECT_EQ(rows(s, "SELECT field_id, value FROM clip_field_values ORDER BY value"),
            json::parse(R"([["f-scene","12A"],["f-camera","A"]])"));
}

}  // namespace
}  // namespace holvex::portal_sync
