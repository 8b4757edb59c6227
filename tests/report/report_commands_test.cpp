// The session list and detail, branding, generation and the report and template commands
// through the bridge, over an App with a database, the report engine and, where the test
// says, a portal service. Sessions are rows written here; tests/report/offload_report_test.cpp
// reads a real offload's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <algorithm>
#include <functional>
#include <cstdio>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "db/database.hpp"
#include "player/player_support.hpp"
#include "portal_sync/outbox.hpp"
#include "platform/process.hpp"
#include "report/engine.hpp"
#include "report/generate.hpp"
#include "report/queries.hpp"
#include "report/templates_store.hpp"
#include "support/cut_fs.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"

namespace holvex::report {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Fixture for the report commands: a real database file and a report engine share one temporary
// folder and are handed to the app's services, so commands called through the bridge and tests
// that reach past it work on the same objects. The row helpers write straight into the tables with
// no command in between, and ok, err and listed run commands and unpack the JSON text that comes
// back.
class ReportCommandsTest : public test::CommandFixture {
protected:
  // The engine reads its data from the same folder that holds the database, which is why tests
  // look for report_branding.json and the reports folder under tmp.path(). The shared pointers
  // stay in the fixture after the services have them, so a test can go round the bridge with
  // db->with or engine->with.
  ReportCommandsTest() {
    db = db::Database::open(tmp.path() / "holvex.db").value();
    app.services().manage(db);
    auto data = load_report_engine(tmp.path());
    EXPECT_TRUE(data) << data.error().message();
    engine = std::make_shared<ReportEngine>(std::move(*data));
    app.services().manage(engine);
  }

  // The card's id is "card-" plus its name: session("s1", "A001", ...) stores card_id "card-A001",
  // and a QC row must carry that same text to belong to the session. A null org is stored as SQL
  // NULL, while op and notes left out are stored as empty strings.
  void session(const std::string& id, const std::string& card, const std::string& started, const std::string& status,
               const std::string& op = "", const std::string& notes = "", const char* org = nullptr) {
    ASSERT_TRUE(db->execute("INSERT INTO ingest_sessions (id, card_id, card_name, card_format, operator_name, "
                            "started_at, status, source_path, notes, org_id) VALUES (?1, ?2, ?3, 'Sony XDCAM', ?4, "
                            "?5, ?6, '/media/card', ?7, ?8)",
                            {id, "card-" + card, card, op, started, status, notes, org ? db::Param(org) : nullptr}));
  }
  // The row's own id is the session's id and the clip's id run together, so clip("s1", "c1", ...)
  // is row "s1c1". Checksum rows point at that joined id, QC rows at the bare "c1". The status
  // stays 'verified' even when an error is given; it is error_message that makes the clip a failed
  // one.
  void clip(const std::string& session_id, const std::string& id, const std::string& name, std::int64_t size,
            const char* error = nullptr) {
    ASSERT_TRUE(db->execute("INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path, file_size_bytes, "
                            "status, error_message, verified_at) VALUES (?1, ?2, ?3, ?4, '/m/x', ?5, 'verified', ?6, "
                            "'2024-05-01T10:00:00+00:00')",
                            {session_id + id, session_id, id, name, size, error ? db::Param(error) : nullptr}));
  }
  // The values go in by position, so this insert follows the column order of qc_results and must
  // change with it. The completion time is part of the row's id, which lets one clip have several
  // results, and it fills both of the last two columns.
  void qc_row(const std::string& card_id, const std::string& clip_id, const std::string& status,
              const std::string& completed) {
    ASSERT_TRUE(db->execute("INSERT INTO qc_results VALUES (?1, ?2, ?3, 'quick', ?4, '[]', ?5, ?5)",
                            {card_id + clip_id + completed, clip_id, card_id, status, completed}));
  }

  // Parsed as ordered JSON, so tests can compare key order and whole dumps. A refused command is
  // recorded as a failure and gives back null, and the test goes on from there.
  ojson ok(const std::string& name, json args = json::object()) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_TRUE(good) << name << ": " << text;
    return good ? ojson::parse(text) : ojson();
  }
  // A refused command also answers in JSON, as one quoted string; parsing it takes off the quotes
  // and escapes, so that tests compare the plain message.
  std::string err(const std::string& name, json args = json::object()) {
    auto [good, text] = call(name, std::move(args));
    EXPECT_FALSE(good) << name << ": " << text;
    return json::parse(text).get<std::string>();
  }
  // The ids keep the order of the command's answer, so comparing them checks the sorting as well
  // as the filter.
  std::vector<std::string> listed(const json& filter) {
    std::vector<std::string> out;
    for (const auto& s : ok("list_ingest_sessions", {{"filter", filter}})) out.push_back(s["id"]);
    return out;
  }
  // Counted before and after a refused generation, this shows that no row was left for a report
  // that was never made.
  std::int64_t report_rows() { return db->query_one("SELECT COUNT(*) FROM reports")->i64(0).value(); }

  std::shared_ptr<db::Database> db;
  std::shared_ptr<ReportEngine> engine;
};

// Checks the SQL text and its parameters without a database. Placeholders are numbered by the
// conditions that are present, not by fixed slots: a lone date_to is ?1, but with all four filters
// set it is ?3 and the search takes ?4 to ?6.
TEST(SessionQueryTest, OneStatementPerFilter) {
  const std::string base =
      "SELECT id, card_id, card_name, card_format, camera_model, camera_serial, operator_name, started_at, "
      "completed_at, status, source_path, dest_path, total_bytes, total_clips, error_count, warning_count, notes, "
      "cloud_synced, cloud_id, org_id FROM ingest_sessions";
  // A missing filter and a filter with no field set must both give the statement without a WHERE.
  // The search text is bound three times, once for each column, already wrapped in percent signs.
  struct Case {
    std::optional<SessionFilter> filter;
    std::string where;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", {}},
      {SessionFilter{}, "", {}},
      {SessionFilter{"completed", {}, {}, {}}, " WHERE status = ?1", {"completed"}},
      {SessionFilter{{}, "2024-05-01", {}, {}}, " WHERE started_at >= ?1", {"2024-05-01"}},
      {SessionFilter{{}, {}, "2024-05-01", {}}, " WHERE started_at <= ?1", {"2024-05-01"}},
      {SessionFilter{{}, {}, {}, "A0"}, " WHERE (card_name LIKE ?1 OR operator_name LIKE ?2 OR notes LIKE ?3)",
       {"%A0%", "%A0%", "%A0%"}},
      {SessionFilter{"failed", "a", "b", "x"},
       " WHERE status = ?1 AND started_at >= ?2 AND started_at <= ?3 AND (card_name LIKE ?4 OR operator_name LIKE ?5 "
       "OR notes LIKE ?6)",
       {"failed", "a", "b", "%x%", "%x%", "%x%"}},
  };
  // The whole statement is compared, so a change to the column list, the order of the conditions
  // or the sorting shows up here.
  for (const auto& c : cases) {
    const auto q = session_list_query(c.filter);
    EXPECT_EQ(q.sql, base + c.where + " ORDER BY started_at DESC");
    EXPECT_EQ(q.params, c.params);
  }
}

