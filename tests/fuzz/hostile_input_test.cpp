// Damaged and hostile input for every reader of outside input, one family per test: each
// answers its reader's error (or reads past the damage) in bounded time and memory, and
// leaves the files it was given as they were. Inputs the fuzz targets (fuzz/) found join
// the tables here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json_reader.hpp"
#include "bridge/convert.hpp"
#include "cloud/s3_xml.hpp"
#include "lut/mod.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_generation.hpp"
#include "mhl/ascmhl_history.hpp"
#include "mhl/c4.hpp"
#include "mhl/simple_chain.hpp"
#include "mhl/verify.hpp"
#include "model/clip_json.hpp"
#include "offload/layout.hpp"
#include "offload/request.hpp"
#include "parser/arri.hpp"
#include "parser/blackmagic.hpp"
#include "parser/canon.hpp"
#include "parser/common.hpp"
#include "parser/p2.hpp"
#include "parser/probe.hpp"
#include "parser/red.hpp"
#include "parser/sony_xdcam.hpp"
#include "enterprise/builtins/transfer/connector_http.hpp"
#include "portal_sync/deployments.hpp"
#include "portal_sync/outbox.hpp"
#include "portal_sync/runtime_flags.hpp"
#include "render_farm/link.hpp"
#include "workflow/steps.hpp"
#include "db/database.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace holvex {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using test::write_tree;

// Every file below `root` with its bytes: what "writes nothing" is checked against.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) out[e.path().lexically_relative(root).string()] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_regular_file()) out[e.path().lexically_relative(root).string()] = test::read_file(e.path());
    else out[e.path().lexically_relative(root).string() + "/"] = "";
  }
  return out;
}

std::string nested_json_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The clock of one reader call, for the bounded-time checks (generous: sanitizer builds).
template <class F>
auto timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto r = f();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  return r;
}

TEST(HostileInputTest, JsonReadersRefuseDeepNesting) {
  const std::string deep = nested_json_array(100000);
  const std::string at = " at line 1 column 128";
  EXPECT_EQ(base::read_json_text<json>(deep, {AppError::Kind::Plugin}).error().message(),
            "Plugin error: recursion limit exceeded" + at);
  EXPECT_EQ(base::parse_json_text(deep, AppError::Kind::Plugin).error().message(),
            "Plugin error: parse error: recursion limit exceeded" + at);
  // Read as clips, the outer array is the list and the next one a clip in array form.
  EXPECT_EQ(model::parse_clip_list_json(deep).error().message(),
            "Plugin error: invalid type: sequence, expected a string at line 1 column 2");
  EXPECT_EQ(offload::parse_offload_request_text(deep).error().message(),
            "Job queue error: parse error: recursion limit exceeded" + at);
  EXPECT_EQ(mhl::parse_simple_mhl_chain(deep).error().message(),
            "MHL error: parse error: recursion limit exceeded" + at);
  // Values parsed elsewhere (the window's messages, a sidecar, ffprobe's report) may nest
  // deeper than that: converting one is refused the same way, never by running out of stack.
  const json value = json::parse(deep);
  const std::vector<std::pair<std::string, std::string>> conversions = {
      {"json", "Internal error: recursion limit exceeded"},
      {"Vec<json>", "Internal error: recursion limit exceeded"},
      {"Option<json>", "Internal error: recursion limit exceeded"},
      {"Vec<Vec<string>>", "Internal error: invalid type: sequence, expected a string"},
      {"string", "Internal error: invalid type: sequence, expected a string"},
  };
  for (const auto& [type, error] : conversions) {
    SCOPED_TRACE(type);
    EXPECT_EQ(bridge::convert_value(*bridge::TypeDesc::parse(type), value).error().message(), error);
  }
  const auto just_below = json::parse(nested_json_array(127));
  EXPECT_TRUE(bridge::convert_value(*bridge::TypeDesc::parse("json"), just_below));
  // A report nested past the reader's depth is no report, as one that is no JSON.
  EXPECT_FALSE(parser::reduce_probe_report(R"({"streams":)" + deep + "}"));
  EXPECT_EQ(parser::normalize_braw_sidecar(value).duration_frames, 0u);
}

