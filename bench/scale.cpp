// Scale benchmark: a station that holds weeks of work. A data folder is filled through
// Holvex's own writers (clip marks with tags and schema field values, ingest sessions with
// their clips, checksums and reports, finished jobs, workflow runs) and a volumes file lists
// the cards; then the headless harness (beside this program) starts on it and this prints
// the time from start to the first answered command, p50/p99 of the catalogue commands
// (--calls each, one after the other, after the cards are listed) and the harness's memory.
// Then a card of --offload-files empty files (100 000 by default, 0 for none) is offloaded
// to two destinations by a harness of its own, through the job queue as the window submits
// it: the time from the submit to the job's end and that harness's peak memory.
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.hpp"
#include "support.hpp"

#include "base/log.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "job_queue/db.hpp"
#include "metadata/db.hpp"
#include "metadata/schema.hpp"
#include "offload/session.hpp"
#include "report/engine.hpp"
#include "report/generate.hpp"
#include "workflow/db.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using bench::Clock;
using bench::die;
using bench::Harness;
using nlohmann::json;

namespace {

// Sizes of the made-up station, read by the functions that fill the folder and by the totals main
// prints. The fill is a pure function of these numbers and of loop indexes, apart from the uuids:
// write_cards makes the volumes, and the database writers then refer to the same cards and clips
// by rebuilding names from the indexes with the helpers below. A change to a helper therefore
// moves files and database rows together. Main runs the writers first, lets go of the database,
// and only then starts the harness that is timed.
struct Shape {
  int cards = 200;
  int clips = 50;
  int sessions_per_card = 2;
  int jobs = 2000;
  int workflow_runs = 100;
};

// The index starts at 0 and the name at 1, so index 0 gives A001 and index 199 gives A200.
std::string card_name(int i) { return fmt::format("A{:03}", i + 1); }
// The hex digits equal the serial that write_cards gives the same card's volume, so index 10 is
// card-1A2B000A here and 1A2B000A there. Change both together.
std::string card_id(int i) { return fmt::format("card-{:08X}", 0x1A2B0000 + i); }
// The card index is unused because the cards share one set of clip names, so a clip is unique only
// together with its card. Index 0 gives C000101.MXF, and write_cards puts C000101M01.XML next to
// it.
std::string clip_rel(int, int j) { return fmt::format("XDROOT/Clip/C{:04}01.MXF", j + 1); }
// Months have 28 days here, so no day number is ever too large for its month, and the month stays
// valid for day 0 to 83. The hours run from 8 to 19 and then start again within the same day. Day
// 30 and minute 130 give month 11, day 3, 10:10.
std::string day_stamp(int day, int minute) {
  return fmt::format("2026-{:02}-{:02}T{:02}:{:02}:00+00:00", 10 + day / 28, 1 + day % 28, 8 + minute / 60 % 12,
                     minute % 60);
}

// Takes the result by value, so the caller gets the value moved out of it. A failure ends the
// program through die, which calls std::exit: destructors of local objects do not run and the data
// folder stays behind until the next run with the same folder clears it.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}
// The overload for steps that yield no value, where there is nothing to move out of the result.
inline void must(Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().message()));
}