// Units step by 1024 and bytes have no decimals. The unit is settled before rounding: 1048575 is
// one byte short of a megabyte, is 1023.999 in KB, and so reads "1024.00 KB" and not "1.00 MB".
TEST(SessionSummaryTest, SizesReadAsTheirUnit) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KB"}, {1536, "1.50 KB"}, {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"}, {1073741824, "1.00 GB"}, {1099511627776, "1.00 TB"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(human_size(n), text) << n;
}

// Three sessions on three days, with "A001" in a card name and "a001" in another session's
// operator, so that each filter picks out a different set.
TEST_F(ReportCommandsTest, SessionsAreFilteredAndSearched) {
  session("s1", "A001", "2024-04-30T23:00:00+00:00", "completed", "Ann");
  session("s2", "AB01", "2024-05-01T10:00:00+00:00", "failed", "", "B-cam 100% done");
  session("s3", "C003", "2024-05-02T09:00:00+00:00", "cancelled", "a001 fan");
  // A null filter lists everything, newest start first. The cases below keep that order too.
  EXPECT_EQ(listed(nullptr), (std::vector<std::string>{"s3", "s2", "s1"}));
  const std::vector<std::pair<json, std::vector<std::string>>> cases = {
      {json::object(), {"s3", "s2", "s1"}},
      {json::array({nullptr, nullptr, nullptr, nullptr}), {"s3", "s2", "s1"}},
      {{{"status", "completed"}}, {"s1"}},
      {{{"status", "Completed"}}, {}},
      {{{"status", ""}}, {}},
      {{{"search_query", "a001"}}, {"s3", "s1"}},  // card A001, operator "a001 fan"
      {{{"search_query", "A_01"}}, {"s3", "s2", "s1"}},  // A001, AB01 and "a001 fan"
      {{{"search_query", "100%"}}, {"s2"}},
      {{{"date_from", "2024-05-01"}}, {"s3", "s2"}},
      {{{"date_to", "2024-05-01"}}, {"s1"}},
      // What the panel sends for "to 1 May": the whole day.
      {{{"date_to", "2024-05-01T23:59:59.999999999+00:00"}}, {"s2", "s1"}},
      {{{"dateFrom", "2030-01-01"}}, {"s3", "s2", "s1"}},
  };
  // Dates are compared as text. "2024-05-01T10:00:00+00:00" sorts after its own prefix
  // "2024-05-01", so that bare day as date_to leaves out s2, while as date_from it lets it in.
  // Status must match exactly, with an empty one matching nothing, whereas the search ignores case
  // and its "_" stands for any one character. The unknown key "dateFrom" is passed over, so it
  // filters nothing.
  for (const auto& [filter, ids] : cases) EXPECT_EQ(listed(filter), ids) << filter.dump();
  // An empty query turns into a pattern that matches any text, so the search gives back all three
  // sessions.
  std::vector<std::string> found;
  for (const auto& s : ok("search_sessions", {{"query", ""}})) found.push_back(s["id"]);
  EXPECT_EQ(found.size(), 3u);

  // A filter may also come as an array of its four fields in order, which is why the four nulls
  // above are accepted. Too few and too many elements are told apart by their messages, and the
  // prefix names both the argument and the command.
  const std::string prefix = "invalid args `filter` for command `list_ingest_sessions`: ";
  EXPECT_EQ(err("list_ingest_sessions", {{"filter", 5}}), prefix + "invalid type: integer `5`, expected struct SessionFilter");
  EXPECT_EQ(err("list_ingest_sessions", {{"filter", json::array({nullptr, nullptr, nullptr})}}),
            prefix + "invalid length 3, expected struct SessionFilter with 4 elements");
  EXPECT_EQ(err("list_ingest_sessions", {{"filter", json::array({nullptr, nullptr, nullptr, nullptr, nullptr})}}),
            prefix + "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(err("list_ingest_sessions", {{"filter", {{"status", 3}}}}),
            prefix + "invalid type: integer `3`, expected a string");
}

// Follows one session from its rows to the loaded report data and to the command's answer, adding
// clips along the way to see the totals and the verdict change.
TEST_F(ReportCommandsTest, TheDetailReadsClipsQcRowsAndTotals) {
  EXPECT_EQ(err("get_ingest_session", {{"sessionId", "nope"}}), "Report error: Session not found: Query returned no rows");
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed");
  clip("s1", "c2", "b_clip", 1000);
  clip("s1", "c1", "B_clip", 24);
  qc_row("card-A001", "c1", "pass", "2024-05-01T11:00:00+00:00");
  qc_row("card-A001", "c1", "warn", "2024-05-01T12:00:00+00:00");  // the latest counts
  // The loader needs a connection, and db->with lends it one for the length of the call. The error
  // is read only when the load failed.
  auto data = db->with([](db::Connection& c) { return load_session_report_data(c, "s1"); });
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->clips.size(), 2u);
  EXPECT_EQ(data->clips[0].clip.clip_name, "B_clip");  // byte order: upper case first
  EXPECT_EQ(data->clips[0].qc_result->overall_status, "warn");
  EXPECT_FALSE(data->clips[1].qc_result);
  // The two clips are 1000 and 24 bytes, 1024 together, which is just enough for the next unit.
  EXPECT_EQ(data->summary.total_size_human, "1.00 KB");
  // The clip's earlier "pass" is not counted beside its later "warn", and the one warning is
  // enough to make the whole session "warn".
  EXPECT_EQ(data->summary.qc_warn, 1u);
  EXPECT_EQ(data->summary.overall_status, "warn");
  EXPECT_TRUE(data->generated_at.ends_with("+00:00"));

  // The command's own answer is checked next, for the order of its keys as well. Only the latest
  // QC result is in it, and its results_json stays the stored text, not parsed into an array.
  const ojson d = ok("get_ingest_session", {{"sessionId", "s1"}});
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session", "clips", "checksums", "qc_results", "reports"}));
  EXPECT_EQ(d["qc_results"].size(), 1u);
  EXPECT_EQ(d["qc_results"][0]["results_json"], "[]");

  // One clip's error_message outranks the QC warning, although the session's own status is still
  // "completed".
  clip("s1", "c3", "c_clip", 0, "read error");  // an error fails the session
  data = db->with([](db::Connection& c) { return load_session_report_data(c, "s1"); });
  EXPECT_EQ(data->summary.overall_status, "fail");

  // A file that is no clip's (a sidecar, the card's own index) is a file, not a clip.
  clip("s1", "C0001M01.XML", "C0001M01.XML", 10);
  clip("s1", "MEDIAPRO.XML", "MEDIAPRO.XML", 10);
  data = db->with([](db::Connection& c) { return load_session_report_data(c, "s1"); });
  // The three clips written before are still the only clips; the two XML rows raise the file count
  // alone, to five.
  EXPECT_EQ(data->summary.total_clips, 3u);
  EXPECT_EQ(data->summary.total_files, 5u);
}

