// A farm peer's message as the listener reads it once a handshake under the cluster key is
// done: a header line and the body it announces, fed in pieces of the sizes the input's first
// byte picks (as reads return them), then answered as the coordinator answers a heartbeat. The
// same text is also answered as a whole body. The coordinator's database lives in the scratch
// folder; before each input it holds the same jobs of worker "wb" (one queued, two running, one
// of them cancelled here), so a heartbeat can take one, report the end of another, refuse one,
// leave one out and be told to stop one.
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/json_reader.hpp"
#include "db/database.hpp"
#include "render_farm/channel.hpp"
#include "render_farm/coordinator.hpp"
#include "render_farm/link.hpp"
#include "hostile_replies.hpp"
#include "scratch.hpp"

namespace {

using namespace holvex;

render_farm::LinkServerContext& server() {
  static render_farm::LinkServerContext* ctx = [] {
    auto* c = new render_farm::LinkServerContext;
    c->instance_id = "coord";
    c->session = "coordinator-session";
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

// A reply body: the coordinator's session and lease, the request it answers as the request
// named it, and the jobs handed out, the ends acknowledged and the jobs to stop, or an error.
void check_reply(const std::string& body, const json& request) {
  auto parsed = base::parse_json_text(body, AppError::Kind::RenderFarm);
  if (!parsed || !parsed->value.is_object()) std::abort();
  const json& a = parsed->value;
  if (a.value("session", json()) != "coordinator-session" || !a.contains("lease_secs") ||
      !a["lease_secs"].is_number_unsigned())
    std::abort();
  const json re = a.value("re", json());
  if (!re.is_null()) {
    if (!request.is_object() || re["request"] != request.value("request", json()) ||
        re["session"] != request.value("session", json()))
      std::abort();
  }
  if (a.contains("error")) return;
  if (!string_list(a, "acked") || !string_list(a, "cancel") || !a.contains("jobs") || !a["jobs"].is_array())
    std::abort();
}

void feed(std::string_view text) {
  auto& s = server();

  // As it comes off the channel: in pieces, a header line first. Anything but a header of this
  // version announcing at most the bound is refused before its body is read.
  if (!text.empty()) {
    reset(s);
    const std::size_t piece = 1 + static_cast<unsigned char>(text[0]) % 64;
    const auto rest = text.substr(1);
    auto budget = std::make_shared<render_farm::BodyBudget>(render_farm::kMaxBodiesBeingRead);
    render_farm::FrameReader reader(budget);
    std::size_t at = 0;
    while (at < rest.size() && reader.state() == render_farm::FrameReader::State::NeedMore) {
      std::size_t used = 0;
      reader.feed(rest.substr(at, piece), &used);
      if (used == 0 && reader.state() == render_farm::FrameReader::State::NeedMore) std::abort();
      at += used;
      if (budget->used() > budget->limit()) std::abort();
    }
    if (reader.state() == render_farm::FrameReader::State::Done) {
      const std::string body = reader.take_body();
      if (budget->used() != 0) std::abort();
      if (auto reply = render_farm::answer_request_body(s, body, "192.0.2.1")) {
        auto request = base::parse_json_text(body, AppError::Kind::RenderFarm);
        if (!request) std::abort();
        check_reply(*reply, request->value);
      }
    }
    // The whole of it at once is read the same way.
    reset(s);
    auto whole = render_farm::answer_request(s, rest, "192.0.2.1");
    if (whole && reader.state() != render_farm::FrameReader::State::Done) std::abort();
  }

  // The same text as the body of a key holder's message: answered, naming its request.
  auto parsed = base::parse_json_text(text, AppError::Kind::RenderFarm);
  if (!parsed) return;
  reset(s);
  auto reply = render_farm::answer_request_body(s, text, "192.0.2.1");
  if (!reply) std::abort();
  check_reply(*reply, parsed->value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  holvex::fuzz::with_hostile_json_replies([](const std::string& reply) {
    feed(reply);
    // And as the body of a whole frame, read in pieces.
    feed("\x3f" + render_farm::frame_message(reply));
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  feed(holvex::fuzz::as_text(data, size));
  return 0;
}
