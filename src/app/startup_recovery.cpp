/*
 * Settles the operations a previous session left open in the journal. Each entry's type selects
 * how its paths are checked on disk, and leftovers are removed or an interrupted history write is
 * finished. The branches only fill in a reason; the end of the loop turns it into the entry's
 * state, or marks the entry completed when there is none. The pass must run before new jobs start,
 * since it deletes and renames files that a running job could still be writing.
 */
#include "app/startup_recovery.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "db/database.hpp"
#include "db/journal.hpp"
#include "mhl/ascmhl_chain.hpp"
#include "mhl/ascmhl_history.hpp"
#include "mhl/file_io.hpp"
#include "report/generate.hpp"

namespace holvex::app {

namespace fs = std::filesystem;

namespace {

// Twelve characters long, the same number the copy_temp branch compares the name's length with, so
// the two change together.
constexpr std::string_view kPartSuffix = ".holvex-part";

// An optional path as the log shows it: None, or Some("...") with the text escaped.
std::string debug_opt(const std::optional<std::string>& p) {
  // The quotes keep a path that reads None apart from an absent one, and escaped line breaks keep
  // an entry on one log line: a"b is shown as Some("a\"b").
  if (!p) return "None";
  std::string out = "Some(\"";
  for (char ch : *p) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += ch;
    }
  }
  return out + "\")";
}

// Answers nothing when the path is missing or its size cannot be read, so the caller can tell an
// unknown size from an empty file. Links are followed.
std::optional<std::uintmax_t> size_of(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  auto n = fs::file_size(path, ec);
  // file_size reports an error for a folder, which then counts as 0 bytes; a pipe or device stays
  // unknown.
  if (ec) return fs::is_directory(st) ? std::optional<std::uintmax_t>(0) : std::nullopt;
  return n;
}

// The error_code form keeps a failed removal from throwing, which would end the pass before the
// remaining entries are handled. A link is removed itself, not its target.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