// Setting the branding replaces all of it, and a refused logo changes nothing. The order of the
// cases matters, because the checks after the loop expect what the last accepted one stored.
TEST_F(ReportCommandsTest, BrandingIsStoredWholeAndLogosAreBounded) {
  // Reading the branding before any was set answers with nulls and must not create the file.
  EXPECT_EQ(ok("get_report_branding").dump(), R"({"company_name":null,"logo_data_url":null})");
  EXPECT_FALSE(fs::exists(tmp.path() / "report_branding.json"));
  write_file(tmp.path() / "logo.JPG", "jpg");
  write_file(tmp.path() / "logo.svg", "<svg/>");
  // The limit is 2 * 1024 * 1024 = 2097152 bytes and is itself allowed; the next file is one byte
  // over it.
  write_file(tmp.path() / "max.png", std::string(2097152, 'x'));
  write_file(tmp.path() / "big.png", std::string(2097153, 'x'));
  struct Case {
    json name;
    fs::path logo;
    std::string expect;  // the answer's logo prefix, or the error
  };
  // The image type comes from the extension, in either case of letters: the content of logo.JPG is
  // just the text "jpg", whose three bytes encode to "anBn". The picture itself is not looked
  // into, so any bytes will do here.
  const std::vector<Case> cases = {
      {"Acme Post", tmp.path() / "logo.JPG", "data:image/jpeg;base64,anBn"},
      {"  ", tmp.path() / "logo.svg", "data:image/svg+xml;base64,"},
      {nullptr, tmp.path() / "max.png", "data:image/png;base64,"},
      {"Acme", tmp.path() / "big.png", "Report error: Logo image is too large (max 2MB)."},
      {"Acme", tmp.path() / "none.png", "Report error: Failed to read logo: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Called directly and not through ok or err, since a case may go either way.
    auto [good, text] = call("set_report_branding", {{"companyName", c.name}, {"logoPath", c.logo.string()}});
    if (c.expect.starts_with("data:")) {
      ASSERT_TRUE(good) << text;
      EXPECT_TRUE(json::parse(text)["logo_data_url"].get<std::string>().starts_with(c.expect)) << text;
    } else {
      EXPECT_EQ(json::parse(text), c.expect);
    }
  }
  // The refused ones left the last good branding; no temporary file stays behind.
  const ojson stored = ok("get_report_branding");
  // These are the values of the third case, the last one accepted: its null name took the place of
  // the names before it.
  EXPECT_EQ(stored["company_name"], nullptr);
  // The prefix "data:image/png;base64," is 22 characters. Base64 makes four characters of every
  // three bytes begun: 2097152 bytes are 699051 groups, or 2796204 characters.
  EXPECT_EQ(stored["logo_data_url"].get<std::string>().size(), 22u + 2796204u);
  // With no logoPath the stored logo goes back to null; what a call leaves out is not kept from
  // before.
  ok("set_report_branding", {{"companyName", "Acme Post"}});
  EXPECT_EQ(read_file(tmp.path() / "report_branding.json"),
            "{\n  \"company_name\": \"Acme Post\",\n  \"logo_data_url\": null\n}");
  // Only the file names are searched, as the temporary folder's own path may well contain "tmp".
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().find("tmp"), std::string::npos) << e.path();
  // Unreadable files are the empty branding.
  for (const char* text : {"[]", "{} x", "not json", R"({"company_name": 5})"}) {
    write_file(tmp.path() / "report_branding.json", text);
    EXPECT_EQ(ok("get_report_branding").dump(), R"({"company_name":null,"logo_data_url":null})") << text;
  }
}

// Goes through the life of a report: generated twice for one session, listed, deleted, read back
// and exported, with the first report's file checked after the second is gone.
TEST_F(ReportCommandsTest, GeneratedReportsKeepTheirOwnFiles) {
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed", "Ann", "Notes <b>&</b>");
  clip("s1", "c1", "A001C001", 1023);
  const ojson first = ok("generate_report", {{"sessionId", "s1"}, {"format", "html"}});
  const ojson second = ok("generate_report", {{"sessionId", "s1"}, {"format", "PDF"}});  // not "pdf": HTML only
  EXPECT_EQ(second["format"], "PDF");
  const std::string p1 = first["file_path"], p2 = second["file_path"];
  // The file is named by the report's id under the session's folder, which is why a second report
  // of the same session cannot land on the first.
  EXPECT_EQ(fs::path(p1), tmp.path() / "reports" / "s1" / (first["id"].get<std::string>() + ".html"));
  EXPECT_NE(p1, p2);
  EXPECT_TRUE(std::regex_match(first["generated_at"].get<std::string>(), std::regex(R"(.*\+00:00)")));
  const std::string html = read_file(p1);
  // The size in the row must be that of the finished file on disk.
  EXPECT_EQ(first["file_size_bytes"], static_cast<std::int64_t>(html.size()));
  // The page counts sizes in thousands, unlike human_size: 1023 bytes read "1.0 KB" here but "1023
  // B" there. The session's notes must come out escaped, so that markup typed into them shows as
  // text.
  for (const char* part : {"<title>Ingest Report — A001</title>", "Session Summary", "Clip Details", "1.0 KB",
                           "Notes &lt;b&gt;&amp;&lt;/b&gt;", "Generated by Holvex v0.2.1 on "})
    EXPECT_NE(html.find(part), std::string::npos) << part;
  // This session has no QC rows, no branding, no checksums and no clip durations, and each of
  // those must be absent from the page, not shown empty or as zero.
  for (const char* absent : {"QC Warn", "class=\"brand-bar\"", "Checksum Verification", ">0:00:00<"})
    EXPECT_EQ(html.find(absent), std::string::npos) << absent;

  // Newest first; the one deleted takes only its own file with it.
  const ojson all = ok("list_reports", {{"filter", {{"status", "x"}}}});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], second["id"]);
  ok("delete_report", {{"reportId", second["id"]}});
  EXPECT_FALSE(fs::exists(p2));
  EXPECT_EQ(ok("get_report_html", {{"reportId", first["id"]}}), html);
  // Deleting a report that does not exist succeeds with null, while reading one is an error.
  EXPECT_EQ(ok("delete_report", {{"reportId", "nope"}}), nullptr);
  EXPECT_EQ(err("get_report", {{"reportId", "nope"}}), "Report error: Report not found: Query returned no rows");
  EXPECT_EQ(ok("get_report", {{"reportId", first["id"]}}), first);
  EXPECT_EQ(err("list_reports", {{"filter", "x"}}).find("invalid args `filter`"), 0u);

  // Export: the destination folder is checked before the report is looked up.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {(tmp.path() / "a" / ".." / "x.html").string(),
       "IO error: Path traversal not allowed: " + (tmp.path() / "a" / "..").string()},
      {(tmp.path() / "none" / "x.html").string(),
       "IO error: Failed to resolve path '" + (tmp.path() / "none").string() + "': No such file or directory"},
  };
  for (const auto& [dest, message] : refused) EXPECT_EQ(err("export_report", {{"reportId", "nope"}, {"destPath", dest}}), message);
  // A file already at the chosen destination is replaced by the export, unlike the copies of an
  // offload, which step aside for it.
  const fs::path out = tmp.path() / "holvex-s1.html";
  write_file(out, "old");
  ok("export_report", {{"reportId", first["id"]}, {"destPath", out.string()}});
  EXPECT_EQ(read_file(out), html);
  // Two were generated and one deleted; an export adds no row.
  EXPECT_EQ(report_rows(), 1);
}

