// The step kinds run one at a time: the queued jobs and their payloads, the inline results,
// the conditional's comparisons, notifications, file delivery and the upload keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "workflow/notify_fixture.hpp"
#include "workflow/steps.hpp"
#include "workflow/workflow_fixture.hpp"

namespace holvex::workflow {
namespace {

using testing::WorkflowApp;

// Runs single workflow steps through execute_workflow_step and checks what comes back: a job id
// for the kinds that queue work, a result text for those done on the spot, or an error. step_of
// builds the step in memory with fixed ids that are not stored, and the execution id "exec-1" has
// no stored run either, so a step has only its config and the fixture's services to go by. job_row
// reads queued jobs back from the database. The delivery test that needs a run's context starts a
// real workflow through the engine instead.
WorkflowStep step_of(const std::string& type, const std::string& name, const std::string& config = "{}") {
  WorkflowStep s;
  s.id = "step-1";
  s.workflow_id = "wf-1";
  s.step_type = type;
  s.name = name;
  s.config_json = config;
  return s;
}

struct QueuedRow {
  std::string job_type;
  std::string payload;
  std::int64_t priority;
  std::string status;
};

// The column numbers follow the order of the SELECT list, so the two must change together. The
// payload comes back as the stored text, which lets a test compare its bytes and not only its
// parsed value.
QueuedRow job_row(db::Database& db, const std::string& id) {
  auto row = db.query_one("SELECT job_type, payload_json, priority, status FROM jobs WHERE id = ?1", {id});
  EXPECT_TRUE(row) << id;
  return {*row->text(0), *row->text(1), *row->i64(2), *row->text(3)};
}

TEST(WorkflowStepsTest, StepTypesAreExact) {
  EXPECT_TRUE(parse_step_type("qc_check"));
  // Neither case nor surrounding space is forgiven, and the empty text is an unknown type like any
  // other.
  for (const char* bad : {"Proxy", "proxy ", "QC_CHECK", ""}) {
    auto r = parse_step_type(bad);
    ASSERT_FALSE(r) << bad;
    // The refused text is quoted as it came, so for the empty type the message ends in the space
    // after the colon.
    EXPECT_EQ(r.error().message(), std::string("Workflow error: Unknown step type: ") + bad);
  }
}

TEST(WorkflowStepsTest, JobBackedKindsQueueTheirSettingsAsPayload) {
  WorkflowApp w;
  // The fixture is made without job kinds, so it has no queue and no worker; that is why the rows
  // can still be checked as "queued" after the step returns.
  const auto services = w.services();
  struct Case {
    const char* type;
    const char* config;
    const char* job_type;
    std::string payload;
  };
  // The members a step adds to its job's payload, written in sorted key order so that they can be
  // pasted into an exact text.
  const std::string ids = R"("execution_id":"exec-1","step_id":"step-1","step_name":"Proxy")";
  // An object config is kept and gains the three ids, which win over members of the same name: the
  // forged step_id ends up as step-1. Text that is not JSON counts as having no settings, so only
  // the ids are queued. A JSON array has no members to add to and goes through unchanged, without
  // ids. lut_bake runs as a transcode job and sets its own flag to true even where the config says
  // false.
  const Case cases[] = {
      {"proxy", R"({"codec":"h264"})", "proxy", R"({"codec":"h264",)" + ids + "}"},
      {"proxy", "not json", "proxy", "{" + ids + "}"},
      {"proxy", R"([1,"a"])", "proxy", R"([1,"a"])"},
      {"proxy", R"({"step_id":"forged"})", "proxy", "{" + ids + "}"},
      {"qc_check", "{}", "qc", "{" + ids + "}"},
      {"lut_bake", R"({"lut_bake":false})", "transcode", "{" + ids + R"(,"lut_bake":true})"},
      {"masv_transfer", "{}", "masv_transfer", "{" + ids + "}"},
  };
  for (const auto& c : cases) {
    auto out = execute_workflow_step(services, step_of(c.type, "Proxy", c.config), "exec-1");
    ASSERT_TRUE(out) << c.type << ": " << out.error().message();
    ASSERT_TRUE(out->job_id);
    // A queued job has no result yet; a step answers with a job id or with a result text, and here
    // it must be the former.
    EXPECT_FALSE(out->result_json);
    const auto row = job_row(w.db(), *out->job_id);
    EXPECT_EQ(row.job_type, c.job_type) << c.type;
    // lut_bake's member sorts after step_name only as a key: compare as parsed objects too.
    EXPECT_EQ(json::parse(row.payload), json::parse(c.payload)) << c.type << " " << c.config;
    EXPECT_EQ(row.priority, 0);
    EXPECT_EQ(row.status, "queued");
  }
  auto proxy = execute_workflow_step(services, step_of("proxy", "Proxy", R"({"codec":"h264"})"), "exec-1");
  // The loop compares parsed objects, which says nothing about member order; this one case pins
  // the exact stored text.
  EXPECT_EQ(job_row(w.db(), *proxy->job_id).payload, R"({"codec":"h264",)" + ids + "}");
  // The step type is checked on execution too, with the same message as parse_step_type, so a step
  // with a wrong type is refused even if nothing parsed it before.
  auto unknown = execute_workflow_step(services, step_of("Proxy", "Proxy"), "exec-1");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Workflow error: Unknown step type: Proxy");
}

TEST(WorkflowStepsTest, InlineKindsRecordTheirSettings) {
  WorkflowApp w;
  const auto services = w.services();
  struct Case {
    const char* type;
    const char* config;
    std::string result;  // or the error text
  };
  // A setting of the wrong JSON type counts as not given: dest_path 5 becomes "<unset>" and format
  // 5 falls back to "pdf", while a number among required_fields is dropped and the names around it
  // stay. For a notification an empty channel id means none was chosen and the step is skipped,
  // but an id that matches no channel is an error.
  const Case cases[] = {
      {"ingest", "{}", R"({"dest_path":"<unset>","source_path":"<unset>","status":"recorded_only"})"},
      {"ingest", R"({"source_path":"/cards/A001","dest_path":5})",
       R"({"dest_path":"<unset>","source_path":"/cards/A001","status":"recorded_only"})"},
      {"metadata_check", "{}", R"({"required_fields_checked":[],"schema_id":"default","status":"recorded_only"})"},
      {"metadata_check", R"({"required_fields":["scene",3,"take"]})",
       R"({"required_fields_checked":["scene","take"],"schema_id":"default","status":"recorded_only"})"},
      {"report_generation", R"({"format":5})", R"({"format":"pdf","status":"recorded_only"})"},
      {"notification", R"({"channel_id":""})",
       R"({"channel_id":"","reason":"No notification channel is chosen for this step","status":"skipped"})"},
      {"notification", R"({"channel_id":"gone"})",
       "Workflow error: Notification step 'S': channel 'gone' not found"},
  };
  for (const auto& c : cases) {
    auto out = execute_workflow_step(services, step_of(c.type, "S", c.config), "exec-1");
    const std::string got = out ? out->result_json.value_or("<none>") : out.error().message();
    EXPECT_EQ(got, c.result) << c.type << " " << c.config;
  }
  // Empty text is not valid JSON. This kind refuses it, whereas a proxy step with an unreadable
  // config still queues its job.
  auto bad = execute_workflow_step(services, step_of("metadata_check", "M", ""), "exec-1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Workflow error: MetadataCheck: invalid config JSON for step 'M': "))
      << bad.error().message();
}

TEST(WorkflowStepsTest, ConditionalComparesTheConfiguredTexts) {
  WorkflowApp w;
  struct Case {
    const char* op;
    const char* actual;
    const char* value;
    bool met;
  };
  // The ordering operators compare numbers, and text that is no number counts as 0: abc is greater
  // than -1, and " 5" with its leading space is not greater than 4. NaN is read as a number and
  // loses each comparison here, even against -inf, where 0 would win. eq compares texts, so 2 and
  // 2.0 differ although lte finds them equal. Operators are case-sensitive: EQ is not eq, and its
  // condition is met although a and b differ.
  const Case cases[] = {
      {"eq", "a", "a", true},       {"EQ", "a", "b", true},     {"ne", "a", "b", true},
      {"neq", "a", "a", false},     {"gt", "abc", "-1", true},  {"ge", "x", "y", true},
      {"gt", "nan", "1", false},    {"gt", "NaN", "-inf", false}, {"lt", "-Infinity", "0", true},
      {"lte", "2", "2.0", true},    {"eq", "2", "2.0", false},  {"contains", "A001", "", true},
      {"not_contains", "A001", "00", false}, {"gt", "+5", "4", true}, {"gt", " 5", "4", false},
      {"gt", "1e3", "999", true},
  };
  for (const auto& c : cases) {
    // Both sides of the comparison come from the config itself; field takes no part in it and is
    // only repeated in the result.
    const auto config = json{{"operator", c.op}, {"actual", c.actual}, {"value", c.value}, {"field", "fps"}}.dump();
    auto out = execute_workflow_step(w.services(), step_of("conditional", "C", config), "exec-1");
    ASSERT_TRUE(out) << out.error().message();
    const auto result = json::parse(*out->result_json);
    EXPECT_EQ(result["condition_met"], c.met) << c.op << " " << c.actual << " " << c.value;
    EXPECT_EQ(result["field"], "fps");
    // The operator is reported as it was written, so "EQ" stays in capitals.
    EXPECT_EQ(result["operator"], c.op);
  }
}

TEST(WorkflowStepsTest, NotificationGoesThroughTheChannel) {
  WorkflowApp w;
  testing::HttpRecorder server(w.dir());
  // The channel's settings are themselves passed as JSON text, hence the inner dump.
  const json channel = w.call("create_notification_channel", {{"name", "Lab"}, {"channelType", "webhook"},
                                                             {"configJson", json{{"url", server.url("/hook")}}.dump()}});
  const auto config = json{{"channel_id", channel["id"]}, {"subject", "A001 done"}, {"body", "Safe to format"}}.dump();
  auto out = execute_workflow_step(w.services(), step_of("notification", "N", config), "exec-1");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out->result_json, json({{"channel_id", channel["id"]}, {"status", "success"}}).dump());
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  // Only the subject and body are posted; the channel id stays in the step's own result.
  EXPECT_EQ(got[0]["body"], R"({"body":"Safe to format","subject":"A001 done"})");

