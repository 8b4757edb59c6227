// The portable workflow text: the exact export form, the strict reader's refusals and
// forms, the round trip, and the built-in templates.
#include <gtest/gtest.h>

#include "workflow/portable.hpp"
#include "workflow/workflow_fixture.hpp"

namespace holvex::workflow {
namespace {

using testing::WorkflowApp;

TEST(WorkflowExportTest, WritesTheTwoSpaceForm) {
  WorkflowApp w;
  const std::string empty = w.create("W");
  EXPECT_EQ(w.call("export_workflow", {{"id", empty}}), "{\n  \"name\": \"W\",\n  \"description\": null,\n  \"steps\": []\n}");
  EXPECT_EQ(w.error_of("export_workflow", {{"id", "nope"}}), "Not found: Workflow not found: nope");

  const std::string id = w.create("Dailies");
  w.add_step(id, "ingest", "Ingest", R"({"source_path":"/cards/A001"})");
  w.add_step(id, "proxy", "Proxy");
  const std::string text = w.call("export_workflow", {{"id", id}});
  EXPECT_NE(text.find("  \"steps\": [\n    {\n      \"step_type\": \"ingest\",\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("config_json": "{\"source_path\":\"/cards/A001\"}")"), std::string::npos) << text;
  EXPECT_NE(text.find("    },\n    {\n"), std::string::npos) << text;

  const json copy = w.call("import_workflow", {{"json", text}});
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(copy["status"], "draft");
  EXPECT_EQ(copy["created_at"], copy["updated_at"]);
  EXPECT_EQ(w.call("export_workflow", {{"id", copy["id"]}}), text);
}

TEST(WorkflowImportTest, ReadsStrictly) {
  const std::string step =
      R"({"step_type":"proxy","name":"P","sort_order":0,"config_json":"{}","on_failure":"stop","enabled":true})";
  struct Case {
    std::string text;
    std::string fault;  // empty: imported
  };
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
    ASSERT_FALSE(read) << c.text;
    const auto message = read.error().message();
    EXPECT_TRUE(message.starts_with("Workflow error: Invalid workflow JSON: ")) << message;
    EXPECT_NE(message.find(c.fault), std::string::npos) << message;
    EXPECT_NE(message.find(" at line 1 column "), std::string::npos) << message;
  }
  auto multi_line = read_workflow_export("{\n  \"name\": 5,\n  \"steps\": []\n}");
  ASSERT_FALSE(multi_line);
  EXPECT_EQ(multi_line.error().detail(), "Invalid workflow JSON: invalid type: integer `5`, expected a string at line 2 column 11");

  WorkflowApp w;
  const json made = w.call("import_workflow", {{"json", R"(["W",null,[]])"}});
  EXPECT_EQ(made["name"], "W");
  EXPECT_TRUE(made["description"].is_null());
  EXPECT_EQ(w.error_of("import_workflow", {{"json", "[]"}}).rfind("Workflow error: Invalid workflow JSON: ", 0), 0u);
  EXPECT_EQ(w.call("get_all_workflows").size(), 1u) << "a refused text writes nothing";
}

TEST(WorkflowTemplatesTest, ListsAndCreatesTheThreeTemplates) {
  WorkflowApp w;
  const json templates = w.call("get_workflow_templates");
  ASSERT_EQ(templates.size(), 3u);
  const std::pair<const char*, std::size_t> want[] = {
      {"News Quick Turnaround", 4}, {"Drama Dailies", 9}, {"Sports Highlights", 6}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(templates[i]["name"], want[i].first);
    ASSERT_EQ(templates[i]["steps"].size(), want[i].second);
    const auto& steps = templates[i]["steps"];
    for (std::size_t k = 0; k < steps.size(); ++k) {
      EXPECT_EQ(steps[k]["sort_order"], k);
      EXPECT_EQ(steps[k]["on_failure"], k + 1 == steps.size() ? "skip" : "stop");
      // Compact, keys in byte order: the text equals its own re-serialisation.
      const std::string config = steps[k]["config_json"];
      EXPECT_EQ(json::parse(config).dump(), config);
    }
  }
  EXPECT_EQ(templates[1]["steps"][0]["config_json"], R"({"copy_mode":"verified","dest_path":"","source_path":""})");
  EXPECT_EQ(templates[1]["steps"][5]["config_json"],
            R"({"font_size":24,"opacity":0.8,"position":"bottom_center","type":"timecode_burnin"})");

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

}  // namespace
}  // namespace holvex::workflow