// The test kit's window of no progress, set before the bridge of the fixture reads it.
struct StalledFileWindow {
  test::EnvGuard window{"HOLVEX_TEST_STALLED_FILE_MS", "1000"};
};
// The order of the bases matters: C++ builds them from left to right, so the variable is set
// before the command fixture is built. With the two swapped, the fixture would start with the
// usual window.
class ReportExportStallTest : private StalledFileWindow, public ReportCommandsTest {};

// An export to a share whose writes stall: its caller is told at the window, and the report
// that was at that name stays whole, during the stall and after it ends (the late copy is
// dropped, not renamed over it); no part file is left.
TEST_F(ReportExportStallTest, AStalledExportLeavesTheFileThereWhole) {
  // The share is a mounted file system of the test's own. Where it cannot be mounted the test is
  // skipped with the reason, not failed.
  test::CutFs share(tmp.path() / "share");
  if (!share.mounted()) GTEST_SKIP() << share.why();
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed", "Ann");
  const ojson report = ok("generate_report", {{"sessionId", "s1"}, {"format", "html"}});
  const fs::path dest = share.mount() / "day.html";
  // The old file is written before the stall begins, because afterwards this write would hang as
  // well.
  write_file(dest, "yesterday's report");
  share.stall_writes(true);
  // The call returns with the error while the copy itself is still stuck in its write.
  EXPECT_EQ(err("export_report", {{"reportId", report["id"]}, {"destPath", dest.string()}}),
            "IO error: " + dest.string() +
                " stopped answering: nothing was read or written for 1 s; its disk or network share may have "
                "stopped responding");
  // Its size first: a read of a file whose write is stuck would wait with it.
  const std::string before = "yesterday's report";
  ASSERT_EQ(fs::file_size(dest), before.size());
  EXPECT_EQ(read_file(dest), before);
  // Lets the stuck copy go on, so that what it does after its caller has left can be seen.
  share.stall_writes(false);
  // The late copy must have ended before the file is read again; without this wait the checks
  // below could pass only because it had not come that far.
  ASSERT_TRUE(runtime->blocking_idle_within(std::chrono::seconds(30)));
  EXPECT_EQ(read_file(dest), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(share.mount())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"day.html"});
}

// The copy in a destination's "_Holvex" folder is named by the local second and the card:
// another report of that name (an earlier offload of a card of the same name, in that
// second) is never replaced.
TEST_F(ReportCommandsTest, AnOffloadReportNeverReplacesAnotherOfTheSameName) {
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed");
  const fs::path root = tmp.path() / "RAID";
  // Rebuilds the name that the report would get for a given second, such as
  // "20240501_100000_A001_report.html", in local time like the code under test.
  auto name_at = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm)) + "_A001_report.html";
  };
  // The names of this second and the next ones are already taken by other reports.
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> earlier;
  // Takes 61 names, from this second to a minute ahead, so that whichever second the writes below
  // fall in, their first choice of name is already in use.
  for (std::time_t t = now; t <= now + 60; ++t) {
    earlier.push_back(root / "_Holvex" / name_at(t));
    write_file(earlier.back(), "earlier report");
  }
  // The second call also has the first call's copy to avoid, whether or not both fall in the same
  // second.
  const auto first = write_offload_reports(*engine, *db, "s1", "A001", {root});
  const auto second = write_offload_reports(*engine, *db, "s1", "A001", {root});
  ASSERT_EQ(first.written.size(), 1u);
  ASSERT_EQ(second.written.size(), 1u);
  EXPECT_TRUE(first.problems.empty() && second.problems.empty());
  EXPECT_NE(first.written[0], second.written[0]);
  for (const auto& written : {first.written[0], second.written[0]}) {
    EXPECT_TRUE(written.ends_with("_report.html")) << written;
    EXPECT_NE(read_file(written).find("Ingest Report"), std::string::npos) << written;
  }
  // Every planted file is read again, as a replaced one would otherwise go unnoticed: the new
  // copies have names of their own.
  for (const auto& p : earlier) EXPECT_EQ(read_file(p), "earlier report") << p;
}

// The report is rendered straight into its file from the session's clips a page at a time:
// the page is the one the whole session, read at once, renders (clip rows across pages, copy
// errors, QC findings and checksum rows in their order).
TEST_F(ReportCommandsTest, AStreamedReportIsThePageTheWholeSessionRenders) {
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed");
  // Numbers are taken from i with different steps, so that errors, checksums and QC rows fall on
  // different clips. 7 and 650 share no factor, so the first 650 clips have 650 different names
  // and the last 50 repeat the first 50: c000 and c650 are both A001C000, and only the order of
  // their rows can part them.
  for (int i = 0; i < 700; ++i) {
    const std::string id = fmt::format("c{:03}", i);
    // Names out of row order, some repeated: the order is the clip name's, then the row's.
    clip("s1", id, fmt::format("A001C{:03}", (i * 7) % 650), 1000 + i, i % 97 == 0 ? "read error" : nullptr);
    // A clip gets two, one or no checksum rows: c001 has both, c003 only xxh128, c005 none. A
    // reader that pairs rows with clips by counting would slip here.
    for (const char* algo : {"xxh128", "md5"}) {
      if (i % 3 == 0 && std::string(algo) == "md5") continue;
      if (i % 5 == 0) continue;  // a clip without checksums
      // The row refers to the joined id that clip() wrote. Source and destination hash are the
      // same bound value, even for c211, c422 and c633, whose mismatch flag is set, so the flag
      // alone marks them.
      ASSERT_TRUE(db->execute("INSERT INTO clip_checksums (id, ingest_clip_id, algorithm, source_hash, dest_hash, "
                              "verified, mismatch) VALUES (?1, ?2, ?3, ?4, ?4, 1, ?5)",
                              {id + algo, "s1" + id, algo, fmt::format("{:032x}", i), i % 211 == 0 ? 1 : 0}));
    }
    // The second check in the stored text has no name and no message, so both ways of rendering
    // also meet a check with fields left out.
    if (i % 50 == 0) {
      ASSERT_TRUE(db->execute("INSERT INTO qc_results VALUES (?1, ?2, 'card-A001', 'quick', 'warn', ?3, "
                              "'2024-05-01T12:00:00+00:00', '2024-05-01T12:00:00+00:00')",
                              {"qc" + id, id,
                               R"([{"check_id":"audio","check_name":"Audio","severity":"warn","message":"silent"},)"
                               R"({"check_id":"fps","severity":"pass"}])"}));
    }
  }
  const std::string streamed = read_file(ok("generate_report", {{"sessionId", "s1"}, {"format", "html"}})["file_path"]);
  // The same session, now loaded whole into memory, is the reference for the streamed page.
  auto data = db->with([](db::Connection& c) { return load_session_report_data(c, "s1"); });
  ASSERT_TRUE(data);
  // The loader does not fill in the branding; it is set here by hand so that both pages are
  // rendered from the same values.
  auto whole = engine->with([&](ReportEngineData& e) {
    data->branding = load_report_branding(e);
    return render_report_html(e.templates, "default_report.html", *data);
  });
  ASSERT_TRUE(whole) << whole.error().message();
  // Both but the footer's time of generation.
  const std::regex footer("Generated by Holvex v[^<]* on [^<]*<");
  // The pages were made at different moments, so the footer up to its next tag is cut out of both;
  // all the rest must match byte for byte.
  EXPECT_EQ(std::regex_replace(streamed, footer, ""), std::regex_replace(*whole, footer, ""));
  // Two pages that both lacked the clips would be equal too. These three look for the last name in
  // order, a QC finding and a copy error, to show that the rows were really drawn.
  EXPECT_NE(streamed.find("A001C649"), std::string::npos);
  EXPECT_NE(streamed.find("silent"), std::string::npos);
  EXPECT_NE(streamed.find("read error"), std::string::npos);
  // The report is built under a temporary name, and nothing of that name may remain once it is
  // done.
  for (const auto& e : fs::directory_iterator(tmp.path() / "reports" / "s1"))
    EXPECT_FALSE(e.path().string().ends_with(".tmp-holvex")) << e.path();
}