// Found by the fuzz targets: each input with the exact error it must give.
TEST(HostileInputTest, FuzzFoundJsonInputs) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      // A key that is not UTF-8 was kept, and writing the value out again threw.
      {"invalid UTF-8 in a key", "{\"cou\xbb\xb2nt\":1}",
       "Plugin error: parse error: invalid unicode code point at line 1 column 6"},
      {"invalid UTF-8 in a value", "[\"ok\", \"\xc3\"]",
       "Plugin error: parse error: invalid unicode code point at line 1 column 9"},
      {"a surrogate written as UTF-8", "[\"\xed\xa0\x80\"]",
       "Plugin error: parse error: invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::parse_json_text(c.text, AppError::Kind::Plugin).error().message(), c.error);
  }
  // Well-formed UTF-8 reads back byte for byte.
  const auto ok = base::parse_json_text("[\"\xc3\xa9\xf0\x9f\x98\x80\"]", AppError::Kind::Plugin);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value.dump(), "[\"\xc3\xa9\xf0\x9f\x98\x80\"]");
}

TEST(HostileInputTest, TruncatedXmlIsEachReadersError) {
  TempDir tmp;
  const std::string cut = "<?xml version=\"1.0\"?>\n<rmd><fps>23.976</fps><total_fr";
  write_tree(tmp.path(), {{"clip.RMD", cut}, {"clip.XML", cut}});
  const auto before = snapshot(tmp.path());
  EXPECT_EQ(parser::read_rmd(tmp.path() / "clip.RMD").error().message(), "XML error: Error parsing start element tag at offset 52");
  EXPECT_EQ(parser::read_nrt_metadata(tmp.path() / "clip.XML").error().message(),
            "XML error: Error parsing start element tag at offset 52");
  EXPECT_EQ(parser::parse_p2_clip(tmp.path(), {{"0001AB", tmp.path() / "0001AB.MXF", cut, std::nullopt}})
                .error()
                .message(),
            "XML error: Error parsing start element tag at offset 52");
  EXPECT_EQ(before, snapshot(tmp.path()));
}

// A storage service's reply is outside input too: cut short, nested without end or carrying
// entity definitions, each is the Cloud error the client reports as an unreadable reply.
TEST(HostileInputTest, DamagedS3RepliesAreCloudErrors) {
  std::string deep = "<ListBucketResult><Contents><Key>k</Key>";
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  for (int i = 0; i < 100000; ++i) deep += "</a>";
  deep += "</Contents></ListBucketResult>";
  const std::string laughs =
      "<!DOCTYPE ListBucketResult [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><ListBucketResult><Contents><Key>&c;</Key></Contents>"
      "</ListBucketResult>";
  const struct {
    const char* name;
    std::string xml;
    std::string error;
  } cases[] = {
      {"truncated", "<ListBucketResult><Contents><Key>day1/A001.mov</Key><Si", "Cloud error: Unreadable ListObjectsV2 reply: Error parsing start element tag at offset 54"},
      {"unclosed", "<ListBucketResult><Contents><Key>day1/A001.mov</Key>", "Cloud error: Unreadable ListObjectsV2 reply: Start-end tags mismatch at offset 51"},
      {"entities", laughs, "Cloud error: Unreadable ListObjectsV2 reply: document type declarations are not accepted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = timed([&] { return cloud::read_list_objects_v2(c.xml); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Nesting deeper than any service writes is refused before a tree is built.
  const auto nested = timed([&] { return cloud::read_list_objects_v2(deep); });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "Cloud error: Unreadable ListObjectsV2 reply: too deeply nested (more than 256 levels)");
  EXPECT_FALSE(cloud::is_error_document("<Error>" + deep + "</Error>"));
}

// A farm peer's message, once its handshake is done, is read with the reader's depth bound: one
// nested past it is refused without an answer (written out again it took the stack with it). A
// body whose members have other types than a heartbeat's is answered, not thrown.
TEST(HostileInputTest, FarmLinkMessagesAreTheFarmsErrors) {
  TempDir tmp;
  render_farm::LinkServerContext ctx;
  ctx.session = "c1";
  ctx.registry = std::make_shared<render_farm::WorkerRegistry>();
  ctx.db = *db::Database::open(tmp.path() / "holvex.db");
  const std::string deep_body = nested_json_array(100000);
  const auto deep = timed([&] {
    return render_farm::answer_request(ctx, render_farm::frame_message(deep_body), "192.0.2.1");
  });
  EXPECT_FALSE(deep);
  const struct {
    const char* name;
    const char* body;
    const char* answer;
  } cases[] = {
      {"not an object", "[1]",
       R"({"error":"Farm message sequence: expected a map","lease_secs":30,"re":null,"session":"c1"})"},
      {"a number as its session", R"({"request":1,"session":5,"worker":W})",
       R"({"error":"Farm message field `session`: invalid type: integer `5`, expected a string","lease_secs":30,)"
       R"("re":null,"session":"c1"})"},
  };
  render_farm::WorkerInfo worker;
  worker.instance_id = "w1";
  const std::string worker_text = to_json_text(render_farm::worker_info_to_json(worker));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.body;
    if (const auto w = text.find('W'); w != std::string::npos) text.replace(w, 1, worker_text);
    EXPECT_EQ(render_farm::answer_request_body(ctx, text, "192.0.2.1"), std::optional<std::string>(c.answer));
  }
}