// The cards on "disk": a camera's layout of small clips with their XML, one fixture volume
// each.
void write_cards(const fs::path& root, const fs::path& volumes_file, const Shape& s) {
  // Collects one entry per card and is written only after the loop, when the folders it names are
  // in place.
  json volumes = json::array();
  for (int i = 0; i < s.cards; ++i) {
    const fs::path card = root / card_name(i);
    for (int j = 0; j < s.clips; ++j) {
      const fs::path f = card / clip_rel(i, j);
      fs::create_directories(f.parent_path());
      // The 4096 bytes are the size that write_sessions records for the same clip, so change the
      // two together. The unnamed stream is closed at the end of the statement.
      std::ofstream(f) << std::string(4096, '\0');
      // The start timecode moves on by one minute per clip so that clips differ: clip 0 starts at
      // 01:00:00:00 and clip 75 would start at 02:15:00:00.
      std::ofstream(card / fmt::format("XDROOT/Clip/C{:04}01M01.XML", j + 1))
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<NonRealTimeMeta xmlns=\"urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00\">"
             "<Duration value=\"250\"/><LtcChangeTable tcFps=\"25\"><LtcChange frameCount=\"0\" value=\""
          << fmt::format("{:02}:{:02}:00:00", 1 + j / 60, j % 60)
          << "\" status=\"increment\"/></LtcChangeTable></NonRealTimeMeta>";
    }
    volumes.push_back({{"mount_point", card.string()},
                       {"label", card_name(i)},
                       {"serial", fmt::format("{:08X}", 0x1A2B0000 + i)},
                       {"fs_type", "exfat"},
                       {"total_bytes", 68719476736LL},
                       {"free_bytes", 1073741824LL}});
  }
  // Written beside its final place and then renamed, so a reader of the volumes file finds a whole
  // list and never half of one. The stream below is a temporary and is closed, with its data
  // written out, before the rename.
  const fs::path temp = volumes_file.string() + ".tmp";
  std::ofstream(temp) << volumes.dump();
  fs::rename(temp, volumes_file);
}

// Spreads values over the clips by remainders of the card and clip index, so a run with the same
// shape gives the same marks. Clip 7 of a card gets the tags wide and scene1, no note, no circle,
// Scene 2A and Take 3.
void write_clip_marks(db::Database& db, const Shape& s) {
  // The schema and its two fields come first because the values written in the loop refer to the
  // ids returned here.
  auto schema = must(metadata::insert_schema(db, "Camera report", std::string("Per-clip fields")), "insert_schema");
  auto scene = must(metadata::insert_schema_field(db, schema.id, "Scene", metadata::FieldType::Text, false, 0,
                                                  std::nullopt, std::nullopt),
                    "insert_schema_field");
  auto take = must(metadata::insert_schema_field(db, schema.id, "Take", metadata::FieldType::Number, false, 1,
                                                 std::nullopt, std::nullopt),
                   "insert_schema_field");
  static const char* labels[] = {"Red", "Orange", "Yellow", "Green", "Blue", "Purple"};
  for (int i = 0; i < s.cards; ++i) {
    for (int j = 0; j < s.clips; ++j) {
      metadata::ClipMetadata m;
      m.card_id = card_id(i);
      // write_sessions builds the clip ids of its sessions with the same pattern, which is what
      // ties these marks to the ingested clips.
      m.clip_id = fmt::format("{}-clip-{:03}", card_id(i), j);
      m.rating = static_cast<std::uint8_t>((i + j) % 6);
      // Since 7 leaves 1 when divided by 6, this index equals the rating above: card 2, clip 3 has
      // rating 5 and 17 % 6 = 5, Purple.
      m.color_label = metadata::parse_color_label(labels[(i * 7 + j) % 6]);
      m.tags = {fmt::format("day{}", i / 10 + 1), j % 3 == 0 ? "hero" : "wide", fmt::format("scene{}", j / 5)};
      m.notes = j % 4 == 0 ? "focus buzz at the end" : "";
      // Five clips make a scene, and its first one, which gets Take 1 below, is the circled one.
      m.circle_take = j % 5 == 0;
      m.updated_at = day_stamp(i / 10, j);
      must(db.with([&](db::Connection& c) { return metadata::write_clip_metadata_with_tags(c, m); }), "clip marks");
      // The Scene value counts from 1 while the scene tag counts from 0, so clip 7 carries the tag
      // scene1 and the value 2A.
      must(metadata::upsert_clip_field_value(db, m.card_id, m.clip_id, scene.id, fmt::format("{}A", j / 5 + 1)),
           "field value");
      // The value of the Number field is handed over as text, through the same call as the Text
      // field.
      must(metadata::upsert_clip_field_value(db, m.card_id, m.clip_id, take.id, std::to_string(j % 5 + 1)),
           "field value");
    }
  }
}