  // Through a disabled channel nothing goes, and the result says so instead of "success".
  w.call("update_notification_channel", {{"id", channel["id"]}, {"enabled", false}});
  auto off = execute_workflow_step(w.services(), step_of("notification", "N", config), "exec-1");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(*off->result_json, json({{"channel_id", channel["id"]}, {"reason", "The channel Lab is disabled"},
                                     {"status", "skipped"}})
                                   .dump());
  EXPECT_EQ(server.requests().size(), 1u) << "nothing more was sent";
}

TEST(WorkflowStepsTest, FileDeliveryCopiesVerifiesAndReportsWhatWasNotDelivered) {
  WorkflowApp w;
  // Two sources share the name clip.mov but differ in content, so the file found in dest tells
  // which one was copied. The other.wav already in dest is there to be replaced.
  const auto src = w.dir() / "card";
  const auto dest = w.dir() / "out" / "deep";
  test::write_file(src / "A" / "clip.mov", "first");
  test::write_file(src / "B" / "clip.mov", "second");
  test::write_file(src / "B" / "other.wav", "audio");
  test::write_file(dest / "other.wav", "old delivery");
  auto run = [&](json config) {
    return execute_workflow_step(w.services(), step_of("file_delivery", "Deliver", config.dump()), "exec-1");
  };

  // destination_path is looked at first, and as a text it counts even when empty: the step fails
  // instead of falling back to the usable dest_path.
  auto none = run(json{{"destination_path", ""}, {"dest_path", dest.string()}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Workflow error: FileDelivery step 'Deliver': dest_path not specified in config");

  // Here destination_path is a number, so it is passed over and dest_path is used. The 7 among the
  // sources is dropped without being counted as undelivered.
  auto ok = run(json{{"destination_path", 5}, {"dest_path", dest.string()},
                     {"source_paths", {(src / "A" / "clip.mov").string(), 7, (src / "B" / "other.wav").string()}}});
  ASSERT_TRUE(ok) << ok.error().message();
  const auto result = json::parse(*ok->result_json);
  EXPECT_EQ(result["delivered_files"], json({(dest / "clip.mov").string(), (dest / "other.wav").string()}));
  // Checksums are keyed by the file's name in the destination, not by its path.
  EXPECT_EQ(result["checksums"]["clip.mov"], "a7937b64b8caa58f03721bb6bacf5c78cb235febe0e70b1b84cd99541461a08e");
  EXPECT_EQ(test::read_file(dest / "other.wav"), "audio") << "the old file is replaced";
  // A copy is written under a temporary name and must not leave it behind once the file is in
  // place.
  EXPECT_FALSE(std::filesystem::exists(dest / "clip.mov.partial"));

  // A same-named second source and a missing one are not delivered, and the step says so.
  auto partly = run(json{{"dest_path", dest.string()}, {"verify_checksum", false},
                         {"source_paths", {(src / "A" / "clip.mov").string(), (src / "B" / "clip.mov").string(),
                                           (src / "missing.mov").string()}}});
  ASSERT_FALSE(partly);
  // Of the three, the second clip.mov and the missing file count as failures, hence 2 of 3.
  EXPECT_EQ(partly.error().message(), "Workflow error: FileDelivery step 'Deliver': 2 of 3 files not delivered");
  // The name belongs to the first source that claims it within one step; had the second been
  // copied too, this would read "second". The step fails as a whole, yet the file it did deliver
  // stays in place.
  EXPECT_EQ(test::read_file(dest / "clip.mov"), "first");

  // A source that names a folder, not a file, beside one that names a file: not delivered.
  auto folder = run(json{{"dest_path", dest.string()},
                         {"source_paths", {(src / "B" / "other.wav").string(), (src / "A/").string()}}});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Workflow error: FileDelivery step 'Deliver': 1 of 2 files not delivered");

  // Another delivery of the same name into the folder at the same time keeps its own
  // unfinished file, and each ends with the whole file in place.
  test::write_file(dest / "clip.mov.partial", "another run's copy in progress");
  auto beside = run(json{{"dest_path", dest.string()}, {"source_paths", {(src / "B" / "clip.mov").string()}}});
  ASSERT_TRUE(beside) << beside.error().message();
  // A file left by an earlier delivery is replaced; only a clash of names inside one step is
  // refused.
  EXPECT_EQ(test::read_file(dest / "clip.mov"), "second");
  EXPECT_EQ(test::read_file(dest / "clip.mov.partial"), "another run's copy in progress");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dest)) ++entries;
  // Counting the entries also catches a leftover under a name the test does not know.
  EXPECT_EQ(entries, 3u) << "clip.mov, other.wav and the other run's file: nothing of this one's left over";
  std::filesystem::remove(dest / "clip.mov.partial");

  // Nothing to deliver is no delivery: as the built-in template's step comes, without sources.
  auto empty = run(json{{"dest_path", dest.string()}, {"verify_checksum", false}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Workflow error: No files to deliver: the step names no source files");
  // Neither path ends in a file name, so nothing at all is left to deliver and the message differs
  // from the "not delivered" count, which is given when at least one source does name a file.
  auto nameless = run(json{{"dest_path", dest.string()}, {"source_paths", {"/", (src / "..").string()}}});
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(),
            "Workflow error: No files to deliver: none of the step's source paths names a file");
}

// A delivery step without sources delivers the files its run was started for.
TEST(WorkflowStepsTest, FileDeliveryTakesTheFilesTheRunWasStartedFor) {
  WorkflowApp w;
  const auto dest = w.dir() / "out";
  const auto clip = w.dir() / "card" / "C001.mov";
  test::write_file(clip, "frames");
  const std::string id = w.create("Deliver");
  w.add_step(id, "file_delivery", "Deliver", json{{"destination_path", dest.string()}}.dump());
  // The trigger context is passed as JSON text, and its source_paths stand in for those the step's
  // config does not name.
  const json started = w.call("start_workflow", {{"workflowId", id},
                                                 {"triggerContext", json{{"source_paths", {clip.string()}}}.dump()}});
  // The run goes on after the command has answered, so its steps are read only once the engine no
  // longer holds it.
  ASSERT_TRUE(test::eventually([&] { return !w.engine().is_active(started["id"].get<std::string>()); }));
  const json steps = w.steps_of_run(started["id"]);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["status"], "completed") << steps.dump();
  EXPECT_EQ(json::parse(steps[0]["result_json"].get<std::string>())["delivered_files"],
            json::array({(dest / "C001.mov").string()}));
  EXPECT_EQ(test::read_file(dest / "C001.mov"), "frames");

  // Started without files (or for a card, whose context names none): the step fails.
  const json bare = w.run(id);
  EXPECT_EQ(bare["status"], "failed");
  EXPECT_EQ(w.steps_of_run(bare["id"])[0]["error_message"],
            "Workflow error: No files to deliver: the step names no source files");
}

