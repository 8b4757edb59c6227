#include "app/job_queue_startup.hpp"

#include <future>

#include "app/enterprise_startup.hpp"

#include "base/deadlines.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "bridge/app.hpp"
#include "card/app_state.hpp"
#include "card/clips.hpp"
#include "db/database.hpp"
#include "job_queue/offload_job.hpp"
#include "job_queue/recovery.hpp"
#include "processing/mod.hpp"
#include "job_queue/worker.hpp"
#include "metadata/relink.hpp"
#include "mhl/verify.hpp"
#include "platform/process.hpp"
#include "plugin/registry.hpp"
#include "portal_sync/outbox.hpp"
#include "qc/registry.hpp"
#include "qc/runner.hpp"
#include "render_farm/farm.hpp"
#include "base/fs.hpp"
#include "report/generate.hpp"

namespace holvex::app {

namespace {

// The clip's catalogue facts (codec, resolution, timecode, colour) as the QC screen hands
// them to the checks, from the mounted card; nothing when the card or clip is not there.
std::optional<json> mounted_clip_facts(card::AppState* cards, const std::string& card_id, const std::string& clip_id) {
  if (!cards) return std::nullopt;
  auto state = cards->lock();
  if (!state) return std::nullopt;
  const auto card = (*state)->cards.find(card_id);
  if (card == (*state)->cards.end()) return std::nullopt;
  for (const auto& clip : card->second.clips)
    if (clip.id == clip_id) return to_unordered(clip.to_json());
  return std::nullopt;
}

// The "qc" job: the payload's four texts (the first missing one is the error) and its
// clip_info, or else the clip's facts from its mounted card, run against the registry it was
// given. Without either the metadata checks would fail a sound clip.
job_queue::JobBody qc_job(std::shared_ptr<qc::QcRegistry> registry, std::shared_ptr<card::AppState> cards) {
  return [registry, cards](job_queue::JobContext& c) -> Result<std::string> {
    qc::QcJobRequest request;
    HOLVEX_TRY(request.card_id, job_queue::require_payload_text(c.payload, "card_id"));
    HOLVEX_TRY(request.clip_id, job_queue::require_payload_text(c.payload, "clip_id"));
    HOLVEX_TRY(request.profile_id, job_queue::require_payload_text(c.payload, "profile_id"));
    HOLVEX_TRY(request.file_path, job_queue::require_payload_text(c.payload, "file_path"));
    if (c.payload.is_object() && c.payload.contains("clip_info")) {
      request.clip_info = c.payload["clip_info"];
    } else if (auto facts = mounted_clip_facts(cards.get(), request.card_id, request.clip_id)) {
      request.clip_info = std::move(*facts);
    } else {
      return fail(AppError::Qc("The facts of clip {} are not known: its card {} is not mounted, and the job names none",
                               request.clip_id, request.card_id));
    }
    if (!registry) return fail(AppError::JobQueue("QC is not available"));
    // A cancel ends the checks' ffmpeg and ffprobe runs.
    const platform::ProcessStopScope stop(&c.cancel_flag);
    return qc::run_qc_job(*registry, c.db.get(), request, &c.cancel_flag);
  };
}

// After a proxy or transcode: the row linking the output to its source clip, when the
// payload names the clip and the source file. A failed insert is a warning only.
void record_proxy_relink(job_queue::JobContext& c, const ojson& result) {
  auto text = [](const auto& object, const char* key) -> std::optional<std::string> {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->template get<std::string>();
  };
  const auto output = text(result, "output_path");
  const auto card = text(c.payload, "source_card_id");
  const auto clip = text(c.payload, "source_clip_id");
  const auto source = text(c.payload, "source_file");
  if (!output || !card || !clip || !source || !c.db) return;
  const std::filesystem::path source_path(*source);
  metadata::ProxyRelink row;
  row.id = base::uuid_v4();
  row.source_card_id = *card;
  row.source_clip_id = *clip;
  row.source_path = base::path_to_utf8_lossy(source_path.parent_path());
  row.source_filename = base::path_to_utf8_lossy(source_path.filename());
  row.source_checksum = text(c.payload, "source_checksum");
  row.source_timecode = text(c.payload, "source_timecode_start");
  row.output_path = *output;
  row.output_filename = base::path_to_utf8_lossy(std::filesystem::path(*output).filename());
  row.job_id = c.job.id;
  row.created_at = base::now_utc_z();
  auto inserted = c.db->with([&](db::Connection& conn) { return metadata::insert_proxy_relink(conn, row); });
  if (!inserted)
    base::log::logger("holvex_lib::job_queue::worker")
        ->warn("Failed to insert relink record: {}", inserted.error().message());
}

// Before an offload of a card: its clips, read by the card's reader if no screen asked for them
// yet, so that the session tells the clips from their sidecars. The read runs on the blocking
// pool; the offload waits for it until it is cancelled or the deadline passes, then goes on
// without the clips (the read still stores them on the card when it ends).
void read_card_clips(bridge::App& app, const job_queue::JobContext& c) {
  const auto it = c.payload.is_object() ? c.payload.find("card_id") : c.payload.end();
  if (it == c.payload.end() || !it->is_string() || it->get<std::string>().empty()) return;
  auto state = app.services().get<card::AppState>();
  auto caps = app.services().get<base::RuntimeCapabilities>();
  if (!state || !caps) return;
  auto parser = card::default_card_parser(app.services().get<plugin::PluginRegistry>());
  auto read = app.runtime().spawn_blocking([&app, state, caps, parser, id = it->get<std::string>()] {
    return card::load_clips(app.runtime(), app.events(), *state, *caps, id, parser);
  });
  const auto deadline = std::chrono::steady_clock::now() + base::deadlines::kCardClips;
  while (read.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (c.cancel_requested() || c.stop_flag.load()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      base::log::logger("holvex_lib::job_queue::worker")
          ->warn("Offload {}: {}; its session records no clips", c.job.id,
                 base::deadlines::expired("the card's clip read deadline", base::deadlines::kCardClips));
      return;
    }
  }
  if (auto clips = read.get(); !clips)
    base::log::logger("holvex_lib::job_queue::worker")
        ->warn("Offload {}: the card's clips could not be read: {}", c.job.id, clips.error().message());
}

}  // namespace

job_queue::QueueDeps queue_deps(bridge::App& app) {
  return job_queue::QueueDeps{
      app.events(),
      [&app] { return app.services().get<render_farm::RenderFarm>(); },
      [&app] { return app.services().get<portal_sync::PortalSyncEngine>(); },
  };
}

void register_product_job_kinds(job_queue::JobKindRegistry& registry, bridge::App& app) {
  using job_queue::JobContext;
  using job_queue::JobKind;
  // The report engine is the last service of start-up: looked up when an offload ends.
  auto reports = [&app](const std::string& session_id, const std::string& card_name,
                        const std::vector<std::filesystem::path>& roots,
                        const std::atomic<bool>* cancel) -> job_queue::OffloadReports {
    auto engine = app.services().get<report::ReportEngine>();
    auto db = app.services().get<db::Database>();
    if (!engine || !db) return {};
    auto copies = report::write_offload_reports(*engine, *db, session_id, card_name, roots, cancel);
    // What stood at a report's own name and was taken away is told with the problems.
    for (const auto& r : copies.replaced) copies.problems.push_back(base::replaced_entry_text(r));
    return {std::move(copies.written), std::move(copies.problems)};
  };
  registry.add("backup", JobKind{[&app, state = app.services().get<card::AppState>(), reports](JobContext& c) {
                                   read_card_clips(app, c);
                                   return job_queue::run_offload_job(c, state.get(), reports);
                                 },
                                 true});
  registry.add("mhl_verify", JobKind{[](JobContext& c) -> Result<std::string> {
                                       HOLVEX_TRY(auto result,
                                                  mhl::run_mhl_verify_job(c.payload, c.progress.callback(), &c.cancel_flag));
                                       return to_json_text(result);
                                     },
                                     true});
  // The processing kinds stop through their cancel flag, which ends ffmpeg.
  for (const char* type : {"proxy", "transcode", "rewrap", "audio_extract", "watermark"}) {
    registry.add(type, JobKind{[](JobContext& c) -> Result<std::string> {
                                 HOLVEX_TRY(auto result, processing::run_processing_job(c.job.job_type, c.payload,
                                                                                        c.progress.callback(), &c.cancel_flag));
                                 if (c.job.job_type == "proxy" || c.job.job_type == "transcode")
                                   record_proxy_relink(c, result);
                                 return to_json_text(result);
                               },
                               true});
  }
  registry.add("qc", JobKind{qc_job(app.services().get<qc::QcRegistry>(), app.services().get<card::AppState>()), true});
  register_integration_job_kinds(registry, app);
}

void register_recovered_jobs(bridge::App& app) {
  auto db = app.services().get<db::Database>();
  if (!db) return;
  auto recovered = db->with([](db::Connection& c) { return job_queue::recover_interrupted_jobs(c); });
  std::vector<job_queue::Job> jobs;
  if (recovered) jobs = std::move(*recovered);
  else base::log::logger("holvex_lib")->error("Job recovery failed: {}", recovered.error().message());
  app.services().manage(std::make_shared<job_queue::RecoveredJobs>(std::move(jobs)));
}

void register_job_queue(bridge::App& app) {
  auto db = app.services().get<db::Database>();
  if (!db) return;
  auto queue = job_queue::JobQueue::start(queue_deps(app), db, std::nullopt, [&app](job_queue::JobKindRegistry& kinds) {
    register_product_job_kinds(kinds, app);
  });
  if (!queue) {
    base::log::logger("holvex_lib")->error("Failed to start the job queue: {}", queue.error().message());
    return;
  }
  app.services().manage(std::move(*queue));
}

}  // namespace holvex::app
