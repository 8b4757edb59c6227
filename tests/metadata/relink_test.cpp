// Proxy relink rows and relink sidecar files.
#include <gtest/gtest.h>

#include "metadata/catalogue_app.hpp"
#include "metadata/relink.hpp"
#include "support/folders.hpp"

namespace holvex::catalogue_test {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// Builds a row for card A and clip c1, passing values by position, so the order must match the
// members of ProxyRelink. The two fixed nullopt values are the checksum and the timecode. The id
// also names the output: "older" gives /proxies/older.mp4.
metadata::ProxyRelink relink(const std::string& id, const std::string& created_at,
                             std::optional<std::string> job = std::nullopt) {
  return {id,  "A", "c1", "/cards/A001/XDROOT/Clip", "C000101.MXF", std::nullopt, std::nullopt,
          "/proxies/" + id + ".mp4", id + ".mp4", std::move(job), created_at};
}

// The values are chosen to strain the writer: backslashes in the path, quotes and a tab in the
// codec, and a frame rate with no exact decimal form (30000/1001, about 29.97003). The unknown
// member has to be ignored, since the write is expected to succeed.
json full_info() {
  return json{{"version", 1},
              {"source",
               {{"path", "D:\\cards\\A001\\CLIPS\\A001C003.MXF"},
                {"filename", "A001C003.MXF"},
                {"checksum_xxh128", "9a4c7e0b2f1d3c5a6b8e7f9012345678"},
                {"timecode_start", "01:00:00:00"},
                {"timecode_end", "01:00:10:00"},
                {"codec", "XAVC \"S\"\ttab"},
                {"resolution", {3840, 2160}},
                {"frame_rate", 30000.0 / 1001.0},
                {"unknown_member", true}}},
              {"proxy", {{"created_at", "2024-05-01T10:00:00Z"}, {"profile", "h264 proxy"}, {"filename", "A001C003_proxy.mp4"}}}};
}

TEST(RelinkRecords, ListedNewestFirstAndTiedToTheirJob) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const json args{{"cardId", "A"}, {"clipId", "c1"}};
  // call_text compares the raw reply, so member order and spacing count here, not only the values.
  EXPECT_EQ(app.call_text("get_relink_info", args), "[]");

  auto db = app.db();
  // The job has to exist before a link names it, because the link's job id is a foreign key.
  ASSERT_TRUE(db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at) "
                          "VALUES ('job-1', 'proxy', 'completed', '{}', '2024-05-01T09:00:00Z')"));
  auto insert = [&](const metadata::ProxyRelink& r) {
    return db->with([&](db::Connection& c) { return metadata::insert_proxy_relink(c, r); });
  };
  ASSERT_TRUE(insert(relink("older", "2024-05-01T10:00:00Z", "job-1")));
  ASSERT_TRUE(insert(relink("newer", "2024-05-01T10:00:05Z")));
  // This row has the latest time of the three, so a lookup that ignored letter case would list it
  // first and fail the text comparison below.
  auto other_card = relink("elsewhere", "2024-05-01T10:00:09Z");
  other_card.source_card_id = "a";  // ids match exactly, letter case included
  ASSERT_TRUE(insert(other_card));

  // "newer" was inserted second but comes first, so the order follows created_at and not
  // insertion. Absent values are written as null members, not left out.
  EXPECT_EQ(app.call_text("get_relink_info", args),
            R"([{"id":"newer","source_card_id":"A","source_clip_id":"c1","source_path":"/cards/A001/XDROOT/Clip",)"
            R"("source_filename":"C000101.MXF","source_checksum":null,"source_timecode":null,)"
            R"("output_path":"/proxies/newer.mp4","output_filename":"newer.mp4","job_id":null,)"
            R"("created_at":"2024-05-01T10:00:05Z"},)"
            R"({"id":"older","source_card_id":"A","source_clip_id":"c1","source_path":"/cards/A001/XDROOT/Clip",)"
            R"("source_filename":"C000101.MXF","source_checksum":null,"source_timecode":null,)"
            R"("output_path":"/proxies/older.mp4","output_filename":"older.mp4","job_id":"job-1",)"
            R"("created_at":"2024-05-01T10:00:00Z"}])");

  // An unknown job is refused by the database itself. The count after it shows that the refused
  // row was not stored beside the first two.
  auto bad = insert(relink("orphan", "2024-05-01T10:00:07Z", "no-such-job"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Database error: FOREIGN KEY constraint failed");
  EXPECT_EQ(app.ok("get_relink_info", args).size(), 2u);

  // Clearing the job keeps the link and forgets which job made it.
  ASSERT_TRUE(db->execute("DELETE FROM jobs WHERE id = 'job-1'"));
  // "older" stays at index 1 once its job is gone, because deleting the job changes only the
  // link's job_id and not its time.
  auto after = app.ok("get_relink_info", args);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["id"], "older");
  EXPECT_EQ(after[1]["job_id"], nullptr);

  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(app.err("get_relink_info", {{"cardId", 1}, {"clipId", "c1"}}).rfind("invalid args `cardId`", 0), 0u);
}