void recover_operation_journal(db::Database& db) {
  auto log = base::log::logger("holvex_lib");
  auto entries = db::journal_list_incomplete(db);
  // An unreadable journal does not stop the start; no file is touched and no entry changes.
  if (!entries) {
    log->error("Failed to read operation journal on startup: {}", entries.error().message());
    return;
  }
  if (entries->empty()) return;
  log->warn("Found {} incomplete operation(s) from a previous session", entries->size());

  for (const auto& e : *entries) {
    log->warn("Incomplete op #{}: type={}, source={}, dest={}, started={}", e.id, e.op_type, debug_opt(e.source_path),
              debug_opt(e.dest_path), e.created_at);
    std::optional<std::string> reason;  // nothing = completed

    if (e.op_type == "copy_temp") {
      if (e.dest_path) {
        const fs::path p(*e.dest_path);
        const std::string name = p.filename().string();
        // symlink_status does not follow links, so a link or folder carrying the suffix is left
        // alone. A missing file gives a type that is not regular and needs no separate test.
        std::error_code ec;
        // Only our own temporary part files are ever deleted here.
        if (name.size() >= 12 && name.ends_with(kPartSuffix) && fs::is_regular_file(fs::symlink_status(p, ec))) {
          log->warn("Removing interrupted copy temp file {}", *e.dest_path);
          remove_quietly(*e.dest_path);
        }
      }
      reason = "interrupted; temp file removed";
    } else if (e.op_type == "hash_and_copy") {
      if (!e.dest_path) {
        log->warn("Journal entry #{} has no dest_path, marking failed", e.id);
        reason = "missing dest_path";
      } else if (!e.source_path) {
        log->warn("Journal entry #{} has no source_path, marking failed", e.id);
        reason = "missing source_path";
        // With no source recorded there is no size to compare with, so a regular file at the
        // destination is treated as partial. A recorded source that has since vanished is handled
        // differently below: there the destination is kept.
        std::error_code ec;
        if (fs::is_regular_file(*e.dest_path, ec)) {
          log->warn("Removing partial file: {}", *e.dest_path);
          remove_quietly(*e.dest_path);
        }
      } else {
        std::error_code ec;
        if (!fs::exists(*e.dest_path, ec)) {
          log->warn("Dest file {} does not exist for journal entry #{}, marking failed", *e.dest_path, e.id);
          reason = "dest file missing (interrupted before completion)";
        } else {
          const auto src = size_of(*e.source_path);
          const auto dst = size_of(*e.dest_path);
          // Both sizes must be known before they are dereferenced in the comparison. An unknown
          // one closes the entry as failed and leaves the destination in place.
          if (!dst) {
            log->warn("Journal entry #{}: cannot determine file status, marking failed", e.id);
            reason = "unable to stat files";
          } else if (!src) {
            log->warn("Journal entry #{}: source gone, dest exists but unverifiable. Keeping dest, marking failed.",
                      e.id);
            reason = "source file missing, cannot verify";
          } else if (*src != *dst) {
            log->warn("Journal entry #{}: size mismatch (source={}, dest={}), removing partial file", e.id, *src, *dst);
            remove_quietly(*e.dest_path);
            reason = fmt::format("partial copy: source={} dest={}", *src, *dst);
          } else {
            log->info("Journal entry #{}: dest matches source size ({}), marking completed", e.id, *src);
          }
        }
      }
    } else if (e.op_type == mhl::kHistoryWriteJournalOp) {
      // Only a history folder of ours, never a link: the repair renames and removes only
      // our own temporary files there, and only while no job runs yet.
      std::error_code ec;
      const bool history = e.dest_path && fs::path(*e.dest_path).filename() == mhl::kAscMhlFolder &&
                           fs::is_directory(fs::symlink_status(*e.dest_path, ec));
      if (!history) {
        reason = "interrupted; no history folder to finish";
      } else {
        // A finished chain leaves the reason empty, so the entry is completed. Otherwise the count
        // decides the text: with 2 files removed it reads "interrupted; 2 unfinished history
        // file(s) removed".
        const mhl::HistoryRepair repair = mhl::finish_interrupted_history_write(*e.dest_path);
        if (repair.chain_finished) log->info("Journal entry #{}: the ASC MHL chain write was finished", e.id);
        else reason = repair.removed > 0 ? fmt::format("interrupted; {} unfinished history file(s) removed", repair.removed)
                                         : std::string("interrupted; the history was left as it was");
      }
    } else if (e.op_type == report::kReportWriteJournalOp) {
      // A report file cut before its rename (or after a rename that links, then unlinks): only
      // our own temporary file goes, never followed; the report under its name stays.
      std::error_code ec;
      // The test for a path comes first because the other two dereference it. A temporary file
      // that is already gone is not a regular file, so it takes the other branch without raising
      // an error.
      const bool ours = e.dest_path && fs::path(*e.dest_path).filename().string().ends_with(mhl::kAtomicTempSuffix) &&
                        fs::is_regular_file(fs::symlink_status(*e.dest_path, ec));
      if (ours) {
        log->warn("Removing the unfinished report file {}", *e.dest_path);
        remove_quietly(*e.dest_path);
        // Unflushed, the removal may come back after a cut: the next start removes it again.
        (void)base::sync_folder(fs::path(*e.dest_path).parent_path());
        reason = "interrupted; temporary report file removed";
      } else {
        reason = "interrupted; no temporary report file was left";
      }
    } else {
      // The paths of an unknown type are left untouched, as nothing here tells what they mean; the
      // entry is still given a state so that it does not stay open.
      log->warn("Unknown journal op type '{}', marking as failed", e.op_type);
      reason = "unknown op type on recovery";
    }

    // An entry whose state cannot be written stays open: the next start recovers it again.
    if (reason) (void)db::journal_set_state(db, e.id, *reason);
    else (void)db::journal_complete(db, e.id);
  }
}

}  // namespace holvex::app
