// A heartbeat as a worker of the cluster sends it (signature already checked): any JSON value,
// answered with jobs or an error, never a throw. One database for the process, its rows kept
// between inputs so ends meet jobs that earlier inputs handed out.
#include <memory>

#include "base/json.hpp"
#include "db/database.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/link.hpp"
#include "scratch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace holvex;
  static const auto ctx = [] {
    auto c = std::make_shared<render_farm::LinkServerContext>();
    c->psk = "fuzz-key";
    c->registry = std::make_shared<render_farm::WorkerRegistry>();
    c->coordinator = std::make_shared<render_farm::FarmCoordinator>(30);
    auto db = db::Database::open(fuzz::scratch_root() / "holvex.db");
    if (!db) std::abort();
    c->db = *db;
    (void)c->db->execute(
        "INSERT INTO jobs (id, job_type, status, payload_json, created_at, assigned_to) VALUES "
        "('j1', 'backup', 'queued', '{}', 'j1', 'wb'), ('j2', 'backup', 'running', '{}', 'j2', 'wb')");
    return c;
  }();
  const json body = json::parse(fuzz::as_text(data, size), nullptr, false);
  if (body.is_discarded()) return 0;
  (void)render_farm::handle_heartbeat(*ctx, body, "127.0.0.1");
  return 0;
}