TEST(RelinkSidecar, FullRecordMatchesTheGoldenFile) {
  test::TempDir data, dir;
  CatalogueApp app(data.path());
  // No file is created at this path. The command needs only the folder of the proxy, not the proxy
  // itself.
  const fs::path out = dir.path() / "A001C003_proxy.mp4";
  EXPECT_EQ(app.ok("write_relink_sidecar_cmd", {{"outputPath", out.string()}, {"info", full_info()}}), nullptr);
  const fs::path sidecar = dir.path() / "A001C003_proxy.mp4.relink.json";
  EXPECT_EQ(read_file(sidecar), read_file(test::source_dir() / "tests/metadata/golden/full.relink.json"));

  // The array forms of the three records are the same record; absent optionals are null.
  json arrays = json::array({1, json::array({"/m/A.mxf", "A.mxf", nullptr, nullptr, nullptr, nullptr, nullptr, 25}),
                             json::array({"A.mov", "prores_ks proxy", "2024-05-01T10:00:00Z"})});
  // The array forms are read by position, so the eighth source element is the frame rate and the
  // proxy triple is filename, profile, created_at. The integer 25 comes back as 25.0 because the
  // rate is held as a floating point number.
  EXPECT_EQ(app.ok("write_relink_sidecar_cmd", {{"outputPath", (dir.path() / "A.mov").string()}, {"info", arrays}}),
            nullptr);
  EXPECT_EQ(read_file(dir.path() / "A.mov.relink.json"),
            "{\n  \"version\": 1,\n  \"source\": {\n    \"path\": \"/m/A.mxf\",\n    \"filename\": \"A.mxf\",\n"
            "    \"checksum_xxh128\": null,\n    \"timecode_start\": null,\n    \"timecode_end\": null,\n"
            "    \"codec\": null,\n    \"resolution\": null,\n    \"frame_rate\": 25.0\n  },\n  \"proxy\": {\n"
            "    \"filename\": \"A.mov\",\n    \"profile\": \"prores_ks proxy\",\n"
            "    \"created_at\": \"2024-05-01T10:00:00Z\"\n  }\n}");

  // Each changed record starts from a fresh full_info(), so one row's damage can't reach the next.
  // A fraction such as 1.5 is a wrong type for the version, while -1 is an integer outside the
  // range, hence the two wordings.
  struct Bad {
    json info;
    std::string detail;
  } bad[] = {
      {[] { auto i = full_info(); i.erase("proxy"); return i; }(), "missing field `proxy`"},
      {[] { auto i = full_info(); i["version"] = 1.5; return i; }(), "invalid type: floating point `1.5`, expected u32"},
      {[] { auto i = full_info(); i["version"] = -1; return i; }(), "invalid value: integer `-1`, expected u32"},
      {[] { auto i = full_info(); i["source"]["resolution"] = {1920}; return i; }(),
       "invalid length 1, expected a tuple of size 2"},
      {json::array({1, json::array({"p", "f"}), json::array({"a", "b", "c"})}),
       "invalid length 2, expected struct RelinkSource with 8 elements"},
      {"x", "invalid type: string \"x\", expected struct RelinkInfo"},
  };
  for (const auto& b : bad)
    EXPECT_EQ(app.err("write_relink_sidecar_cmd", {{"outputPath", out.string()}, {"info", b.info}}),
              "invalid args `info` for command `write_relink_sidecar_cmd`: " + b.detail);
}