// A report that cannot be written into a destination's "_Holvex" is told, one sentence per
// destination: a "_Holvex" that is a FIFO, a file or a link (never written through), or a
// folder standing at the report's temporary name. What stands at that name otherwise is
// taken away; nothing outside the destinations is written.
TEST_F(ReportCommandsTest, OffloadReportsNotWrittenAreToldAndNothingOutsideIsWritten) {
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed");
  clip("s1", "c1", "A001C001", 10);
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "victim.html", "not yours");
  // All the temporary names that the copy could use from now to a minute ahead. The name holds the
  // second of writing, which the test cannot know beforehand.
  auto temp_names = [](const fs::path& folder) {
    std::vector<fs::path> out;
    for (std::time_t t = std::time(nullptr), end = t + 60; t <= end; ++t) {
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[32];
      out.push_back(folder / (std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm)) +
                              "_A001_report.tmp-holvex"));
    }
    return out;
  };
  // One destination: plant receives the path of its "_Holvex" and decides what stands there. In
  // the expected text "{h}" stands for that path, which is known only once the folders are made.
  struct Root {
    std::string name;
    std::function<void(const fs::path& holvex)> plant;
    std::string problem;  // after "Report not written to <root>: "; empty: written
  };
  const std::vector<Root> roots = {
      {"plain", [](const fs::path&) {}, ""},
      {"fifo", [](const fs::path& h) { ASSERT_EQ(::mkfifo(h.c_str(), 0644), 0); }, "{h} is a FIFO, not a folder"},
      {"file", [](const fs::path& h) { write_file(h, "x"); }, "{h} is a regular file, not a folder"},
      {"link to a folder", [&](const fs::path& h) { fs::create_symlink(outside, h); },
       "{h} is a symbolic link, not a folder"},
      {"link to a file", [&](const fs::path& h) { fs::create_symlink(outside / "victim.html", h); },
       "{h} is a symbolic link, not a folder"},
      {"FIFO at the temporary name",
       [&](const fs::path& h) {
         // Here "_Holvex" is a proper folder and only the names inside it are taken. Opening a
         // FIFO for writing waits for a reader, so a copy that opened it would hang.
         fs::create_directories(h);
         for (const auto& t : temp_names(h)) ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0);
       },
       ""},
      {"link at the temporary name",
       [&](const fs::path& h) {
         // Following one of these links would overwrite victim.html outside the destination; the
         // link itself has to go.
         fs::create_directories(h);
         for (const auto& t : temp_names(h)) fs::create_symlink(outside / "victim.html", t);
       },
       ""},
      {"folder at the temporary name",
       [&](const fs::path& h) {
         // A folder in the way is not removed. The copy fails and is told, and the expected text
         // stops at the slash because the file name after it depends on the second.
         fs::create_directories(h);
         for (const auto& t : temp_names(h)) fs::create_directory(t);
       },
       "Cannot write {h}/"},
  };
  std::vector<fs::path> paths;
  for (const auto& r : roots) {
    paths.push_back(tmp.path() / "dest" / r.name);
    fs::create_directories(paths.back());
    r.plant(paths.back() / "_Holvex");
  }
  const auto copies = write_offload_reports(*engine, *db, "s1", "A001", paths);
  // Problems are listed in the order of the destinations but only for those that failed, so they
  // need an index of their own: the second destination's problem is the first in the list. Five
  // fail and three are written.
  std::size_t expected_written = 0, problem = 0;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(roots[i].name);
    const fs::path h = paths[i] / "_Holvex";
    if (roots[i].problem.empty()) {
      ++expected_written;
      continue;
    }
    // Stops the test before the list is read past its end.
    ASSERT_LT(problem, copies.problems.size());
    std::string want = "Report not written to " + paths[i].string() + ": " + roots[i].problem;
    want.replace(want.find("{h}"), 3, h.string());
    EXPECT_TRUE(copies.problems[problem].starts_with(want)) << copies.problems[problem] << "\n" << want;
    ++problem;
  }
  EXPECT_EQ(copies.problems.size(), problem);
  EXPECT_EQ(copies.written.size(), expected_written);
  // symlink_status does not follow a link, so a link left at the report's name would not count as
  // a regular file.
  for (const auto& w : copies.written) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(w))) << w;
    EXPECT_NE(read_file(w).find("Ingest Report"), std::string::npos) << w;
  }
  EXPECT_EQ(read_file(outside / "victim.html"), "not yours");
  // victim.html must still be the only entry, which also rules out a new file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "written outside";
  // What stood at the temporary name of the copy that was made is told as taken away.
  ASSERT_EQ(copies.replaced.size(), 2u);
  EXPECT_EQ(copies.replaced[0].kind, "a FIFO");
  // Index 5 is the destination with the FIFOs. Only one entry is told for it out of the many
  // planted: the one at the name actually used.
  EXPECT_EQ(copies.replaced[0].path.parent_path(), paths[5] / "_Holvex");
  EXPECT_EQ(copies.replaced[1].kind, "a symbolic link");

  // A report that cannot be rendered at all is told once.
  ASSERT_TRUE(db->execute("INSERT INTO report_templates (id, name, template_html, created_at, updated_at) VALUES "
                          "('default_report.html', 'Broken', '{{ no_such_value }}', '2024', '2024')"));
  const auto none = write_offload_reports(*engine, *db, "s1", "A001", {paths[0]});
  EXPECT_TRUE(none.written.empty());
  ASSERT_EQ(none.problems.size(), 1u);
  EXPECT_TRUE(none.problems[0].starts_with("No report was written: Report error: Template render failed: ")) << none.problems[0];
}