// Nothing is copied here. The request and the result of a finished offload are put together by
// hand, recorded as a session and then rendered as a report, so the paths, counts and sizes must
// agree with each other and with what write_cards made.
void write_sessions(db::Database& db, const fs::path& data, const fs::path& cards, const Shape& s) {
  // Loaded once and shared by the reports of all sessions.
  auto engine = must(report::load_report_engine(data), "load_report_engine");
  for (int i = 0; i < s.cards; ++i) {
    for (int k = 0; k < s.sessions_per_card; ++k) {
      const fs::path card = cards / card_name(i);
      offload::OffloadRequest req;
      req.source_root = card.string();
      req.dest_dirs = {(data.parent_path() / "RAID").string(), (data.parent_path() / "Shuttle").string()};
      req.layout = "{project}/{date}/{card}";
      req.layout_context = offload::LayoutContext{"Feature", fmt::format("day{}", i / 10 + 1), card_name(i), "", "", ""};
      req.card_id = card_id(i);
      req.card_fingerprint = card_id(i);
      req.operator_name = k == 0 ? "Kim" : "Ravi";
      offload::OffloadResult res;
      res.source_root = req.source_root;
      // Spells out by hand what the layout above gives for this context, for example
      // Feature/day1/A001. If the layout changes, this line has to follow.
      res.folder = fmt::format("Feature/day{}/{}", i / 10 + 1, card_name(i));
      res.verified = true;
      res.all_ok = true;
      offload::IngestCardInfo info{card_id(i), card_name(i), "Camera media", "ALEXA 35", "35-0042", {}};
      // The destinations must be complete before the file loop below, which walks them to give
      // each file one copy entry per destination.
      for (std::size_t d = 0; d < req.dest_dirs.size(); ++d) {
        offload::DestinationResult dr;
        dr.dest_dir = req.dest_dirs[d];
        dr.root = req.dest_dirs[d] + "/" + *res.folder;
        dr.files_ok = static_cast<std::uint64_t>(s.clips);
        dr.ok = true;
        res.destinations.push_back(dr);
      }
      for (int j = 0; j < s.clips; ++j) {
        offload::FileCopyResult f;
        f.rel = clip_rel(i, j);
        f.source = (card / f.rel).string();
        f.size = 4096;
        // Not a real checksum but a number made from the card and clip index, unique while a card
        // has at most 1000 clips. Card 2, clip 5 gives 2005, which is 7d5 in hex after leading
        // zeros. Both sessions of a card record the same values.
        f.hashes = {base::FileHash{base::HashAlgorithm::Xxh128, fmt::format("{:032x}", i * 1000 + j)}};
        for (const auto& dr : res.destinations)
          f.destinations.push_back({dr.root, dr.root + "/" + f.rel, std::nullopt, true, offload::CopyStatus::Copied});
        // The file entry is moved from here, so it must not be read after this line; the clip
        // below works out its path again.
        res.file_results.push_back(std::move(f));
        model::ClipInfo clip;
        clip.id = fmt::format("{}-clip-{:03}", card_id(i), j);
        clip.name = fs::path(clip_rel(i, j)).stem().string();
        clip.file_path = (card / clip_rel(i, j)).string();
        clip.file_size_bytes = 4096;
        clip.codec = "ProRes 4444 XQ";
        clip.resolution = std::make_pair(4608u, 3164u);
        clip.fps = 24.0;
        info.clips.push_back(std::move(clip));
      }
      res.file_count = static_cast<std::uint64_t>(s.clips);
      res.total_bytes = 4096ull * static_cast<std::uint64_t>(s.clips);
      // Sessions of one card start 90 minutes apart: card 25 starts its first at 08:25 and its
      // second at 09:55.
      const std::string started = day_stamp(i / 10, k * 90 + i % 60);
      // The recorded session's id is needed for the report below, so recording has to succeed
      // first.
      const auto id = must(db.with([&](db::Connection& c) {
                             return offload::record_ingest_session(c, req, res, info, started);
                           }),
                           "record_ingest_session");
      must(db.with([&](db::Connection& c) { return report::render_session_report(engine, c, id, "html", std::nullopt); }),
           "render_session_report");
    }
  }
}

