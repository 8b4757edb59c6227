/*
 * Serves the commands for ingest sessions, report branding, reports and report templates. Handlers
 * run their queries inside the database's `with`, which lends them a connection for the length of
 * a callback, while branding goes through the report engine in the same way. Generating a report
 * writes its file first, then adds its row, and queues a portal event last. Slow file work in
 * generating and exporting is kept out of the database callback, and steps that may outlast the
 * caller check whether it was already answered before they change anything lasting.
 */
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/bounded_read.hpp"
#include "base/fields.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "bridge/app.hpp"
#include "bridge/convert.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/services.hpp"
#include "commands/registry.hpp"
#include "commands/rename.hpp"
#include "db/database.hpp"
#include "mhl/file_io.hpp"
#include "portal_sync/outbox.hpp"
#include "report/engine.hpp"
#include "report/generate.hpp"
#include "report/queries.hpp"
#include "report/templates_store.hpp"

namespace holvex::commands {

namespace fs = std::filesystem;

namespace {

// Describes the filter's shape to the bridge, with each field optional. The names here must agree
// with what session_filter_from_json reads.
void register_report_types() {
  bridge::TypeRegistry::instance().add_record("SessionFilter", {{"status", "Option<string>"},
                                                                {"date_from", "Option<string>"},
                                                                {"date_to", "Option<string>"},
                                                                {"search_query", "Option<string>"}});
}

// A null argument gives no filter at all, which the query receives as an empty optional and not as
// a filter with blank fields.
std::optional<report::SessionFilter> filter_arg(bridge::CallContext& c) {
  const json& v = c.arg("filter");
  if (v.is_null()) return std::nullopt;
  return report::session_filter_from_json(v);
}

// The engine, or an error when it failed to load at start-up (a stand-in holds its name).
Result<report::ReportEngine*> engine_of(bridge::CallContext& c) {
  // The result is a plain pointer that owns nothing, so it is for use within the call and should
  // not be stored.
  auto e = c.service_ptr<report::ReportEngine>();
  if (!e) return fail(AppError::Report("The report engine is not available"));
  return e.get();
}

// A missing row and an unreadable path both come back as "Report not found" with the detail
// appended. It works on the caller's connection, so the caller decides how long that is held.
Result<std::string> report_file_path(db::Connection& c, const std::string& id) {
  auto row = c.query_one("SELECT file_path FROM reports WHERE id = ?1", {id});
  if (!row) return fail(AppError::Report("Report not found: {}", row.error().detail()));
  auto path = row->text(0);
  if (!path) return fail(AppError::Report("Report not found: {}", path.error().detail()));
  return *path;
}

// A report.generated event when the session belongs to a portal organisation.
struct PortalNote {
  // Never empty in a note that portal_note returns, since it gives no note for an empty
  // organisation.
  std::string org_id;
  json payload;
};

// COALESCE turns a null organisation into empty text, so one test covers both. A missing session
// or an unreadable column also gives no note rather than an error, so a report that was already
// recorded does not fail for want of its event.
std::optional<PortalNote> portal_note(db::Connection& c, const report::Report& r) {
  auto row = c.query_one(
      "SELECT card_name, operator_name, status, COALESCE(org_id, '') FROM ingest_sessions WHERE id = ?1",
      {r.session_id});
  if (!row) return std::nullopt;
  auto card = row->text(0);
  auto op = row->text(1);
  auto status = row->text(2);
  auto org = row->text(3);
  if (!card || !op || !status || !org || org->empty()) return std::nullopt;
  return PortalNote{*org,
                    json{{"report_id", r.id},
                         {"session_id", r.session_id},
                         {"report_url", r.file_path},
                         {"card_name", *card},
                         {"operator_name", *op},
                         {"status", *status},
                         {"format", r.format}}};
}

}  // namespace

void register_report_commands(bridge::Dispatcher& d) {
  register_report_types();

  d.set_handler("list_ingest_sessions", [](bridge::CallContext& c) -> Result<ojson> {
    const auto filter = filter_arg(c);
    HOLVEX_TRY(auto sessions, c.service<db::Database>().with([&](db::Connection& conn) {
      return report::query_ingest_sessions(conn, filter);
    }));
    return base::write_field_value(sessions);
  });

  d.set_handler("search_sessions", [](bridge::CallContext& c) -> Result<ojson> {
    report::SessionFilter filter;
    // Only the search text is set; the query is otherwise the one list_ingest_sessions runs.
    filter.search_query = c.get<std::string>("query");
    HOLVEX_TRY(auto sessions, c.service<db::Database>().with([&](db::Connection& conn) {
      return report::query_ingest_sessions(conn, filter);
    }));
    return base::write_field_value(sessions);
  });

  d.set_handler("get_ingest_session", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("sessionId");
    // The session and its report rows are read in one callback, on the same connection, and the
    // reply is assembled there too.
    return c.service<db::Database>().with([&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto data, report::load_session_report_data(conn, id));
      HOLVEX_TRY(auto rows, conn.query(report::report_select() + " WHERE session_id = ?1", {id}));
      report::SessionDetail out{std::move(data.session), {}, {}, {}, {}};
      // Flattens the per-clip entries into separate lists. Two clips with three and one checksums,
      // of which only the first has a QC result, give 2 clips, 4 checksums and 1 QC result, so the
      // lists do not line up by index.
      for (auto& e : data.clips) {
        out.clips.push_back(std::move(e.clip));
        for (auto& cs : e.checksums) out.checksums.push_back(std::move(cs));
        if (e.qc_result) out.qc_results.push_back(std::move(*e.qc_result));
      }
      for (const auto& row : rows) {
        // A single row that cannot be read fails the whole command instead of being left out.
        HOLVEX_TRY(auto r, report::report_from_row(row));
        out.reports.push_back(std::move(r));
      }
      return base::write_fields(out);
    });
  });

  d.set_handler("get_report_branding", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto* engine, engine_of(c));
    return engine->with([](report::ReportEngineData& e) { return report::to_json(report::load_report_branding(e)); });
  });

  d.set_handler("set_report_branding", [](bridge::CallContext& c) -> Result<ojson> {
    // The logo is read before the engine's lock is taken.
    HOLVEX_TRY(auto branding,
               report::make_report_branding(c.opt<std::string>("companyName"), c.opt<std::string>("logoPath")));
    // Reading the logo can take longer than the caller waits. Once the caller has been answered,
    // saving would change the branding behind a call that was reported as failed, so the command
    // stops before it reaches the engine.
    if (c.caller_answered()) return fail(AppError::Report("The branding was not saved: its logo answered too late"));
    HOLVEX_TRY(auto* engine, engine_of(c));
    HOLVEX_TRY_VOID(engine->with(
        [&](report::ReportEngineData& e) { return report::save_report_branding(e, branding); }));
    // Replies with the branding just built, without reading it back from the engine.
    return report::to_json(branding);
  });

  d.set_handler("generate_report", [](bridge::CallContext& c) -> Result<ojson> {
    const auto session_id = c.get<std::string>("sessionId");
    const auto format = c.get<std::string>("format");
    const auto template_id = c.opt<std::string>("templateId");
    // The portal engine is optional; without it no note is made and nothing is queued.
    auto portal = c.app().services().get<portal_sync::PortalSyncEngine>();
    HOLVEX_TRY(auto* engine, engine_of(c));
    std::optional<PortalNote> note;
    auto& database = c.service<db::Database>();
    // The page is rendered into its file (wkhtmltopdf for a PDF) holding either lock only for
    // a step at a time, and the row is added after.
    HOLVEX_TRY(auto r, report::write_session_report(*engine, database, session_id, format, template_id));
    // The portal event is queued after the lock is released, since queuing takes it itself.
    HOLVEX_TRY_VOID(database.with([&](db::Connection& conn) -> Result<void> {
      // The row goes in before the note is looked up, and a failed insert returns at once, so no
      // event is queued for a report that has no row.
      HOLVEX_TRY_VOID(report::insert_report_row(conn, r));
      if (portal) note = portal_note(conn, r);
      return {};
    }));
    // A failure to queue is only logged, because by now the report's file and row both exist and
    // the command has done its work.
    if (note) {
      auto queued = portal_sync::enqueue_portal_event(*portal->database(), "report.generated", r.id, r.generated_at,
                                                      note->org_id, std::nullopt, note->payload);
      if (!queued)
        base::log::logger("holvex_lib::report")->warn("Failed to enqueue report sync event: {}", queued.error().message());
    }
    return report::to_json(r);
  });

  d.set_handler("get_report", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("reportId");
    return c.service<db::Database>().with([&](db::Connection& conn) -> Result<ojson> {
      auto row = conn.query_one(report::report_select() + " WHERE id = ?1", {id});
      // Worded as in report_file_path, so a missing report reads the same whichever command asked
      // for it.
      if (!row) return fail(AppError::Report("Report not found: {}", row.error().detail()));
      auto r = report::report_from_row(*row);
      if (!r) return fail(AppError::Report("Report not found: {}", r.error().detail()));
      return report::to_json(*r);
    });
  });

  d.set_handler("list_reports", [](bridge::CallContext& c) -> Result<ojson> {
    // The filter is read (a malformed one fails at the bridge) but narrows nothing.
    return c.service<db::Database>().with([&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(auto rows, conn.query(report::report_select() + " ORDER BY generated_at DESC"));
      // Starts as an array so that a table without reports is answered with [] and not null.
      ojson out = ojson::array();
      for (const auto& row : rows) {
        HOLVEX_TRY(auto r, report::report_from_row(row));
        out.push_back(report::to_json(r));
      }
      return out;
    });
  });

  d.set_handler("get_report_html", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("reportId");
    return c.service<db::Database>().with([&](db::Connection& conn) -> Result<ojson> {
      HOLVEX_TRY(const std::string path, report_file_path(conn, id));
      // The stored path is mapped to the report's HTML page, which for a PDF is a separate file.
      // The size limit keeps an oversized page from being loaded whole into the reply.
      auto bytes = base::read_bounded(report::report_html_path(path), {report::kMaxReportHtmlBytes});
      if (!bytes) return fail(AppError::Report("Cannot read report HTML: {}", bytes.error().message()));
      // JSON text has to be valid UTF-8, and writing the reply out would fail on other bytes, so
      // they are refused here with a clear message.
      if (!base::is_valid_utf8(*bytes)) return fail(AppError::Report("Cannot read report HTML: stream did not contain valid UTF-8"));
      return ojson(*bytes);
    });
  });

  d.set_handler("export_report", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("reportId");
    const auto dest = c.get<std::string>("destPath");
    // Checked before the report is looked up: ".." first, then a folder that exists.
    if (const fs::path parent = fs::path(dest).parent_path(); !parent.empty() && fs::path(dest) != parent) {
      // Called for its check alone. For "/out/a.pdf" it checks "/out"; a bare "a.pdf" has an empty
      // parent and skips it, and so does "/", which is its own parent.
      HOLVEX_TRY(auto resolved, base::resolve_user_path(parent.string()));
      (void)resolved;
    }
    // The connection is needed only for this lookup and is given back before the copy starts.
    HOLVEX_TRY(const std::string path, c.service<db::Database>().with(
                                           [&](db::Connection& conn) { return report_file_path(conn, id); }));
    // Copied with no lock held: the destination may be slow (a network share, a FIFO). The copy
    // goes to a name of its own beside the destination and is renamed into place once whole:
    // a share that stalls or fails midway leaves the file that was there untouched, and a
    // copy whose caller was already told it failed replaces nothing.
    const fs::path target(dest);
    // Sharing the destination's folder keeps the later rename within one file system, where it can
    // replace the target in a single step. The UUID keeps two exports to the same folder from
    // writing to one temporary file.
    const fs::path temp = target.parent_path() / (".holvex-export-" + base::uuid_v4() + ".part");
    std::error_code ec;
    // Uses an error code of its own, so that cleaning up does not overwrite the failure in `ec`
    // that is about to be reported.
    const auto drop = [&] {
      std::error_code rm;
      fs::remove(temp, rm);
    };
    fs::copy_file(path, temp, fs::copy_options::none, ec);
    if (!ec) {
      // The copy is flushed to disk before the rename, so the final name is not given to data that
      // is still only in memory. O_NOFOLLOW makes the open fail if the temporary name is a
      // symbolic link.
      const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      // errno is saved before close, which may change it. A failed open skips fsync and is
      // reported through the same path.
      if (fd < 0 || ::fsync(fd) != 0) ec = std::error_code(errno, std::generic_category());
      if (fd >= 0) ::close(fd);
    }
    if (ec) {
      drop();
      return fail(AppError::Report("Failed to export report: {}", ec.message()));
    }
    // The last check before the destination changes: up to here only the temporary file has been
    // written, and dropping it undoes the export.
    if (c.caller_answered()) {
      drop();
      return fail(AppError::Report("The report was not exported: its destination answered too late"));
    }
    // An existing file at the target is replaced here. If the rename fails, that file stays and
    // the temporary copy is removed.
    fs::rename(temp, target, ec);
    if (ec) {
      drop();
      return fail(AppError::Report("Failed to export report: {}", ec.message()));
    }
    return ojson(nullptr);
  });

  d.set_handler("delete_report", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("reportId");
    return c.service<db::Database>().with([&](db::Connection& conn) -> Result<ojson> {
      // An unknown id skips the file step, and the DELETE then matches nothing, so deleting a
      // report twice succeeds both times.
      if (auto path = report_file_path(conn, id)) {
        std::error_code ec;
        // Errors from removing files are ignored, so a report whose file is already gone can still
        // be taken off the list.
        fs::remove(*path, ec);
        // A PDF has its HTML page beside it as a second file, which has to go as well.
        if (path->ends_with(".pdf")) fs::remove(report::report_html_path(*path), ec);
      }
      HOLVEX_TRY_VOID(conn.execute("DELETE FROM reports WHERE id = ?1", {id}));
      return ojson(nullptr);
    });
  });

  d.set_handler("list_report_templates", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto list, c.service<db::Database>().with(
                              [](db::Connection& conn) { return report::list_report_templates(conn); }));
    return base::write_field_value(list);
  });

  d.set_handler("create_report_template", [](bridge::CallContext& c) -> Result<ojson> {
    const json& value = c.arg("template");
    // Only a name that is text is measured here; any other shape is passed on for
    // create_report_template to judge. The order of the tests matters, because indexing a const
    // JSON object by a key it lacks is undefined.
    if (value.is_object() && value.contains("name") && value["name"].is_string())
      HOLVEX_TRY_VOID(check_new_name("A template's name", value["name"].get_ref<const std::string&>()));
    HOLVEX_TRY(auto t, c.service<db::Database>().with(
                           [&](db::Connection& conn) { return report::create_report_template(conn, value); }));
    return report::to_json(t);
  });

  d.set_handler("update_report_template", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const json& updates = c.arg("updates");
    // An update that carries no name skips the length check and leaves the rest to
    // update_report_template.
    if (updates.is_object() && updates.contains("name") && updates["name"].is_string())
      HOLVEX_TRY_VOID(check_new_name("A template's name", updates["name"].get_ref<const std::string&>()));
    HOLVEX_TRY(auto t, c.service<db::Database>().with(
                           [&](db::Connection& conn) { return report::update_report_template(conn, id, updates); }));
    return report::to_json(t);
  });

  d.set_handler("delete_report_template", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    HOLVEX_TRY_VOID(c.service<db::Database>().with(
        [&](db::Connection& conn) { return report::delete_report_template(conn, id); }));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
