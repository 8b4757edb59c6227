// A workflow as an import (or a portal deployment) brings it: the export text, then each
// step's settings run as the engine runs them, on a database of the target's own. The
// job-backed kinds queue their payload (checked to be the settings plus the step's ids); the
// notification kind finds channel "off" (disabled) or none. The kinds that copy or upload
// files are not run. A notification's e-mail settings ("from_address", "to_address") and its
// subject and body are read into the message text as the mail channel would build it.
#include <cstdlib>
#include <optional>

#include "base/json_reader.hpp"
#include "db/database.hpp"
#include "workflow/db.hpp"
#include "workflow/mail.hpp"
#include "workflow/portable.hpp"
#include "workflow/steps.hpp"
#include "scratch.hpp"

namespace {

using namespace holvex;

std::optional<workflow::QueuedJob> g_queued;

workflow::StepServices& services() {
  static workflow::StepServices* s = [] {
    auto* out = new workflow::StepServices;
    auto db = db::Database::open(fuzz::fresh_dir("workflow") / "holvex.db");
    if (!db) std::abort();
    out->db = *db;
    workflow::NotificationChannel off{"off", "Off", "email", "{}", false, "2026-12-17T18:00:00Z"};
    if (!out->db->with([&](db::Connection& c) { return workflow::insert_channel(c, out->key, off); })) std::abort();
    out->jobs.insert = [](db::Connection&, const workflow::QueuedJob& job) -> Result<void> {
      g_queued = job;
      return {};
    };
    return out;
  }();
  return *s;
}

std::string setting(const json& cfg, const char* key, std::string fallback) {
  if (cfg.is_object())
    if (auto it = cfg.find(key); it != cfg.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// The header block of a built message: every line a "Name: value" header or a folded
// continuation, every line break a CRLF.
void check_message(const std::string& text) {
  const auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) std::abort();
  std::size_t at = 0;
  while (at < end) {
    auto eol = text.find("\r\n", at);
    const std::string_view line(text.data() + at, eol - at);
    if (line.empty()) std::abort();
    if (line[0] != ' ' && line[0] != '\t') {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) std::abort();
      for (char c : line.substr(0, colon))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
    }
    at = eol + 2;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) std::abort();
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) std::abort();
  }
}

void mail_of(const json& cfg) {
  auto from = workflow::parse_mailbox(setting(cfg, "from_address", "Holvex <holvex@example.com>"));
  auto to = workflow::parse_mailbox(setting(cfg, "to_address", "dit@example.com"));
  if (!from || !to) return;
  auto text = workflow::build_message(
      {*from, *to, setting(cfg, "subject", "Workflow Notification"), setting(cfg, "body", "A workflow step has completed.")},
      std::chrono::system_clock::time_point{}, "fuzz");
  if (text) check_message(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto w = workflow::read_workflow_export(fuzz::as_text(data, size));
  if (!w) return 0;
  auto& s = services();
  int n = 0;
  for (const auto& e : w->steps) {
    if (++n > 16) break;
    if (e.step_type == "file_delivery" || e.step_type == "s3_upload") continue;
    workflow::WorkflowStep step{"st" + std::to_string(n), "wf", e.step_type, e.name, e.sort_order, e.config_json,
                                e.on_failure, e.enabled};
    const json cfg = workflow::step_config(step.config_json);
    if (!cfg.is_object() && !cfg.is_array() && !cfg.is_primitive()) std::abort();
    g_queued.reset();
    auto out = workflow::execute_workflow_step(s, step, "ex1");
    if (out && g_queued) {
      // The payload is the settings with the step's ids, and JSON the reader takes again.
      auto payload = base::parse_json_text(g_queued->payload_json, AppError::Kind::Workflow);
      if (!payload) std::abort();
      if (payload->value.is_object() && (payload->value.value("step_id", "") != step.id ||
                                         payload->value.value("execution_id", "") != "ex1"))
        std::abort();
    }
    if (e.step_type == "notification") mail_of(cfg);
  }
  return 0;
}