// Inserts a job as queued and at once marks it failed or completed, so that none is left waiting
// for the harness that later opens this folder.
void write_jobs(db::Database& db, const Shape& s) {
  static const char* types[] = {"backup", "proxy", "transcode", "qc", "mhl_verify"};
  for (int n = 0; n < s.jobs; ++n) {
    job_queue::Job job;
    job.id = base::uuid_v4();
    job.job_type = types[n % 5];
    job.status = "queued";
    job.payload_json = json{{"source_root", fmt::format("/media/{}", card_name(n % s.cards))},
                            {"dest_dirs", {"/mnt/RAID"}}}
                           .dump();
    // Seventy jobs fall on a day. The minute stays below 600, so the hours run from 8 to 17 and do
    // not wrap.
    job.created_at = day_stamp(n / 70, n % 600);
    job.bytes_total = 4096LL * s.clips;
    must(db.with([&](db::Connection& c) { return job_queue::insert_job(c, job); }), "insert_job");
    // One job in twenty fails, 100 of the default 2000. As 19, 39 and so on all leave 4 when
    // divided by 5, the failed ones are all of type mhl_verify.
    if (n % 20 == 19)
      must(db.with([&](db::Connection& c) { return job_queue::fail_job(c, job.id, "Offload incomplete: 1 of 50 files failed"); }),
           "fail_job");
    else
      must(db.with([&](db::Connection& c) { return job_queue::complete_job(c, job.id, R"({"files":50})"); }),
           "complete_job");
  }
}

// Creates ten workflows first and deals the runs out to them in turn, since a run needs the id of
// its workflow.
void write_workflow_runs(db::Database& db, const Shape& s) {
  std::vector<std::string> ids;
  for (int w = 0; w < 10; ++w) {
    workflow::Workflow wf;
    wf.id = base::uuid_v4();
    wf.name = fmt::format("Dailies {}", w + 1);
    wf.status = "active";
    wf.created_at = wf.updated_at = day_stamp(0, w);
    must(db.with([&](db::Connection& c) { return workflow::insert_workflow(c, wf); }), "insert_workflow");
    ids.push_back(wf.id);
  }
  for (int r = 0; r < s.workflow_runs; ++r) {
    workflow::WorkflowExecution e;
    e.id = base::uuid_v4();
    e.workflow_id = ids[static_cast<std::size_t>(r) % ids.size()];
    // With ten workflows dealt in turn, the failed runs all belong to the tenth, Dailies 10.
    e.status = r % 10 == 9 ? "failed" : "completed";
    e.trigger_type = "manual";
    e.started_at = day_stamp(r / 3, r);
    // Five minutes after the start: run 55 goes from 08:55 to 09:00 on the same day.
    e.completed_at = day_stamp(r / 3, r + 5);
    if (e.status == "failed") e.error_message = "Step Transcode failed";
    must(db.with([&](db::Connection& c) { return workflow::insert_execution(c, e); }), "insert_execution");
  }
}

// The times of one command over all its calls, and the size of its last reply in bytes.
struct Figures {
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  std::size_t bytes = 0;
};

// Sends the command and waits for its reply before sending the next, so calls do not overlap.
// Needs at least one call, because the figures are read from a list that must not be empty; main
// raises --calls to 1 for that.
Figures time_command(Harness& h, const std::string& cmd, const json& args, int calls) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < calls; ++i) {
    const auto t0 = Clock::now();
    const std::string text = h.reply_text(h.send(cmd, args, true));
    // The clock is read before the reply is parsed, so the cost of parsing in this program is not
    // counted.
    ms.push_back(bench::seconds_since(t0) * 1000.0);
    // Without exceptions, text that is not JSON gives a discarded value, which is no object and so
    // ends the run on the next line.
    const json r = json::parse(text, nullptr, false);
    if (!r.is_object() || !r.contains("ok")) die(cmd + " failed: " + text.substr(0, 400));
    f.bytes = text.size();
  }
  std::sort(ms.begin(), ms.end());
  // Nearest rank in the sorted times, with no value worked out between two. For 50 calls, p50 is
  // index 25 - 1 = 24, and p99 is ceil(49.5) - 1 = 49, which is the slowest call, so p99 and max
  // then print the same.
  const auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())) - 1))];
  };
  f.p50_ms = at(0.50);
  f.p99_ms = at(0.99);
  f.max_ms = ms.back();
  return f;
}