TEST(RelinkSidecar, NamesPlacesAndRefusals) {
  test::TempDir data, dir;
  CatalogueApp app(data.path());
  // Returns the whole reply, so the same helper serves writes that succeed and writes that are
  // refused.
  auto write = [&](const std::string& output) {
    return app.call("write_relink_sidecar_cmd", {{"outputPath", output}, {"info", full_info()}});
  };
  // Two outputs that differ only in their extension keep two sidecars.
  ASSERT_TRUE(write((dir.path() / "A.mov").string()).contains("ok"));
  ASSERT_TRUE(write((dir.path() / "A.mxf").string()).contains("ok"));
  EXPECT_TRUE(fs::exists(dir.path() / "A.mov.relink.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "A.mxf.relink.json"));
  // The suffix is appended to the full file name. Replacing the extension instead would send both
  // outputs to this one path, and the second write would overwrite the first.
  EXPECT_FALSE(fs::exists(dir.path() / "A.relink.json"));
  ASSERT_TRUE(write((dir.path() / "noext").string()).contains("ok"));
  EXPECT_TRUE(fs::exists(dir.path() / "noext.relink.json"));

  // The first three outputs have no usable file name: "x/.." ends in "..", and "x" doesn't even
  // exist. The others fail on their folder, and the message then names the folder rather than the
  // output. "../x" is refused as traversal before anyone asks whether it exists.
  struct Case {
    std::string output;
    std::string err;
  } cases[] = {
      {"", "IO error: Invalid output path"},
      {"/", "IO error: Invalid output path"},
      {(dir.path() / "x" / "..").string(), "IO error: Invalid output path"},
      {"out.mov", "IO error: Failed to resolve path '': Invalid argument"},  // the empty folder
      {"../x/out.mov", "IO error: Path traversal not allowed: ../x"},
      {(dir.path() / "missing" / "out.mov").string(),
       "IO error: Failed to resolve path '" + (dir.path() / "missing").string() + "': No such file or directory"},
  };
  // A reply without "err" reads as an empty string, so an unexpected success also fails the
  // comparison.
  for (const auto& c : cases) EXPECT_EQ(write(c.output).value("err", ""), c.err) << c.output;

  // A read-only sidecar is refused, not replaced, and no temporary file stays behind.
  const fs::path locked = dir.path() / "A.mov.relink.json";
  const std::string before = read_file(locked);
  // Only the file becomes read-only while its folder stays writable. A rename over the file would
  // still be allowed by the system, so the refusal has to come from looking at the file's own
  // permissions.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(write((dir.path() / "A.mov").string()).value("err", ""), "IO error: Permission denied");
  EXPECT_EQ(read_file(locked), before);
  // Three entries are the sidecars of A.mov, A.mxf and noext, as the outputs were never created. A
  // leftover temporary file would make it four.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);

  // The writer alone: the sidecar path rule, and a write into a missing folder.
  EXPECT_EQ(metadata::relink_sidecar_path("out.mov").value(), fs::path("./out.mov.relink.json"));
  EXPECT_EQ(metadata::relink_sidecar_path("/p/a.b.c").value(), fs::path("/p/a.b.c.relink.json"));
  EXPECT_EQ(metadata::relink_sidecar_path("/p/").error().message(), "IO error: Invalid output path");
  // Called directly, the writer reports the plain system error, without the "Failed to resolve
  // path" text that the command gives for a missing folder.
  auto missing = metadata::write_relink_sidecar(dir.path() / "nope" / "x.mov", metadata::RelinkInfo{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "IO error: No such file or directory");
}

}  // namespace
}  // namespace holvex::catalogue_test
