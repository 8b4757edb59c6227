// A farm peer's message: a line from the network opened under the cluster's key, and the same
// text as a body a peer holding the key signed, answered as the coordinator answers a
// heartbeat. The coordinator's database lives in the scratch folder; before each input it holds
// the same two jobs of worker "wb" (one queued, one running), so a heartbeat can take the one
// and report the end of the other.
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/json_reader.hpp"
#include "db/database.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/link.hpp"
#include "scratch.hpp"

namespace {

using namespace holvex;

constexpr std::string_view kKey = "fuzz-cluster-key";

render_farm::LinkServerContext& server() {
  static render_farm::LinkServerContext* ctx = [] {
    auto* c = new render_farm::LinkServerContext;
    c->psk = std::string(kKey);
    // The seeds carry fixed times: only a time a century away is stale here.
    c->heartbeat_timeout_secs = 100u * 366 * 24 * 3600;
    c->registry = std::make_shared<render_farm::WorkerRegistry>();
    c->coordinator = std::make_shared<render_farm::FarmCoordinator>(30);
    auto db = db::Database::open(fuzz::fresh_dir("farm-link") / "holvex.db");
    if (!db) std::abort();
    c->db = *db;
    return c;
  }();
  return *ctx;
}

void reset(render_farm::LinkServerContext& s) {
  if (!s.db->execute("DELETE FROM jobs")) std::abort();
  if (!s.db->execute("INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to) VALUES "
                     "('j1', 'backup', 'queued', '{}', 'j1', 'wb'), ('j2', 'backup', 'running', '{}', 'j2', 'wb')"))
    std::abort();
  {
    std::unique_lock lock(s.registry->mu);
    s.registry->value.clear();
  }
  std::unique_lock lock(s.coordinator->job_assignments.mu);
  s.coordinator->job_assignments.value.clear();
}

// The answer is always an object: the jobs handed out and the ends acknowledged, or an error.
void answer(render_farm::LinkServerContext& s, const json& body) {
  const json a = render_farm::handle_heartbeat(s, body, "192.0.2.1");
  if (!a.is_object()) std::abort();
  if (!a.contains("error") && (!a.contains("acked") || !a["acked"].is_array() || !a.contains("jobs") ||
                               !a["jobs"].is_array()))
    std::abort();
  // The answer goes back signed: it must open again as it was.
  auto back = render_farm::open_line(kKey, render_farm::sign_line(kKey, to_json_text(a)));
  if (!back || *back != a) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto& s = server();
  reset(s);
  if (auto opened = render_farm::open_line(kKey, text)) answer(s, *opened);

  auto parsed = base::parse_json_text(text, AppError::Kind::RenderFarm);
  if (!parsed) return 0;
  // What a key holder signs opens again, unchanged (a body at the reader's depth limit is
  // one level too deep once wrapped, and refused).
  auto again = render_farm::open_line(kKey, render_farm::sign_line(kKey, to_json_text(parsed->value)));
  if (!again) return 0;
  if (*again != parsed->value) std::abort();
  answer(s, *again);
  return 0;
}
