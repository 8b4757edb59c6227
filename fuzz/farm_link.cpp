// A farm peer's message: the bytes of one request as the listener takes them (a signed header
// line, then the body it announces), and the same text as a body a peer holding the key sealed,
// answered as the coordinator answers a heartbeat. The coordinator's database lives in the
// scratch folder; before each input it holds the same jobs of worker "wb" (one queued, two
// running, one of them cancelled here), so a heartbeat can take one, report the end of another,
// leave one out and be told to stop one.
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/json_reader.hpp"
#include "db/database.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/link.hpp"
#include "hostile_replies.hpp"
#include "scratch.hpp"

namespace {

using namespace holvex;

constexpr std::string_view kKey = "fuzz-cluster-key";

render_farm::LinkServerContext& server() {
  static render_farm::LinkServerContext* ctx = [] {
    auto* c = new render_farm::LinkServerContext;
    c->psk = std::string(kKey);
    c->instance_id = "coord";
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
                     "('j1', 'backup', 'queued', '{}', 'j1', 'wb'), ('j2', 'backup', 'running', '{}', 'j2', 'wb'), "
                     "('j3', 'backup', 'running', '{}', 'j3', 'wb')"))
    std::abort();
  {
    std::unique_lock lock(s.registry->mu);
    s.registry->value.clear();
  }
  {
    std::unique_lock lock(s.cancels->mu);
    s.cancels->value = {"j3"};
  }
  {
    std::unique_lock lock(s.unlisted->mu);
    s.unlisted->value.clear();
  }
  s.removed->clear();
  std::unique_lock lock(s.coordinator->job_assignments.mu);
  s.coordinator->job_assignments.value.clear();
}

bool string_list(const json& a, const char* key) {
  if (!a.contains(key) || !a[key].is_array()) return false;
  for (const auto& v : a[key])
    if (!v.is_string()) return false;
  return true;
}

// A reply the listener sends: a sealed message under the key, answering `counter`, whose body
// is the jobs handed out, the ends acknowledged and the jobs to stop, or an error.
void check_reply(const std::string& reply, std::uint64_t counter) {
  const auto nl = reply.find('\n');
  if (nl == std::string::npos) std::abort();
  auto h = render_farm::open_header(kKey, std::string_view(reply).substr(0, nl + 1));
  if (!h || h->re != counter || h->from != "coord") std::abort();
  auto a = render_farm::open_body(kKey, *h, std::string_view(reply).substr(nl + 1));
  if (!a || !a->is_object()) std::abort();
  if (a->contains("error")) return;
  if (!string_list(*a, "acked") || !string_list(*a, "cancel") || !a->contains("jobs") || !(*a)["jobs"].is_array())
    std::abort();
}

void feed(std::string_view text) {
  auto& s = server();

  // As it comes off the network: anything but a message sealed under the key gets no answer,
  // or the signed refusal an earlier protocol's station reads.
  reset(s);
  const auto nl = text.find('\n');
  if (nl != std::string_view::npos) {
    auto h = render_farm::open_header(kKey, text.substr(0, nl + 1));
    if (h && (h->length > render_farm::kMaxBody || h->counter == 0 || h->from.empty())) std::abort();
    auto reply = render_farm::answer_request(s, text, "192.0.2.1");
    if (reply && h) check_reply(*reply, h->counter);
    if (reply && !h && !render_farm::open_line(kKey, *reply)) std::abort();
  }

  // The same text as the body of a key holder's message: answered, under a fresh counter.
  auto parsed = base::parse_json_text(text, AppError::Kind::RenderFarm);
  if (!parsed) return;
  reset(s);
  const std::uint64_t counter = render_farm::next_message_counter();
  auto sealed = render_farm::seal_message(kKey, "wb", counter, std::nullopt, to_json_text(parsed->value));
  if (!sealed) return;
  auto reply = render_farm::answer_request(s, *sealed, "192.0.2.1");
  // A body at the reader's depth limit is refused once read back; anything else is answered.
  if (reply) check_reply(*reply, counter);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  holvex::fuzz::with_hostile_json_replies([](const std::string& reply) {
    feed(reply);
    // And as what follows a header line that no key holder signed.
    feed("HOLVEX/1 fuzz\n" + reply);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  feed(holvex::fuzz::as_text(data, size));
  return 0;
}