// The counterpart of the page without extras: the same parts must appear once there is a QC
// warning and a company name. After that it follows a user's template from its creation to its use
// and removal.
TEST_F(ReportCommandsTest, QcRowsBrandingAndStoredTemplatesShowInTheReport) {
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed");
  clip("s1", "c1", "A001C001", 10);
  qc_row("card-A001", "c1", "warn", "2024-05-01T12:00:00+00:00");
  ok("set_report_branding", {{"companyName", "Acme <Post>"}});
  std::string html = read_file(ok("generate_report", {{"sessionId", "s1"}, {"format", "html"}})["file_path"]);
  for (const char* part : {"QC Warn", "class=\"brand-bar\"", "<div class=\"brand-name\">Acme &lt;Post&gt;</div>",
                           "<span class=\"badge badge-warn\">warn</span>"})
    EXPECT_NE(html.find(part), std::string::npos) << part;

  // Templates: defaults, byte order, the update statement, and use in generation.
  const ojson untitled = ok("create_report_template", {{"template", nullptr}});
  EXPECT_EQ(untitled["name"], "Untitled");
  EXPECT_EQ(untitled["fields_json"], "[]");
  EXPECT_EQ(untitled["created_at"], untitled["updated_at"]);
  for (const char* name : {"beta", "Alpha", "alpha"}) ok("create_report_template", {{"template", {{"name", name}}}});
  std::vector<std::string> names;
  for (const auto& t : ok("list_report_templates")) names.push_back(t["name"]);
  // Sorted by bytes, so all capitals come before small letters: "Untitled" stands ahead of
  // "alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Untitled", "alpha", "beta"}));
  // Only the fields that were sent are set, and an empty css_overrides counts as sent. is_default
  // is not among the fields that can be updated and falls away, so the time and the id take ?3 and
  // ?4.
  EXPECT_EQ(report_template_update("x", {{"description", "d"}, {"css_overrides", ""}, {"is_default", true}}, "now").sql,
            "UPDATE report_templates SET description = ?1, css_overrides = ?2, updated_at = ?3 WHERE id = ?4");
  // An unknown id is noticed only when the row is read back after the update, hence the wording of
  // the message.
  EXPECT_EQ(err("update_report_template", {{"id", "nope"}, {"updates", json::object()}}),
            "Report error: Template not found after update: Query returned no rows");
  // The template extends the built-in base and fills only its content block. The title checked
  // below is therefore the base's own, and the company name is escaped in a user's template as
  // well.
  const ojson mine = ok("update_report_template",
                        {{"id", untitled["id"]},
                         {"updates", {{"name", "Mine"}, {"template_html", "{% extends \"base.html\" %}{% block content "
                                                                          "%}<p>{{ session.card_name }} for "
                                                                          "{{ branding.company_name }}</p>{% endblock %}"}}}});
  EXPECT_EQ(mine["created_at"], untitled["created_at"]);
  html = read_file(
      ok("generate_report", {{"sessionId", "s1"}, {"format", "html"}, {"templateId", mine["id"]}})["file_path"]);
  EXPECT_NE(html.find("<p>A001 for Acme &lt;Post&gt;</p>"), std::string::npos) << html;
  EXPECT_NE(html.find("<title>Ingest Report</title>"), std::string::npos);

  // Storing this template succeeds; it is refused when it is used. The position 1:4 is the first
  // line and the fourth column, where the name begins after "{{ ".
  ok("update_report_template", {{"id", mine["id"]}, {"updates", {{"template_html", "{{ get_env(name=\"HOME\") }}"}}}});
  const std::int64_t rows = report_rows();
  EXPECT_EQ(err("generate_report", {{"sessionId", "s1"}, {"format", "html"}, {"templateId", mine["id"]}}),
            "Report error: Invalid custom template: custom_report.html:1:4: 'get_env(…)': templates cannot call "
            "functions");
  EXPECT_TRUE(err("generate_report", {{"sessionId", "s1"}, {"format", "html"}, {"templateId", "nope"}})
                  .starts_with("Report error: Template render failed: "));
  // Neither refusal, the function call nor the unknown id, may leave a report row.
  EXPECT_EQ(report_rows(), rows);
  EXPECT_EQ(ok("delete_report_template", {{"id", mine["id"]}}), nullptr);
  // Four templates were made and one deleted.
  EXPECT_EQ(ok("list_report_templates").size(), 3u);
}

// Uses the installed wkhtmltopdf and the Poppler tools to make and inspect a real PDF. The two
// sessions differ in having an organisation, which decides whether the portal is told.
TEST_F(ReportCommandsTest, PdfReportsNeedWkhtmltopdfAndAnnounceThemselves) {
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed", "Ann", "", "org-1");
  session("s2", "B001", "2024-05-01T10:00:00+00:00", "completed");
  clip("s1", "c1", "A001C001", 10);
  auto portal = std::make_shared<portal_sync::PortalSyncEngine>(db, portal_sync::PortalSyncConfig{});
  // Handed over before the first report, because the event is queued while a report is generated.
  app.services().manage(portal);

  const ojson pdf = ok("generate_report", {{"sessionId", "s1"}, {"format", "pdf"}});
  const std::string path = pdf["file_path"];
  ASSERT_TRUE(path.ends_with(".pdf")) << path;
  auto info = platform::run_process("pdfinfo", {path});
  ASSERT_TRUE(info && info->exit_code == 0);
  EXPECT_NE(info->stdout_text.find("(A4)"), std::string::npos) << info->stdout_text;
  // Draws the first page at a low resolution; pdftoppm adds the page number to the name it is
  // given, hence "page-1.png". A file over 1000 bytes shows that an image was really written.
  auto page = platform::run_process("pdftoppm", {"-png", "-r", "30", "-f", "1", "-l", "1", path, (tmp.path() / "page").string()});
  ASSERT_TRUE(page && page->exit_code == 0);
  EXPECT_GT(fs::file_size(tmp.path() / "page-1.png"), 1000u);
  // Its HTML is the companion beside it.
  EXPECT_NE(ok("get_report_html", {{"reportId", pdf["id"]}}).get<std::string>().find("Ingest Report"), std::string::npos);
  const fs::path exported = tmp.path() / "out.pdf";
  ok("export_report", {{"reportId", pdf["id"]}, {"destPath", exported.string()}});
  // The export of a PDF report is the PDF itself, not the HTML beside it.
  EXPECT_EQ(read_file(exported).substr(0, 5), "%PDF-");
  // Deleting a PDF report must take both of its files, or the HTML would stay behind with no row
  // to find it by.
  ok("delete_report", {{"reportId", pdf["id"]}});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(report_html_path(path)));

  // One event for the session of an organisation, none for the other.
  ok("generate_report", {{"sessionId", "s2"}, {"format", "html"}});
  auto events = db->query("SELECT event_type, payload_json FROM portal_sync_outbox WHERE event_type = 'report.generated'");
  ASSERT_TRUE(events);
  // Both sessions had a report made, in different formats; the one event carries the id of the
  // first, whose session has an organisation.
  ASSERT_EQ(events->size(), 1u);
  const json payload = json::parse((*events)[0].text(1).value());
  EXPECT_EQ(payload["report_id"], pdf["id"]);
  EXPECT_EQ(payload["card_name"], "A001");
  EXPECT_EQ(payload["format"], "pdf");

  test::TempDir empty;
  // PATH is pointed at an empty folder only now, because the tools used above are found through it
  // too.
  test::EnvGuard no_tools("PATH", empty.path().string());
  const std::int64_t rows = report_rows();
  EXPECT_EQ(err("generate_report", {{"sessionId", "s1"}, {"format", "pdf"}}),
            "Report error: wkhtmltopdf not found or failed to execute: No such file or directory. Make sure "
            "wkhtmltopdf is installed.");
  EXPECT_EQ(report_rows(), rows);
}