TEST(WorkflowStepsTest, UploadKeysAndProviderRefusals) {
  // Slashes at the end of the prefix shrink to one: "p//" gives "p/". card_name is the folder that
  // holds the file, here A001.
  EXPECT_EQ(upload_key("{date}/{card_name}/{filename}", "p//", "/media/A001/C001.mov", "2024-05-01"),
            "p/2024-05-01/A001/C001.mov");
  EXPECT_EQ(upload_key("{filename}", "", "/media/A001/C001.mov", "2024-05-01"), "C001.mov");
  // clip_name is the file name without its extension, and the date is inserted as passed in. A
  // prefix of slashes alone still leaves one, so this key starts with "/", while an empty prefix
  // adds none.
  EXPECT_EQ(upload_key("{clip_name}.{date}", "//", "/m/A/C001.mov", "d"), "/C001.d");

  WorkflowApp w;
  auto run = [&](const json& config) {
    return execute_workflow_step(w.services(), step_of("s3_upload", "X", config.dump()), "exec-1");
  };
  // A provider id that is not a text is treated as absent, so the message says it is not specified
  // and not that 5 was not found.
  auto missing = run(json{{"provider_id", 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Workflow error: S3Upload step 'X': provider_id not specified in config");
  auto unknown = run(json{{"provider_id", "P"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Workflow error: S3Upload step 'X': cloud provider 'P' not found");
  // A file_delivery step with dest_type "s3" takes the upload path: it needs no dest_path, and its
  // errors name S3Upload, not FileDelivery.
  auto via_delivery = execute_workflow_step(
      w.services(), step_of("file_delivery", "X", R"({"dest_type":"s3","provider_id":"P"})"), "exec-1");
  ASSERT_FALSE(via_delivery);
  EXPECT_EQ(via_delivery.error().message(), "Workflow error: S3Upload step 'X': cloud provider 'P' not found");
}

}  // namespace
}  // namespace holvex::workflow