// Finds the line that starts with the key, colon included, and reads the number after it; atof
// skips the blanks and stops at the unit. The kernel gives kB, so 204800 becomes 200 MiB. Returns
// 0 if the process is gone or has no such line, so read it while the harness runs.
double status_mib(pid_t pid, const char* key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string_view(key).size()) / 1024.0;
  return 0;
}

// A card of `files` empty files, a thousand to a folder (a camera's card of clips, found by its
// media files), listed as a fixture volume of its own.
void write_empty_card(const fs::path& card, const fs::path& volumes_file, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = card / fmt::format("M{:03}", i / 1000);
    // The first file of each thousand makes the folder for the rest: file 1234 goes to M001, which
    // file 1000 created.
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / fmt::format("C{:06}.MOV", i));
  }
  // The extra pair of braces makes a list with one object in it, the same form as the list from
  // write_cards.
  const json volumes = json::array({{{"mount_point", card.string()},
                                     {"label", "B001"},
                                     {"serial", "5E7A0001"},
                                     {"fs_type", "exfat"},
                                     {"total_bytes", 68719476736LL},
                                     {"free_bytes", 1073741824LL}}});
  const fs::path temp = volumes_file.string() + ".tmp";
  std::ofstream(temp) << volumes.dump();
  fs::rename(temp, volumes_file);
}