// The text of PDF pages as pdftotext lays them out (first to last, 1-based).
std::string pdf_text(const fs::path& pdf, int first, int last) {
  auto run = platform::run_process("pdftotext", {"-layout", "-f", std::to_string(first), "-l", std::to_string(last),
                                                 pdf.string(), "-"});
  EXPECT_TRUE(run && run->exit_code == 0);
  return run ? run->stdout_text : "";
}

// The share of a page's pixels that are not paper white, from pdftoppm's grey image.
double inked_share(const fs::path& pdf, int page, const fs::path& dir) {
  const fs::path stem = dir / ("page" + std::to_string(page));
  auto run = platform::run_process("pdftoppm", {"-gray", "-r", "40", "-f", std::to_string(page), "-l",
                                                std::to_string(page), "-singlefile", pdf.string(), stem.string()});
  EXPECT_TRUE(run && run->exit_code == 0);
  const std::string pgm = read_file(stem.string() + ".pgm");
  // "P5\n<w> <h>\n255\n" then one byte a pixel.
  std::size_t w = 0, h = 0, max = 0;
  // %n stores how many characters were read and does not count towards sscanf's result, so three
  // is still the full answer. One more is skipped for the single line break between the header and
  // the pixels.
  int header = 0;
  if (std::sscanf(pgm.c_str(), "P5 %zu %zu %zu%n", &w, &h, &max, &header) != 3 || w * h == 0) return 0;
  const std::string_view pixels = std::string_view(pgm).substr(static_cast<std::size_t>(header) + 1);
  if (pixels.size() < w * h) return 0;
  // Values from 200 up count as paper, so a pale tint is not taken for ink. The cast is needed
  // where char is signed: white, 255, would be -1 and count as ink.
  const auto inked = std::count_if(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(w * h),
                                   [](char c) { return static_cast<unsigned char>(c) < 200; });
  return static_cast<double>(inked) / static_cast<double>(w * h);
}

