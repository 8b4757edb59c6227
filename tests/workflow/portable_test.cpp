// The portable workflow text: the exact export form, the strict reader's refusals and
// forms, the round trip, and the built-in templates.
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "support/harness_process.hpp"
#include "support/temp_dir.hpp"
#include "workflow/portable.hpp"
#include "workflow/workflow_fixture.hpp"

namespace holvex::workflow {
namespace {

using testing::WorkflowApp;

// Checks the JSON text that workflows are exported to and imported from, mostly through the
// commands of a private WorkflowApp and, for the reader's refusals, by calling
// read_workflow_export directly. An exported text is compared piece by piece, imported again and
// exported once more, so writer and reader hold each other to one form. Refused imports are
// followed by a look at the stored workflows, which shows that they left nothing behind. The last
// test drives a HarnessProcess instead and opens the same database file beside it, to see what
// another reader finds while an import is under way.
TEST(WorkflowExportTest, WritesTheTwoSpaceForm) {
  WorkflowApp w;
  const std::string empty = w.create("W");
  // A null description is written out, not left out, and an empty step list stays "[]" on its own
  // line instead of opening over two lines.
  EXPECT_EQ(w.call("export_workflow", {{"id", empty}}), "{\n  \"name\": \"W\",\n  \"description\": null,\n  \"steps\": []\n}");
  EXPECT_EQ(w.error_of("export_workflow", {{"id", "nope"}}), "Not found: Workflow not found: nope");

  const std::string id = w.create("Dailies");
  w.add_step(id, "ingest", "Ingest", R"({"source_path":"/cards/A001"})");
  w.add_step(id, "proxy", "Proxy");
  const std::string text = w.call("export_workflow", {{"id", id}});
  EXPECT_NE(text.find("  \"steps\": [\n    {\n      \"step_type\": \"ingest\",\n"), std::string::npos) << text;
  // The step's settings travel as a string holding JSON, with the inner quotes escaped, not as a
  // nested object; the reader refuses an object in this place.
  EXPECT_NE(text.find(R"("config_json": "{\"source_path\":\"/cards/A001\"}")"), std::string::npos) << text;
  EXPECT_NE(text.find("    },\n    {\n"), std::string::npos) << text;

  const json copy = w.call("import_workflow", {{"json", text}});
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(copy["status"], "draft");
  EXPECT_EQ(copy["created_at"], copy["updated_at"]);
  // Equal texts although the ids differ: the export carries neither id, status nor times, so a
  // copy exports to the same bytes as its source.
  EXPECT_EQ(w.call("export_workflow", {{"id", copy["id"]}}), text);
}

TEST(WorkflowImportTest, ReadsStrictly) {
  const std::string step =
      R"({"step_type":"proxy","name":"P","sort_order":0,"config_json":"{}","on_failure":"stop","enabled":true})";
  struct Case {
    std::string text;
    std::string fault;  // empty: imported
  };
  // The accepted forms come first: an object may omit description and carry unknown fields such as
  // version, and whitespace may follow the end. The array form is positional (name, description,
  // steps), so description must be there, if only as null. In ["W",[]] the list lands in the
  // description's place and fails on its type before the length is looked at, while ["W"] fails on
  // its length. 2147483648 is one more than the largest i32, 2147483647.
  const Case cases[] = {
      {R"({"name":"W","steps":[]})", ""},
      {R"(["W",null,[]])", ""},
      {R"({"version":3,"name":"W","description":"d","steps":[)" + step + "]}\n \r\n", ""},
      {R"({"name":"W","name":"V","steps":[]})", "duplicate field `name`"},
      {R"({"name":"W","description":null,"description":null,"steps":[]})", "duplicate field `description`"},
      {R"({"name":"W","steps":[{"step_type":"proxy","name":"P","sort_order":0,"config_json":"{}","on_failure":"stop","enabled":1}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"name":"W","steps":[{"step_type":"proxy","name":"P","sort_order":2147483648,"config_json":"{}","on_failure":"stop","enabled":true}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"name":"W","steps":[{"step_type":"proxy","name":"P","sort_order":1.5,"config_json":"{}","on_failure":"stop","enabled":true}]})",
       "expected i32"},
      {R"({"name":"W","steps":[{"step_type":"proxy","name":"P","sort_order":0,"config_json":{},"on_failure":"stop","enabled":true}]})",
       "invalid type: map, expected a string"},
      {R"({"name":"W","steps":[{"step_type":"proxy","name":"P","sort_order":0,"config_json":"{}","on_failure":"stop"}]})",
       "missing field `enabled`"},
      {R"({"name":"W","steps":null})", "expected a sequence"},
      {R"({"name":"W","steps":[]} {"name":"V","steps":[]})", "trailing characters"},
      {R"(["W"])", "invalid length 1, expected struct WorkflowExport with 3 elements"},
      {R"(["W",[]])", "invalid type: sequence, expected a string"},
      {R"({"name":"W","steps":[)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto read = read_workflow_export(c.text);
    if (c.fault.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error().message();
      continue;
    }
    // ASSERT leaves the test here if the text was read after all, since the next line needs an
    // error to look at.
    ASSERT_FALSE(read) << c.text;
    const auto message = read.error().message();
    EXPECT_TRUE(message.starts_with("Workflow error: Invalid workflow JSON: ")) << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
  auto multi_line = read_workflow_export("{\n  \"name\": 5,\n  \"steps\": []\n}");
  ASSERT_FALSE(multi_line);
  // Lines and columns count from 1: two spaces, the six characters of "name" with its quotes, the
  // colon and a space take columns 1 to 10, so the 5 stands at 11. detail() lacks the "Workflow
  // error: " that message() puts in front.
  EXPECT_EQ(multi_line.error().detail(), "Invalid workflow JSON: invalid type: integer `5`, expected a string at line 2 column 11");

  WorkflowApp w;
  const json made = w.call("import_workflow", {{"json", R"(["W",null,[]])"}});
  EXPECT_EQ(made["name"], "W");
  EXPECT_TRUE(made["description"].is_null());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(w.error_of("import_workflow", {{"json", "[]"}}).rfind("Workflow error: Invalid workflow JSON: ", 0), 0u);
  EXPECT_EQ(w.call("get_all_workflows").size(), 1u) << "a refused text writes nothing";
}

TEST(WorkflowTemplatesTest, ListsAndCreatesTheThreeTemplates) {
  WorkflowApp w;
  const json templates = w.call("get_workflow_templates");
  ASSERT_EQ(templates.size(), 3u);
  // The order counts as well as the content: the checks after the loop pick Drama Dailies by its
  // index, 1.
  const std::pair<const char*, std::size_t> want[] = {
      {"News Quick Turnaround", 4}, {"Drama Dailies", 9}, {"Sports Highlights", 6}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(templates[i]["name"], want[i].first);
    ASSERT_EQ(templates[i]["steps"].size(), want[i].second);
    const auto& steps = templates[i]["steps"];
    for (std::size_t k = 0; k < steps.size(); ++k) {
      EXPECT_EQ(steps[k]["sort_order"], k);
      // Only the last step of a template may fail without stopping the run: of four steps, 0 to 2
      // say "stop" and 3 says "skip".
      EXPECT_EQ(steps[k]["on_failure"], k + 1 == steps.size() ? "skip" : "stop");
      // Compact, keys in byte order: the text equals its own re-serialisation.
      const std::string config = steps[k]["config_json"];
      EXPECT_EQ(json::parse(config).dump(), config);
    }
  }
  EXPECT_EQ(templates[1]["steps"][0]["config_json"], R"({"copy_mode":"verified","dest_path":"","source_path":""})");
  EXPECT_EQ(templates[1]["steps"][5]["config_json"],
            R"({"font_size":24,"opacity":0.8,"position":"bottom_center","type":"timecode_burnin"})");

  // The name is matched without regard to case, but it is not trimmed: the same name with a
  // trailing space is refused further down. The workflow takes the template's own spelling.
  const json made = w.call("create_workflow_from_template", {{"templateName", "drama dailies"}});
  EXPECT_EQ(made["name"], "Drama Dailies");
  EXPECT_EQ(made["description"], "Full dailies pipeline with QC, watermark, and archive");
  EXPECT_EQ(made["status"], "draft");
  const json steps = w.call("get_workflow_steps", {{"workflowId", made["id"]}});
  ASSERT_EQ(steps.size(), 9u);
  EXPECT_EQ(steps[8]["config_json"], templates[1]["steps"][8]["config_json"]);
  EXPECT_EQ(w.error_of("create_workflow_from_template", {{"templateName", "Drama Dailies "}}),
            "Not found: Template not found: Drama Dailies ");
  EXPECT_EQ(w.error_of("create_workflow_from_template", {{"templateName", ""}}), "Not found: Template not found: ");
  EXPECT_EQ(w.call("get_all_workflows").size(), 1u);
}

// A workflow text of many steps through the harness: past the bounds it is refused whole,
// and a big one within them is imported in one transaction, so another reader of the
// database sees the workflow with none of its steps or with all of them, never a part, and
// the station's other commands answer.
TEST(WorkflowImportTest, BigTextsAreBoundedAndImportedInOneTransaction) {
  test::TempDir dir;
  // Builds an import text of the given number of steps, numbered from 0, each with a config of
  // exactly config_bytes bytes before escaping. config_bytes must be 2 (an empty object) or at
  // least 8, the length of the wrapping around the filler.
  const auto text_of = [](std::size_t steps, std::size_t config_bytes = 2) {
    const std::string config = config_bytes <= 2 ? "{}" : "{\"x\":\"" + std::string(config_bytes - 8, 'a') + "\"}";
    std::string text = R"({"name":"Big","description":null,"steps":[)";
    for (std::size_t i = 0; i < steps; ++i) {
      if (i) text += ',';
      // Dumping the config as a JSON string adds the quotes and escapes that config_json needs.
      text += R"({"step_type":"proxy","name":"P","sort_order":)" + std::to_string(i) + R"(,"config_json":)" +
              json(config).dump() + R"(,"on_failure":"stop","enabled":true})";
    }
    return text + "]}";
  };
  test::HarnessProcess h(dir.path());
  // 50000 steps make only about 5 MB, so it is the step bound that refuses them, not the byte
  // bound. The last text has a single step whose config alone is 16777216 bytes, so the text
  // around it takes it past the limit. Its fault is left empty because the message quotes the
  // text's full size, worked out in the loop.
  const struct {
    const char* name;
    std::string text;
    std::string fault;
  } refused[] = {
      {"50 000 steps", text_of(50000), "Workflow error: Workflow text too large (50000 steps, at most 10000)"},
      {"10 001 steps", text_of(10001), "Workflow error: Workflow text too large (10001 steps, at most 10000)"},
      {"past 16 MiB", text_of(1, 16 * 1024 * 1024), ""},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string want = r.fault.empty() ? "Workflow error: Workflow text too large (" +
                                                   std::to_string(r.text.size()) + " bytes, at most 16777216)"
                                             : r.fault;
    EXPECT_EQ(test::err_of(h.call("import_workflow", {{"json", r.text}})), want);
  }
  EXPECT_EQ(h.call("get_all_workflows")["ok"], json::array());

  auto other = db::Database::open(dir.path() / "holvex.db");
  ASSERT_TRUE(other) << other.error().message();
  // Sends exactly the permitted number of steps without waiting for the answer, so that the lines
  // below can run while the import is still at work.
  const long import = h.send("import_workflow", {{"json", text_of(10000)}});
  const auto steps_seen = [&] { return (*other)->query_one("SELECT COUNT(*) FROM workflow_steps")->i64(0).value(); };
  // Either count is right, depending on how far the import has come; any number in between would
  // mean that the steps were not committed together.
  const auto seen = steps_seen();
  EXPECT_TRUE(seen == 0 || seen == 10000) << seen;
  EXPECT_TRUE(test::is_ok(h.call("get_all_workflows")));
  const auto made = h.reply_to(import, std::chrono::seconds(120));
  ASSERT_TRUE(test::is_ok(made)) << made.dump().substr(0, 300);
  // Once the reply has come the transaction is committed, so the second connection must see the
  // full count.
  EXPECT_EQ(steps_seen(), 10000);
  EXPECT_EQ(h.call("get_workflow_steps", {{"workflowId", made["ok"]["id"]}})["ok"].size(), 10000u);
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace holvex::workflow