// The offload of a card of empty files: what a card of many small files costs in time and
// memory through the whole road (listing, journal, copies, histories, session, reports).
void offload_row(const fs::path& dir, int files) {
  // Has its own data folder and volumes file, so the filled database does not weigh on this figure
  // and the card is the only volume listed.
  const fs::path data = dir / "offload-data", card = dir / "offload-card", volumes = dir / "offload-volumes.json";
  fs::create_directories(data);
  const auto fill0 = Clock::now();
  write_empty_card(card, volumes, files);
  std::printf("offload_empty_files=%d offload_fill_s=%.1f\n", files, bench::seconds_since(fill0));

  Harness h(data, {"HOLVEX_VOLUMES_FILE=" + volumes.string()});
  if (const json w = h.call("start_drive_watcher"); !w.contains("ok")) die("start_drive_watcher failed: " + w.dump());
  json listed;
  for (const auto t0 = Clock::now();;) {
    const json r = h.call("get_cards");
    // A card may count as listed only once it has a fingerprint, because the job's payload below
    // passes it on. With a single volume in the file, the first entry is taken.
    if (r.contains("ok") && r["ok"].is_array() && !r["ok"].empty() && r["ok"][0].value("fingerprint", "") != "") {
      listed = r["ok"][0];
      break;
    }
    if (bench::seconds_since(t0) > 600) die("the card of empty files was not listed within 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const json payload = {{"source_root", card.string()},
                        {"dest_dirs", {(dir / "offload-raid").string(), (dir / "offload-shuttle").string()}},
                        {"hash_algorithms", {"xxh128"}},
                        {"verify", true},
                        {"layout", "{project}/{card}"},
                        {"layout_context", {{"project", "Feature"}, {"date", ""}, {"card", "B001"},
                                            {"reel", ""}, {"camera", ""}, {"format", ""}}},
                        {"card_id", listed["id"]},
                        {"card_fingerprint", listed["fingerprint"]}};
  // VmHWM is a peak that does not fall by itself, so the value before the submit shows how much of
  // the final peak was already reached by starting and listing.
  const double rss_before = status_mib(h.pid(), "VmHWM:");
  const auto t0 = Clock::now();
  // The payload travels as a string of JSON inside the JSON arguments, hence the dump.
  const json submitted = h.call("submit_job", {{"jobType", "backup"}, {"payloadJson", payload.dump()}, {"priority", 0}});
  if (!submitted.contains("ok")) die("submit_job failed: " + submitted.dump());
  const std::string job_id = submitted["ok"]["id"];
  json job;
  for (;;) {
    const json r = h.call("get_job", {{"jobId", job_id}});
    if (!r.contains("ok")) die("get_job failed: " + r.dump());
    job = r["ok"];
    const std::string status = job.value("status", "");
    // Any status other than these two counts as the end; whether it was a good end is checked
    // after the clock has been read.
    if (status != "queued" && status != "running") break;
    if (bench::seconds_since(t0) > 3600) die("the offload of empty files did not end within an hour");
    // The job is polled, so the time printed can be about 200 ms longer than the job took.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double took = bench::seconds_since(t0);
  if (job.value("status", "") != "completed") die("the offload of empty files ended " + job.dump().substr(0, 2000));
  // A job without a result text counts as an empty object, which prints zero reports and zero
  // warnings.
  const json result = json::parse(job.value("result_json", std::string("{}")), nullptr, false);
  std::printf("offload_s=%.1f\noffload_harness_peak_rss_mib=%.1f (%.1f before the submit)\n", took,
              status_mib(h.pid(), "VmHWM:"), rss_before);
  std::printf("offload_reports=%zu offload_warnings=%zu\n", result.value("reports", json::array()).size(),
              result.value("warnings", json::array()).size());
  for (const auto& w : result.value("warnings", json::array())) std::printf("offload_warning: %s\n", w.dump().c_str());
}

// Printed around the measurements, since other work on the machine would slow the times. Prints
// nothing unless all three averages are available.
void print_load(const char* when) {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load_%s=%.2f,%.2f,%.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes a figure appear as soon as its line is done, also into a pipe, and keeps
  // these lines ahead of what the window script prints to the same output.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Shape shape;
  int calls = 50;
  int offload_files = 100'000;
  bool keep = false;
  bool window = false;
  fs::path dir = fs::canonical("/proc/self/exe").parent_path() / "bench-scale-data";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that is last and lacks its value fails this test and falls through to the usage
    // message. Text that is no number reads as 0, which becomes 1 for calls and cards and means no
    // offload for --offload-files.
    if (a == "--calls" && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else if (a == "--cards" && i + 1 < argc) shape.cards = std::max(1, std::atoi(argv[++i]));
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--offload-files" && i + 1 < argc) offload_files = std::max(0, std::atoi(argv[++i]));
    else if (a == "--keep") keep = true;  // leave the folder for a look
    else if (a == "--window") window = true;  // also the screens, through WebDriver (bench/scale_window.py)
    else
      die("usage: holvex-bench-scale [--calls N] [--cards N] [--offload-files N] [--dir FOLDER] [--keep] [--window]");
  }
  ::signal(SIGPIPE, SIG_IGN);
  base::log::console_to_stderr();
  base::log::set_source_level("holvex_lib::db::migrations", spdlog::level::warn);
  // Deletes the folder with all it holds, including one named by --dir, so that rows and files of
  // an earlier run do not add to this one. Give --dir a folder that is used for nothing else.
  fs::remove_all(dir);
  const fs::path data = dir / "data", cards = dir / "cards", volumes = dir / "volumes.json";
  fs::create_directories(data);
  fs::create_directories(cards);

  std::printf("cards=%d clips_per_card=%d sessions=%d jobs=%d workflow_runs=%d calls=%d\n", shape.cards, shape.clips,
              shape.cards * shape.sessions_per_card, shape.jobs, shape.workflow_runs, calls);
  std::printf("cores=%u of nproc=%u\n", bench::usable_cores(), std::thread::hardware_concurrency());
  print_load("before");
  const auto fill0 = Clock::now();
  write_cards(cards, volumes, shape);
  {
    // Held in a block of its own so that this program lets go of the database before the harness
    // starts on the same folder.
    auto db = must(db::Database::open(data / "holvex.db"), "open the database");
    // Filling only: the writers' own statements, without a flush per commit.
    must(db->execute("PRAGMA synchronous=OFF"), "pragma");
    write_clip_marks(*db, shape);
    write_sessions(*db, data, cards, shape);
    write_jobs(*db, shape);
    write_workflow_runs(*db, shape);
  }
  std::printf("fill_s=%.1f\n", bench::seconds_since(fill0));

  // Starts before the harness is launched, so the first figure covers the process start as well as
  // the first command. The listing time further down counts from here too.
  const auto t0 = Clock::now();
  Harness h(data, {"HOLVEX_VOLUMES_FILE=" + volumes.string()});
  const json first = h.call("get_runtime_capabilities");
  const double startup_ms = bench::seconds_since(t0) * 1000.0;
  if (!first.contains("ok")) die("get_runtime_capabilities failed: " + first.dump());
  std::printf("startup_to_first_reply_ms=%.1f\n", startup_ms);

  // As the window does at its start; every card listed before the catalogue is timed.
  if (const json w = h.call("start_drive_watcher"); !w.contains("ok")) die("start_drive_watcher failed: " + w.dump());
  const auto listed0 = Clock::now();
  for (;;) {
    const json r = h.call("get_cards");
    // Only the number of cards is checked here, unlike in offload_row, which also waits for a
    // fingerprint.
    if (r.contains("ok") && r["ok"].is_array() && static_cast<int>(r["ok"].size()) >= shape.cards) break;
    if (bench::seconds_since(listed0) > 600) die("the cards were not all listed within 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("all_cards_listed_ms=%.1f\n", bench::seconds_since(t0) * 1000.0);

  const std::pair<const char*, json> commands[] = {
      {"get_cards", json::object()},
      {"get_all_metadata", json::object()},
      {"search_sessions", {{"query", "A01"}}},
      {"list_ingest_sessions", {{"filter", nullptr}}},
      {"get_all_jobs", json::object()},
      {"get_all_qc_results", json::object()},
  };
  std::printf("%-22s %10s %10s %10s %12s\n", "command", "p50_ms", "p99_ms", "max_ms", "reply_kib");
  for (const auto& [cmd, args] : commands) {
    const Figures f = time_command(h, cmd, args, calls);
    std::printf("%-22s %10.2f %10.2f %10.2f %12.1f\n", cmd, f.p50_ms, f.p99_ms, f.max_ms,
                static_cast<double>(f.bytes) / 1024.0);
  }
  // Read before close_input below, while the process still has a status to read.
  std::printf("harness_rss_mib=%.1f\nharness_peak_rss_mib=%.1f\n", status_mib(h.pid(), "VmRSS:"),
              status_mib(h.pid(), "VmHWM:"));
  print_load("after");
  if (window) {
    // The harness is done with the folder before the window opens it.
    h.close_input();
    const fs::path script = fs::path(HOLVEX_SOURCE_DIR) / "bench" / "scale_window.py";
    const std::string cmd = fmt::format("python3 {} --binary {} --dir {} --cards {} --clips {} --sessions {}",
                                        bench::shell_quoted(script),
                                        bench::shell_quoted(platform::executable_dir() / "holvex"),
                                        bench::shell_quoted(dir), shape.cards, shape.clips,
                                        shape.cards * shape.sessions_per_card);
    // The script runs to its end before the offload and the removal of the folder, and any status
    // but 0 ends the run here, with the folder left in place.
    if (std::system(cmd.c_str()) != 0) die("the window figures failed: " + cmd);
  }
  if (offload_files > 0) {
    h.close_input();  // the catalogue's harness is done
    print_load("before_offload");
    offload_row(dir, offload_files);
    print_load("after_offload");
  }
  if (!keep) {
    // With an error code a failed removal does not throw, so a run whose figures are already
    // printed still ends with status 0.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