// The lambda takes unsigned char because tolower is not defined for the negative values that a
// plain char can have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A session long enough for three pages, drawn by the real wkhtmltopdf and read back as text
// and as an image: what a production office is handed.
TEST_F(ReportCommandsTest, ThePdfReadsAsAReportOnEveryPage) {
  // Destroyed after the guard below, since locals go in reverse order: first TZ gets its old
  // value, then tzset reads it. Declared the other way round, later tests would keep this zone.
  struct ZoneReread {
    ~ZoneReread() { ::tzset(); }
  } reread;
  // In TZ the sign is reversed: XYZ-02:00 is two hours east of UTC. The start at 10:00:00 UTC must
  // therefore be printed as 12:00:00.
  test::EnvGuard zone("TZ", std::string("XYZ-02:00"));
  ::tzset();
  session("s1", "A001", "2024-05-01T10:00:00.123456789+00:00", "completed", "Ann");
  // The numbers are chosen for their totals. Clip i lasts 250 * i frames at 25 a second, or 10 * i
  // seconds: clip 1 is 0:00:10, clip 80 is 0:13:20, and all 80 make 32400 seconds, 9:00:00. Their
  // sizes add up to just over 120 GB. Clip 7 failed but counts in both.
  for (int i = 1; i <= 80; ++i) {
    const std::string id = fmt::format("c{:02}", i);
    const bool broken = i == 7;
    ASSERT_TRUE(db->execute(
        "INSERT INTO ingest_clips (id, session_id, clip_id, clip_name, file_path, file_size_bytes, codec, resolution, "
        "fps, duration_frames, timecode_in, status, error_message, verified_at) VALUES (?1, 's1', ?2, ?3, '/m/x', ?4, "
        "'XAVC', '3840x2160', 25.0, ?5, '01:00:00:00', ?6, ?7, ?8)",
        {"s1" + id, id, fmt::format("A001C0{:02}_240501_R1AB", i), std::int64_t{1'500'000'000} + i, 250 * i,
         broken ? "failed" : "verified", broken ? db::Param("Source read failed: Input/output error") : nullptr,
         broken ? nullptr : db::Param("2024-05-01T10:30:00+00:00")}));
  }
  // One passed check and one warning in the same result: only the warning may reach the report.
  const std::string findings =
      R"J([{"check_id":"integrity","check_name":"File Integrity","severity":"pass","message":"File integrity OK (10 bytes)","details":null},)J"
      R"J({"check_id":"black_frame","check_name":"Black Frame Detection","severity":"warn",)J"
      R"J("message":"4 black segments detected (threshold: 3)","details":"[blackdetect @ 0x1] black_start:0.5 black_end:0.9"}])J";
  ASSERT_TRUE(db->execute("INSERT INTO qc_results VALUES ('q1', 'c03', 'card-A001', 'standard', 'warn', ?1, "
                          "'2024-05-01T12:00:00+00:00', '2024-05-01T12:00:00+00:00')",
                          {findings}));

  const fs::path pdf = ok("generate_report", {{"sessionId", "s1"}, {"format", "pdf"}})["file_path"].get<std::string>();
  auto info = platform::run_process("pdfinfo", {pdf.string()});
  ASSERT_TRUE(info && info->exit_code == 0);
  std::smatch pages_match;
  ASSERT_TRUE(std::regex_search(info->stdout_text, pages_match, std::regex(R"(Pages:\s+(\d+))"))) << info->stdout_text;
  const int pages = std::stoi(pages_match[1]);
  // The checks of table heads and page breaks need at least a second page to look at.
  ASSERT_GE(pages, 2) << info->stdout_text;

  const std::string first = pdf_text(pdf, 1, 1);
  // The summary cards side by side: one line holds the five labels of a row.
  bool one_row = false;
  // The text is put in small letters first, so that labels drawn in capitals are found as well.
  std::istringstream lines(lower(first));
  for (std::string line; std::getline(lines, line);)
    one_row = one_row || (line.find("clips") < line.find("files") && line.find("files with errors") != std::string::npos &&
                          line.find("total size") < line.find("verified"));
  EXPECT_TRUE(one_row) << first;
  // The failed copy's reason and the QC verdict's come first, each beside its clip.
  for (const char* part : {"Date: 2024-05-01 12:00:00", "120 GB", "9:00:00", "Errors and QC Findings",
                           "Source read failed: Input/output error", "Black Frame Detection",
                           "4 black segments detected (threshold: 3)"})
    EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
  // The fraction of the start time and the exact byte count of clip 1 are raw values that the page
  // must not print.
  EXPECT_EQ(first.find("10:00:00.123"), std::string::npos) << first;
  EXPECT_EQ(first.find("1500000001"), std::string::npos) << first;

  // Every later page starts its part of the table with the table's head, and no clip is
  // lost or drawn twice at a page break.
  std::string all;
  // Each page is read by itself, so the head can be sought on that page, and the texts are joined
  // for the counts that follow.
  for (int page = 1; page <= pages; ++page) {
    const std::string text = pdf_text(pdf, page, page);
    all += text;
    if (page > 1) {
      const auto head = text.find("Clip Name");
      EXPECT_NE(head, std::string::npos) << "page " << page << "\n" << text;
      EXPECT_LT(head, text.find("A001C0")) << "page " << page << "\n" << text;
    }
    // Text alone would not show that a page was drawn, so at least half a percent of its pixels
    // must be dark.
    EXPECT_GT(inked_share(pdf, page, tmp.path()), 0.005) << "page " << page << " is blank";
  }
  // Each name is unique to its clip, so its count over all the pages tells a row that was lost
  // from one drawn twice.
  for (int i = 1; i <= 80; ++i) {
    const std::string name = fmt::format("A001C0{:02}_240501_R1AB", i);
    std::size_t seen = 0;
    for (auto at = all.find(name); at != std::string::npos; at = all.find(name, at + 1)) ++seen;
    // Clip 3 and 7 are named again among the findings.
    EXPECT_EQ(seen, i == 3 || i == 7 ? 2u : 1u) << name;
  }
  // Durations at the clip's rate, sizes in drive units.
  for (const char* part : {"0:00:10", "0:13:20", "1.5 GB", "Clip Details"}) EXPECT_NE(all.find(part), std::string::npos) << part;
  EXPECT_EQ(all.find("File integrity OK"), std::string::npos) << "a passed check is no finding";

  // A card of a few clips keeps its clips and checksums together on one page.
  session("s2", "B001", "2024-05-01T10:00:00+00:00", "completed");
  // The digit of the id goes into the name and the hash: "c3" is clip B001C003 with a hash of 32
  // threes, which is looked for below in one piece, so the hash must not be broken over two lines.
  for (const char* id : {"c1", "c2", "c3"}) {
    clip("s2", id, std::string("B001C00") + id[1], 2'000'000);
    ASSERT_TRUE(db->execute("INSERT INTO clip_checksums (id, ingest_clip_id, algorithm, source_hash, dest_hash, "
                            "verified) VALUES (?1, ?2, 'xxh128', ?3, ?3, 1)",
                            {std::string("cs-") + id, std::string("s2") + id, std::string(32, id[1])}));
  }
  const fs::path short_pdf = ok("generate_report", {{"sessionId", "s2"}, {"format", "pdf"}})["file_path"].get<std::string>();
  info = platform::run_process("pdfinfo", {short_pdf.string()});
  ASSERT_TRUE(info && info->exit_code == 0);
  // The line break after the 1 keeps a count such as 10 or 12 from matching.
  EXPECT_TRUE(std::regex_search(info->stdout_text, std::regex(R"(Pages:\s+1\n)"))) << info->stdout_text;
  const std::string short_text = pdf_text(short_pdf, 1, 1);
  const std::string hash = std::string(32, '3');
  for (const std::string& part : {std::string("B001C003"), std::string("2.0 MB"), std::string("Checksum Verification"), hash})
    EXPECT_NE(short_text.find(part), std::string::npos) << part << "\n" << short_text;
}

// wkhtmltopdf as a stand-in: writes half a PDF, says it started, and finishes the PDF only
// once the test lets it go.
fs::path slow_wkhtmltopdf(const fs::path& dir) {
  const fs::path program = dir / "wkhtmltopdf";
  write_file(program,
             "#!/bin/sh\n"
             "for out; do :; done\n"
             "printf '%%PDF-half' > \"$out\"\n"
             "touch \"$0.started\"\n"
             "while [ ! -e \"$0.release\" ]; do sleep 0.05; done\n"
             "printf '%%PDF-1.4 whole' > \"$out\"\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

TEST_F(ReportCommandsTest, APdfIsWrittenWithTheDatabaseFree) {
  session("s1", "A001", "2024-05-01T10:00:00+00:00", "completed");
  const fs::path bin = tmp.path() / "bin";
  const fs::path program = slow_wkhtmltopdf(bin);
  test::EnvGuard path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  const std::int64_t rows = report_rows();
  auto made = std::async(std::launch::async, [&] { return call("generate_report", {{"sessionId", "s1"}, {"format", "pdf"}}); });
  ASSERT_TRUE(test::eventually([&] { return fs::exists(program.string() + ".started"); }));
  // The database answers while wkhtmltopdf runs (a generous bound, not a measure).
  auto counted = std::async(std::launch::async, [&] { return report_rows(); });
  ASSERT_EQ(counted.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // The count has not changed yet: the report's row is added only after its PDF is done.
  EXPECT_EQ(counted.get(), rows);

  // Lets the script finish. The file read below must be the whole text and not the half that was
  // there first.
  write_file(program.string() + ".release", "");
  const auto [good, text] = made.get();
  ASSERT_TRUE(good) << text;
  const std::string file = json::parse(text)["file_path"];
  EXPECT_EQ(read_file(file), "%PDF-1.4 whole");
  EXPECT_EQ(report_rows(), rows + 1);
}

// Calls the converter directly, with no database or bridge, for the three ways a conversion can
// end without a PDF: out of time, stopped, or failed by itself.
TEST(PdfConversionTest, ADeadlineOrAStopEndsWkhtmltopdfAndLeavesNoHalfPdf) {
  test::TempDir tmp;
  const fs::path html = tmp.path() / "r.html";
  write_file(html, "<p>r</p>");
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool stop;
    std::string error;
  };
  for (const Case& c : {Case{"deadline", std::chrono::seconds(2), false,
                             "Report error: wkhtmltopdf was ended: the report PDF deadline of 2 s expired"},
                        Case{"stop", std::chrono::hours(1), true,
                             "Report error: wkhtmltopdf was stopped before the PDF was written"}}) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, because a ".started" file left by the first would tell the
    // second that its program was already running.
    const fs::path bin = tmp.path() / c.name;
    const fs::path program = slow_wkhtmltopdf(bin);
    test::EnvGuard path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
    const fs::path pdf = tmp.path() / (std::string(c.name) + ".pdf");
    std::atomic<bool> stop{false};
    auto converted = std::async(std::launch::async, [&] { return convert_html_to_pdf(html, pdf, c.limit, &stop); });
    // From here on the half PDF exists, so its absence at the end means that it was removed and
    // not that it was never written.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(program.string() + ".started"); }));
    if (c.stop) stop = true;
    const auto r = converted.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_FALSE(fs::exists(pdf));
  }

  // One that fails after writing part of the PDF leaves none either.
  const fs::path bin = tmp.path() / "failing";
  // This script writes half a PDF and then exits with 1. What it printed to standard error becomes
  // the end of the message, line break included.
  write_file(bin / "wkhtmltopdf",
             "#!/bin/sh\nfor out; do :; done\nprintf '%%PDF-half' > \"$out\"\necho 'network error' >&2\nexit 1\n");
  ::chmod((bin / "wkhtmltopdf").c_str(), 0755);
  test::EnvGuard path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  const fs::path pdf = tmp.path() / "failing.pdf";
  // The stop flag is optional: null means that only the deadline can cut the conversion short.
  const auto r = convert_html_to_pdf(html, pdf, std::chrono::seconds(60), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Report error: wkhtmltopdf failed: network error\n");
  EXPECT_FALSE(fs::exists(pdf)) << "a half-written PDF is no report";
}

}  // namespace
}  // namespace holvex::report