// What the farm, portal, cloud and connector fuzz targets feed their readers before any input:
// peers' replies nested 100 000 deep or 64 MiB long. Each is its reader's error, or read, in
// bounded time and memory; a connector's result keeps 64 KiB of it.
TEST(HostileInputTest, PeerRepliesNestedWithoutEndOrOf64MiB) {
  const std::string deep = nested_json_array(100000);
  const std::string long_text = "[\"" + std::string(64 << 20, 'x') + "\"]";
  const std::string no_json(64 << 20, 'x');

  const auto nested = timed([&] { return enterprise::read_connector_response(200, deep); });
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "Workflow error: HTTP endpoint reply could not be read: parse error: recursion limit exceeded at line 1 column 128");
  for (const std::string* text : {&long_text, &no_json}) {
    const auto read = timed([&] { return enterprise::read_connector_response(200, *text); });
    ASSERT_TRUE(read) << read.error().message();
    const json kept = enterprise::connector_reply_for_result(*read);
    EXPECT_LT(to_json_text(kept).size(), std::size_t{66} << 10);
    EXPECT_EQ(kept["body_bytes"], text->size()) << "its size, as written";
  }

  for (const std::string* text : {&deep, &long_text, &no_json}) {
    EXPECT_FALSE(timed([&] { return portal_sync::parse_deployment_bundle(*text); }));
    EXPECT_FALSE(timed([&] { return portal_sync::parse_desktop_runtime_config(*text); }));
    EXPECT_FALSE(timed([&] { return portal_sync::parse_sync_ack(*text); }));
  }

  std::string listing = "<ListBucketResult>";
  while (listing.size() < (std::size_t{64} << 20)) listing += "<Contents><Key>day1/A001C001.mov</Key><Size>1</Size></Contents>";
  listing += "</ListBucketResult>";
  const auto listed = timed([&] { return cloud::read_list_objects_v2(listing); });
  if (listed) EXPECT_GT(listed->size(), 1000000u);
  else EXPECT_EQ(listed.error().kind(), AppError::Kind::Cloud);

  // A farm message announcing 64 MiB is refused at its header, before its body is read.
  render_farm::FrameReader frame;
  const auto state = timed([&] { return frame.feed(render_farm::frame_message(long_text)); });
  EXPECT_EQ(state, render_farm::FrameReader::State::Refused);
}

// Settings a restored database, an imported workflow or a portal deployment brings are read
// with the reader's nesting bound: what it refuses reads as an empty object, as text that is
// no JSON does, and writing the value out again never runs off the end of the stack.
TEST(HostileInputTest, StoredSettingsTooDeepReadAsEmpty) {
  const struct {
    const char* name;
    std::string text;
    std::string read;  // the value as written into the envelope or the job's payload
  } cases[] = {
      {"100,000 levels", nested_json_array(100000), "{}"},
      {"129 levels", nested_json_array(129), "{}"},
      {"not JSON", "{\"a\":", "{}"},
      {"a plain object", R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})"},
  };
  TempDir tmp;
  workflow::StepServices services;
  services.db = *db::Database::open(tmp.path() / "holvex.db");
  std::string queued;
  services.jobs.insert = [&](db::Connection&, const workflow::QueuedJob& job) -> Result<void> {
    queued = job.payload_json;
    return {};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    portal_sync::OutboxRow row;
    row.event_type = "offload.completed";
    row.payload_json = c.text;
    const auto envelope = timed([&] { return portal_sync::write_sync_envelope("station", {row}); });
    const auto read = base::parse_json_text(envelope, AppError::Kind::Cloud);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(to_json_text(read->value["events"][0]["payload"]), c.read);

    const workflow::WorkflowStep step{"s1", "w1", "proxy", "Proxy", 0, c.text, "stop", true};
    queued.clear();
    const auto out = timed([&] { return workflow::execute_workflow_step(services, step, "ex1"); });
    ASSERT_TRUE(out) << out.error().message();
    auto payload = json::parse(queued);
    payload.erase("execution_id");
    payload.erase("step_id");
    payload.erase("step_name");
    EXPECT_EQ(to_json_text(payload), c.read);
  }
}

