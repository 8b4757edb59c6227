// The farm link's messages: a line from the network opened under the cluster's key, and the
// same text as a body a peer holding the key signed, answered as the coordinator answers a
// heartbeat (a database of its own in the scratch folder, no queued rows).
#include <cstdlib>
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
    c->registry = std::make_shared<render_farm::WorkerRegistry>();
    auto db = db::Database::open(fuzz::fresh_dir("farm-link") / "holvex.db");
    if (!db) std::abort();
    c->db = *db;
    return c;
  }();
  return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)render_farm::open_line(kKey, text);

  auto parsed = base::parse_json_text(text, AppError::Kind::RenderFarm);
  if (!parsed) return 0;
  // What a key holder signs opens again, unchanged (a body at the reader's depth limit is
  // one level too deep once wrapped, and refused).
  auto again = render_farm::open_line(kKey, render_farm::sign_line(kKey, to_json_text(parsed->value)));
  if (!again) return 0;
  if (*again != parsed->value) std::abort();
  auto& s = server();
  (void)render_farm::handle_heartbeat(s, *again, "192.0.2.1");
  std::unique_lock lock(s.registry->mu);
  s.registry->value.clear();
  return 0;
}
