// The workflow definitions through their commands: the stored records and their JSON forms,
// the refusals, copies, the strict row reads, renumbering and the portal outbox.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "portal_sync/outbox.hpp"
#include "workflow/db.hpp"
#include "workflow/workflow_fixture.hpp"

namespace holvex::workflow {
namespace {

using testing::WorkflowApp;

// Parsing into ojson keeps the keys in the order the text has them, which a plain json object
// would sort. The tests below therefore compare the written field order too, not just the set of
// fields.
std::vector<std::string> keys_of(const std::string& object_text) {
  std::vector<std::string> keys;
  const auto parsed = ojson::parse(object_text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  return keys;
}

TEST(WorkflowDefinitionsTest, CreateGetUpdateAndTheirRefusals) {
  WorkflowApp w;
  const json created = w.call("create_workflow", {{"name", "Dailies"}});
  EXPECT_TRUE(created["description"].is_null());
  EXPECT_EQ(created["status"], "draft");
  EXPECT_EQ(created["auto_trigger"], false);
  EXPECT_TRUE(created["cron_schedule"].is_null());
  EXPECT_TRUE(created["created_at"].get<std::string>().ends_with("+00:00")) << created;
  // Both stamps of a new record must be the same text, so reading the clock once for each would
  // show up here.
  EXPECT_EQ(created["created_at"], created["updated_at"]);
  const std::string id = created["id"];
  EXPECT_EQ(w.call("get_workflow", {{"id", id}}), created);

  EXPECT_EQ(w.error_of("get_workflow", {{"id", "nope"}}), "Not found: Workflow not found: nope");
  // A status must match to the letter: a capital or a trailing space is enough to be refused, and
  // the message repeats the input unchanged.
  EXPECT_EQ(w.error_of("update_workflow", {{"id", id}, {"status", "Active"}}),
            "Workflow error: Unknown workflow status: Active");
  EXPECT_EQ(w.error_of("update_workflow", {{"id", id}, {"status", "active "}}),
            "Workflow error: Unknown workflow status: active ");
  // Still "draft" after two refused updates, so the status is checked before anything is stored.
  EXPECT_EQ(w.call("get_workflow", {{"id", id}})["status"], "draft");

  const json updated = w.call("update_workflow", {{"id", id}, {"description", "Day 1"}, {"status", "active"}});
  EXPECT_EQ(updated["description"], "Day 1");
  EXPECT_EQ(updated["status"], "active");
  // A null description keeps the stored one.
  EXPECT_EQ(w.call("update_workflow", {{"id", id}, {"description", nullptr}})["description"], "Day 1");

  // The raw answer is needed here, because a json value would sort the keys and hide the order in
  // which the command writes them.
  const std::string listed = w.call_text("get_all_workflows");
  EXPECT_EQ(keys_of(ojson::parse(listed)[0].dump()),
            (std::vector<std::string>{"id", "name", "description", "status", "auto_trigger", "cron_schedule",
                                      "created_at", "updated_at"}));
  // An unknown workflow is no error for these two: its steps are an empty list and deleting it
  // answers null, unlike get_workflow above.
  EXPECT_EQ(w.call("get_workflow_steps", {{"workflowId", "nope"}}), json::array());
  EXPECT_EQ(w.call("delete_workflow", {{"id", "nope"}}), nullptr);
}

// The source gets an auto trigger, a schedule and the active status, so that the copy has
// something to drop. A copy that kept them could start runs by itself beside its original.
TEST(WorkflowDefinitionsTest, CopyHasNoTriggersAndTheSameSteps) {
  WorkflowApp w;
  const std::string id = w.create("Dailies");
  w.add_step(id, "ingest", "Ingest", R"({"source_path":"/a"})");
  const std::string second = w.add_step(id, "proxy", "Proxy");
  // These two values differ from those of a newly added step, so a copy made with default settings
  // fails the comparison below.
  w.set_step(second, {{"onFailure", "skip"}, {"enabled", false}});
  (void)w.call("set_workflow_auto_trigger", {{"workflowId", id}, {"enabled", true}});
  (void)w.call("set_workflow_schedule", {{"workflowId", id}, {"cronExpression", "0 * * * * *"}});
  (void)w.call("update_workflow", {{"id", id}, {"status", "active"}});

  const json copy = w.call("duplicate_workflow", {{"id", id}});
  EXPECT_EQ(copy["name"], "Dailies (Copy)");
  EXPECT_EQ(copy["status"], "draft");
  EXPECT_EQ(copy["auto_trigger"], false);
  EXPECT_TRUE(copy["cron_schedule"].is_null());
  const json src_steps = w.call("get_workflow_steps", {{"workflowId", id}});
  const json copy_steps = w.call("get_workflow_steps", {{"workflowId", copy["id"]}});
  ASSERT_EQ(copy_steps.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The copied steps are rows of their own with new ids. The fields that follow are compared by
    // position, so both lists must also come back in the same order.
    EXPECT_NE(copy_steps[i]["id"], src_steps[i]["id"]);
    for (const char* k : {"step_type", "name", "sort_order", "config_json", "on_failure", "enabled"})
      EXPECT_EQ(copy_steps[i][k], src_steps[i][k]) << k;
  }
  // The suffix is appended to whatever the name is, so a copy of a copy carries it twice and no
  // number is counted up.
  EXPECT_EQ(w.call("duplicate_workflow", {{"id", copy["id"]}})["name"], "Dailies (Copy) (Copy)");
  EXPECT_EQ(w.error_of("duplicate_workflow", {{"id", "nope"}}), "Not found: Workflow not found: nope");
}

TEST(WorkflowDefinitionsTest, StepsAddUpdateReorderAndRemove) {
  WorkflowApp w;
  const std::string id = w.create("W");
  EXPECT_EQ(w.error_of("add_workflow_step", {{"workflowId", id}, {"stepType", "Proxy"}, {"name", "P"}}),
            "Workflow error: Unknown step type: Proxy");
  const std::string a = w.add_step(id, "ingest", "A");
  // The config is stored as plain text without being parsed, so a broken one is accepted here and
  // comes back unchanged.
  const std::string b = w.add_step(id, "conditional", "B", "not json");
  // An explicit sortOrder is taken as given even if it leaves a gap: C gets 9 while B holds 1, and
  // C is still listed after B.
  json added = w.call("add_workflow_step", {{"workflowId", id}, {"stepType", "proxy"}, {"name", "C"}, {"sortOrder", 9}});
  EXPECT_EQ(added["sort_order"], 9);
  EXPECT_EQ(added["on_failure"], "stop");
  // The missing workflow is noticed by the foreign key on insert, not by a lookup, which is why
  // this reads as a database error and not as "Not found".
  EXPECT_EQ(w.error_of("add_workflow_step", {{"workflowId", "nope"}, {"stepType", "proxy"}, {"name", "P"}}),
            "Database error: FOREIGN KEY constraint failed");

  const json steps = w.call("get_workflow_steps", {{"workflowId", id}});
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[1]["sort_order"], 1);
  EXPECT_EQ(steps[1]["config_json"], "not json");

  // Fields that are not sent keep their stored value: this switches B off and leaves its
  // sort_order at 1.
  json changed = w.call("update_workflow_step", {{"stepId", b}, {"enabled", false}});
  EXPECT_EQ(changed["enabled"], false);
  EXPECT_EQ(changed["sort_order"], 1);
  EXPECT_EQ(w.error_of("update_workflow_step", {{"stepId", "nope"}}), "Not found: Step not found: nope");

  // (b, x, a): b gets 0, the unknown id uses up 1, a gets 2.
  EXPECT_EQ(w.call("reorder_workflow_steps", {{"workflowId", id}, {"stepIds", {b, "x", a}}}), nullptr);
  // Reads the stored number by step id, so the check does not depend on how the step list is
  // sorted.
  auto order = [&](const std::string& step) {
    return *w.db().query_one("SELECT sort_order FROM workflow_steps WHERE id = ?1", {step})->i64(0);
  };
  EXPECT_EQ(order(b), 0);
  EXPECT_EQ(order(a), 2);

  // A step that never ran goes; one that ran stays, as its run history refers to it.
  EXPECT_EQ(w.call("remove_workflow_step", {{"stepId", added["id"]}}), nullptr);
  EXPECT_EQ(w.call("get_workflow_steps", {{"workflowId", id}}).size(), 2u);
  // C, a proxy step that would wait for a job, is gone and B is switched off, so the run goes
  // through A alone. It leaves a step_executions row that refers to A, and that row blocks the
  // removal below.
  EXPECT_EQ(w.run(id)["status"], "completed");
  EXPECT_EQ(w.error_of("remove_workflow_step", {{"stepId", a}}), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(w.call("get_workflow_steps", {{"workflowId", id}}).size(), 2u);
  // Deleting the workflow takes its steps and runs with it.
  EXPECT_EQ(w.call("delete_workflow", {{"id", id}}), nullptr);
  // Whole tables can be counted because this test creates a single workflow; a row left in one of
  // them would be an orphan.
  for (const char* table : {"workflow_steps", "workflow_executions", "step_executions"})
    EXPECT_EQ(*w.db().query_one(std::string("SELECT COUNT(*) FROM ") + table)->i64(0), 0) << table;
}

TEST(WorkflowDefinitionsTest, RowsAreReadStrictly) {
  WorkflowApp w;
  const std::string id = w.create("W");
  const std::string step = w.add_step(id, "ingest", "A");
  // One hand-written change to the step's row, and whether load_step must still accept that row.
  struct Case {
    const char* update;
    bool readable;
  };
  // The cases sit at the edges of the types. 4294967296 is 2^32 and would turn into 0 if cut to 32
  // bits; 2147483648 is one above the largest 32-bit int, while -2147483648 is the smallest and
  // still fits. The others are a blob in place of text, text that is not valid UTF-8, and text in
  // place of a number.
  const Case cases[] = {
      {"UPDATE workflow_steps SET enabled = 2", true},
      {"UPDATE workflow_steps SET enabled = 4294967296", false},
      {"UPDATE workflow_steps SET enabled = 1, sort_order = 2147483648", false},
      {"UPDATE workflow_steps SET sort_order = -2147483648", true},
      {"UPDATE workflow_steps SET name = X'41'", false},
      {"UPDATE workflow_steps SET name = CAST(X'C328' AS TEXT)", false},
      {"UPDATE workflow_steps SET name = 'A', enabled = 'yes'", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(w.db().execute(c.update)) << c.update;
    auto loaded = w.db().with([&](db::Connection& conn) { return load_step(conn, step); });
    EXPECT_EQ(loaded.has_value(), c.readable) << c.update;
    if (!loaded) {
      EXPECT_EQ(loaded.error().kind(), AppError::Kind::Database) << c.update;
    }
    // Puts back a readable row, since the next case changes just some of the columns and must fail
    // for its own reason.
    ASSERT_TRUE(w.db().execute("UPDATE workflow_steps SET name = 'A', enabled = 1, sort_order = 0"));
  }
  // The same leniency seen through the command: a stored 2 comes out as the boolean true.
  ASSERT_TRUE(w.db().execute("UPDATE workflow_steps SET enabled = 2"));
  EXPECT_EQ(w.call("get_workflow_steps", {{"workflowId", id}})[0]["enabled"], true);
}

TEST(WorkflowDefinitionsTest, CreationAndEachUpdateReachThePortalOutbox) {
  WorkflowApp w;
  // The engine works on the app's own database. The test keeps its pointer so that it can take the
  // organisation away again at the end.
  auto sync = std::make_shared<portal_sync::PortalSyncEngine>(w.db_ptr(), [&] {
    portal_sync::PortalSyncConfig c;
    c.org_id = "org-1";
    c.site_id = "site-2";
    return c;
  }());
  w.app().services().manage(sync);
  auto rows = [&](const std::string& type) {
    return *w.db().query("SELECT event_id, payload_json FROM portal_sync_outbox WHERE event_type = ?1", {type});
  };
  const std::string id = w.create("Dailies");
  auto created = rows("workflow.definition.created");
  ASSERT_EQ(created.size(), 1u);
  // A creation event carries the workflow's own id as its event id.
  EXPECT_EQ(*created[0].text(0), id);
  EXPECT_EQ(keys_of(*created[0].text(1)), (std::vector<std::string>{"description", "name", "status", "workflow_id"}));
  EXPECT_EQ(json::parse(*created[0].text(1))["name"], "Dailies");

  (void)w.call("update_workflow", {{"id", id}, {"name", "Day 1"}});
  // Without the wait both updates could get the same stamp, and the test could no longer show that
  // two separate updates give two events.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later updated_at
  (void)w.call("update_workflow", {{"id", id}, {"name", "Day 2"}});
  auto updated = rows("workflow.definition.updated");
  ASSERT_EQ(updated.size(), 2u) << "a later update is its own event";
  // Collected in a set because the query names no order for its rows.
  std::set<std::string> names;
  for (const auto& r : updated) names.insert(json::parse(*r.text(1))["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Day 1", "Day 2"}));

  // The event of a start is identified by the run's id, not the workflow's, so a further run of
  // the same workflow gets an event of its own.
  const json run = w.call("start_workflow", {{"workflowId", id}});
  auto started = rows("workflow.execution.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(*started[0].text(0), run["id"].get<std::string>());
  EXPECT_TRUE(json::parse(*started[0].text(1))["trigger_context"].is_null());

  // No organisation: nothing is queued and the command answers as before.
  sync->replace_config(portal_sync::PortalSyncConfig{});
  (void)w.create("Other");
  // Still the one row from "Dailies": creating "Other" worked but added no event.
  EXPECT_EQ(rows("workflow.definition.created").size(), 1u);
}

}  // namespace
}  // namespace holvex::workflow