TEST(HostileInputTest, SidecarsOverTheLimitAreRefusedUnread) {
  TempDir tmp;
  // Well-formed, so only the size can refuse it.
  std::string big = "<?xml version=\"1.0\"?>\n<rmd><total_frames>1</total_frames><pad>";
  big.append(parser::kMaxSidecarBytes, 'x');
  big += "</pad></rmd>";
  write_file(tmp.path() / "clip.RMD", big);
  write_file(tmp.path() / "ok.RMD", big.substr(big.size() - parser::kMaxSidecarBytes));
  const auto path = (tmp.path() / "clip.RMD").string();
  EXPECT_EQ(parser::read_rmd(tmp.path() / "clip.RMD").error().message(),
            "IO error: Failed to read RMD " + path + ": metadata file is larger than 16 MiB");
  EXPECT_EQ(parser::read_utf8_file(tmp.path() / "ok.RMD").value().size(), parser::kMaxSidecarBytes);
}

TEST(HostileInputTest, AleWithHugeHeaderLineReadsInBoundedTime) {
  TempDir tmp;
  std::string header = "Name";
  while (header.size() < (10u << 20)) header += "\tColumn";
  const std::string ale = "Heading\r\nFIELD_DELIM\tTABS\r\n\r\nColumn\r\n" + header +
                          "\r\n\r\nData\r\nA001C001\t1\t2\r\n";
  write_tree(tmp.path(), {{"A001R1AB/A001.ALE", ale}, {"A001R1AB/A001C001/A001C001.mxf", "xx"}});
  const auto before = snapshot(tmp.path());
  auto r = timed([&] { return parser::parse_arri_card(tmp.path()); });
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_EQ(r->clips[0].name, "A001C001");
  EXPECT_EQ(before, snapshot(tmp.path()));
}

TEST(HostileInputTest, HashListsNamingFilesOutsideTheirFolderReadNothing) {
  TempDir tmp;
  const auto base_dir = tmp.path() / "base";
  write_tree(tmp.path(), {{"base/a.mov", "abc"}, {"secret.txt", "abc"}});
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  const std::string list = "<mhl><hashes><hash><file>../../etc/passwd</file><md5>" + md5 +
                           "</md5></hash><hash><file>../secret.txt</file><md5>" + md5 +
                           "</md5></hash><hash><file>/etc/passwd</file><md5>" + md5 +
                           "</md5></hash><hash><file>a.mov</file><md5>" + md5 + "</md5></hash></hashes></mhl>";
  write_file(tmp.path() / "list.mhl", list);
  const auto before = snapshot(tmp.path());
  auto r = mhl::verify_mhl_file(tmp.path() / "list.mhl", base_dir);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->file_results.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(r->file_results[i].file_path);
    EXPECT_EQ(r->file_results[i].status, mhl::MhlFileStatus::Error);
    EXPECT_FALSE(r->file_results[i].actual_hash);
    const auto shown = r->file_results[i].file_path.starts_with("/") ? r->file_results[i].file_path
                                                                        : (base_dir / r->file_results[i].file_path).string();
    EXPECT_EQ(r->file_results[i].error, "MHL error: " + shown + " lies outside the base folder " + base_dir.string());
  }
  EXPECT_EQ(r->file_results[3].status, mhl::MhlFileStatus::Pass);
  EXPECT_EQ(before, snapshot(tmp.path()));

  // An ASC MHL chain naming a file outside its folder is a damaged history: nothing is written.
  const auto dest = tmp.path() / "dest";
  const std::string chain = mhl::render_ascmhl_chain({{1, "../../etc/passwd", mhl::c4_id("x")}});
  write_tree(dest, {{"ascmhl/ascmhl_chain.xml", chain}, {"Clips/a.mov", "abc"}});
  const auto dest_before = snapshot(dest);
  const auto reading = mhl::read_ascmhl_chain_checked(dest / "ascmhl");
  ASSERT_EQ(reading.entries.size(), 1u);
  EXPECT_EQ(mhl::check_ascmhl_history(dest / "ascmhl", reading).error().message(),
            "MHL error: the chain names \"../../etc/passwd\", which is not a file name inside the ascmhl folder");
  const std::vector<mhl::AscMhlFile> files = {{"Clips/a.mov", {{base::HashAlgorithm::Md5, md5}}, 3, std::nullopt}};
  const auto written = mhl::write_ascmhl_generation(dest, files, "transfer", {"0.2.1", {}, {}, {}, {}});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(),
            "MHL error: ASC MHL history is damaged, no generation written (the chain names \"../../etc/passwd\", "
            "which is not a file name inside the ascmhl folder); the history is left as it was");
  EXPECT_EQ(dest_before, snapshot(dest));
}

}  // namespace
}  // namespace holvex
