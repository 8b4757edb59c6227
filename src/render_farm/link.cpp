#include "render_farm/link.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "base/events.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "model/events.hpp"
#include "platform/hostname.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"

namespace holvex::render_farm {

namespace {

using asio::ip::tcp;


auto log() { return base::log::logger("holvex_lib::render_farm::coordinator"); }

std::string hex(const unsigned char* p, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// A field of a peer's message as a T: the fallback when absent, an error when of another type
// (a signed message from a peer of another version must not stop the link).
template <class T>
Result<T> peer_field(const json& message, const char* key, T fallback) {
  if (!message.is_object())
    return fail(AppError::RenderFarm("Farm message {}: expected a map", base::describe_json_value(message)));
  const auto it = message.find(key);
  if (it == message.end()) return fallback;
  auto v = base::read_json_value<T>(*it, {AppError::Kind::RenderFarm});
  if (!v) return fail(AppError::RenderFarm("Farm message field `{}`: {}", key, v.error().detail()));
  return v;
}

// A job's end as a worker reports it.
struct EndedJob {
  std::string id;
  std::string status;  // "completed", "cancelled" or "failed"
  std::string result_json;
  std::optional<std::string> error;
};

// Every end of the heartbeat, read before any is recorded; entries without a job id are skipped.
Result<std::vector<EndedJob>> ended_jobs(const json& body) {
  std::vector<EndedJob> out;
  if (!body.contains("ended") || !body["ended"].is_array()) return out;
  for (const auto& e : body["ended"]) {
    if (!e.is_object() || !e.contains("job_id") || !e["job_id"].is_string()) continue;
    EndedJob end;
    end.id = e["job_id"].get<std::string>();
    HOLVEX_TRY(auto status, peer_field<std::string>(e, "status", ""));
    end.status = status == "completed" || status == "cancelled" ? status : "failed";
    HOLVEX_TRY(end.result_json, peer_field<std::string>(e, "result_json", "{}"));
    HOLVEX_TRY(end.error, peer_field<std::optional<std::string>>(e, "error", std::nullopt));
    out.push_back(std::move(end));
  }
  return out;
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
           body.size(), md, &len) == nullptr ||
      len == 0)
    return {};
  return hex(md, len);
}

std::string sign_line(std::string_view psk, std::string_view body_json) {
  return "{\"body\":" + std::string(body_json) + ",\"sig\":\"" + hmac_sha256_hex(psk, body_json) + "\"}\n";
}

Result<json> open_line(std::string_view psk, std::string_view line) {
  // The line comes from the network before its signature is checked: the project's reader
  // bounds its nesting, so a deep body cannot exhaust the stack when it is written out below.
  auto parsed = base::parse_json_text(line, AppError::Kind::RenderFarm);
  if (!parsed) return fail(AppError::RenderFarm("Malformed farm message"));
  const json j = std::move(parsed->value);
  if (!j.is_object() || !j.contains("body") || !j.contains("sig") || !j["sig"].is_string())
    return fail(AppError::RenderFarm("Malformed farm message"));
  const std::string body = to_json_text(j["body"]);
  const std::string want = hmac_sha256_hex(psk, body);
  const auto& got = j["sig"].get_ref<const std::string&>();
  if (want.empty() || got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return fail(AppError::RenderFarm("Farm message with a bad signature"));
  return j["body"];
}

const char* const kOlderPeerAnswer =
    "this station runs farm protocol version 2 and the other an older one; upgrade every station of the farm together";

const char* const kRemovedAnswer = "removed by the coordinator";

std::uint64_t next_message_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

Result<std::string> seal_message(std::string_view psk, std::string_view from, std::uint64_t counter,
                                 std::optional<std::uint64_t> re, std::string_view body_json) {
  if (body_json.size() > kMaxBody) return fail(AppError::RenderFarm("Farm message of {} bytes is too long", body_json.size()));
  const std::string mac = hmac_sha256_hex(psk, body_json);
  if (mac.empty()) return fail(AppError::RenderFarm("Farm message could not be signed"));
  json h{{"v", kFarmProtocol}, {"from", std::string(from)}, {"ctr", counter}, {"len", body_json.size()}, {"mac", mac}};
  if (re) h["re"] = *re;
  const std::string header = to_json_text(h);
  if (hmac_sha256_hex(psk, header).empty()) return fail(AppError::RenderFarm("Farm message could not be signed"));
  return sign_line(psk, header) + std::string(body_json);
}

std::expected<MessageHeader, HeaderError> open_header(std::string_view psk, std::string_view line) {
  if (line.size() > kMaxHeaderLine) return std::unexpected(HeaderError{AppError::RenderFarm("Farm message header too long"), false});
  auto opened = open_line(psk, line);
  if (!opened) return std::unexpected(HeaderError{opened.error(), false});
  const json& h = *opened;
  if (!h.is_object() || !h.contains("v"))
    return std::unexpected(HeaderError{AppError::RenderFarm("The peer runs an older farm protocol: {}", kOlderPeerAnswer), true});
  if (!h["v"].is_number_integer() || h["v"].get<std::int64_t>() != kFarmProtocol)
    return std::unexpected(HeaderError{
        AppError::RenderFarm("The peer runs farm protocol version {}, this station version {}; upgrade every station "
                             "of the farm together",
                             to_json_text(h["v"]), kFarmProtocol),
        false});
  MessageHeader out;
  auto from = peer_field<std::string>(h, "from", "");
  auto ctr = peer_field<std::uint64_t>(h, "ctr", 0);
  auto re = peer_field<std::optional<std::uint64_t>>(h, "re", std::nullopt);
  auto len = peer_field<std::uint64_t>(h, "len", 0);
  auto mac = peer_field<std::string>(h, "mac", "");
  if (!from || !ctr || !re || !len || !mac || from->empty() || *ctr == 0 || mac->empty())
    return std::unexpected(HeaderError{AppError::RenderFarm("Malformed farm message header"), false});
  if (*len > kMaxBody)
    return std::unexpected(HeaderError{AppError::RenderFarm("Farm message of {} bytes is too long", *len), false});
  out.from = std::move(*from);
  out.counter = *ctr;
  out.re = *re;
  out.length = static_cast<std::size_t>(*len);
  out.mac = std::move(*mac);
  return out;
}

Result<json> open_body(std::string_view psk, const MessageHeader& h, std::string_view body) {
  const std::string want = hmac_sha256_hex(psk, body);
  if (body.size() != h.length || want.empty() || h.mac.size() != want.size() ||
      CRYPTO_memcmp(h.mac.data(), want.data(), want.size()) != 0)
    return fail(AppError::RenderFarm("Farm message with a bad signature"));
  auto parsed = base::parse_json_text(body, AppError::Kind::RenderFarm);
  if (!parsed) return fail(AppError::RenderFarm("Malformed farm message"));
  return std::move(parsed->value);
}

bool ReplayGuard::accept(const std::string& from, std::uint64_t counter) {
  std::lock_guard lock(mu_);
  auto it = last_.find(from);
  if (it != last_.end() && counter <= it->second) return false;
  // Only key holders reach here; the bound keeps a long-running station's memory in check.
  if (it == last_.end() && last_.size() >= 4096) last_.erase(last_.begin());
  last_[from] = counter;
  return true;
}

// ---- Coordinator side ----

namespace {

Result<json> heartbeat_answer(const LinkServerContext& s, const json& body, const std::string& peer_ip) {
  const auto coordinator = s.current();
  HOLVEX_TRY(const json worker_json, peer_field<json>(body, "worker", json()));
  auto worker = worker_info_from_json(worker_json);
  if (!worker) return json{{"error", worker.error().message()}};
  HOLVEX_TRY(const auto sent_text, peer_field<std::string>(body, "sent_at", ""));
  HOLVEX_TRY(const auto ended, ended_jobs(body));
  const auto now = std::chrono::system_clock::now();
  const auto sent = base::parse_rfc3339(sent_text);
  if (!sent || std::chrono::abs(now - *sent) > std::chrono::seconds(s.heartbeat_timeout_secs)) {
    log()->warn("Refused a heartbeat of worker {} sent at {}", worker->instance_id, sent_text);
    return json{{"error", "stale heartbeat"}};
  }
  HOLVEX_TRY(const auto session, peer_field<std::string>(body, "session", ""));
  if (s.removed && !s.removed->admit(worker->instance_id, session)) {
    log()->warn("Refused a heartbeat of worker {}: removed by the coordinator", worker->instance_id);
    return json{{"error", kRemovedAnswer}};
  }
  const std::string stamp = base::format_utc_rfc3339(now);
  worker->ip_address = peer_ip;
  worker->last_heartbeat = stamp;
  {
    std::unique_lock lock(s.registry->mu);
    // Checked under the registry's lock, which the listener's stop takes to empty it.
    if (!s.open->load()) return json{{"error", "this station is no longer a coordinator"}};
    auto& list = s.registry->value;
    auto it = std::find_if(list.begin(), list.end(), [&](const WorkerInfo& w) { return w.instance_id == worker->instance_id; });
    if (it == list.end()) {
      worker->registered_at = stamp;
      list.push_back(*worker);
    } else {
      worker->registered_at = it->registered_at;
      *it = *worker;
    }
  }
  json acked = json::array();
  std::set<std::string> listed(worker->current_jobs.begin(), worker->current_jobs.end());
  for (const auto& e : ended) {
    const std::string& id = e.id;
    listed.insert(id);
    Result<int> r = 0;
    if (e.status == "completed")
      r = s.db->execute("UPDATE jobs SET status = 'completed', result_json = ?1, progress_pct = 100.0, "
                        "completed_at = ?2 WHERE id = ?3 AND assigned_to = ?4 AND status = 'running'",
                        {e.result_json, stamp, id, worker->instance_id});
    else
      r = s.db->execute("UPDATE jobs SET status = ?1, error_message = ?2, completed_at = ?3 WHERE id = ?4 AND "
                        "assigned_to = ?5 AND status = 'running'",
                        {e.status, e.error.value_or(e.status == "cancelled" ? "Job cancelled" : "failed on the worker"),
                         stamp, id, worker->instance_id});
    if (!r) {
      // Not acknowledged: the worker reports it again with its next heartbeat.
      log()->warn("The end of job {} from worker {} could not be recorded: {}", id, worker->instance_id,
                  r.error().message());
      continue;
    }
    if (*r == 0) {
      log()->warn("Ignored the end of job {} from worker {}: the job was queued again and is no longer that "
                  "worker's",
                  id, worker->instance_id);
    } else if (s.events) {
      if (e.status == "completed") base::emit(*s.events, model::events::kJobCompleted, {id, e.result_json});
      else if (e.status == "cancelled")
        base::emit(*s.events, model::events::kJobCancelled, {id, e.error.value_or("Job cancelled")});
      else base::emit(*s.events, model::events::kJobFailed, {e.error.value_or(""), id, std::nullopt});
    }
    if (coordinator) {
      std::unique_lock lock(coordinator->job_assignments.mu);
      coordinator->job_assignments.value.erase(id);
    }
    {
      std::unique_lock lock(s.cancels->mu);
      s.cancels->value.erase(id);
    }
    acked.push_back(id);
  }
  // A job handed to this worker counts as taken once a heartbeat lists it; one that two in a
  // row leave out never reached it (the reply was lost) and is queued again.
  json cancel = json::array();
  const std::set<std::string> cancelled = s.cancels->copy();
  if (auto rows = s.db->query("SELECT id FROM jobs WHERE status = 'running' AND assigned_to = ?1",
                              {worker->instance_id})) {
    for (const auto& row : *rows) {
      auto id = row.text(0);
      if (!id) continue;
      const bool wanted_stopped = cancelled.contains(*id);
      int misses = 0;
      {
        std::unique_lock lock(s.unlisted->mu);
        if (listed.contains(*id)) s.unlisted->value.erase(*id);
        else misses = ++s.unlisted->value[*id];
      }
      if (misses == 0) {
        if (wanted_stopped) cancel.push_back(*id);
        continue;
      }
      if (misses < kUnlistedHeartbeats) continue;
      {
        std::unique_lock lock(s.unlisted->mu);
        s.unlisted->value.erase(*id);
      }
      // Cancelled meanwhile: it never ran, so it ends here.
      auto back = wanted_stopped
                      ? s.db->execute("UPDATE jobs SET status = 'cancelled', error_message = 'Job cancelled', "
                                      "completed_at = ?1 WHERE id = ?2 AND assigned_to = ?3 AND status = 'running'",
                                      {stamp, *id, worker->instance_id})
                      : s.db->execute("UPDATE jobs SET status = 'queued', started_at = NULL WHERE id = ?1 AND "
                                      "assigned_to = ?2 AND status = 'running'",
                                      {*id, worker->instance_id});
      if (!back || *back == 0) continue;
      if (coordinator) {
        std::unique_lock lock(coordinator->job_assignments.mu);
        coordinator->job_assignments.value.erase(*id);
      }
      if (wanted_stopped) {
        std::unique_lock lock(s.cancels->mu);
        s.cancels->value.erase(*id);
        if (s.events) base::emit(*s.events, model::events::kJobCancelled, {*id, "Job cancelled"});
      }
      log()->warn("Job {} was handed to worker {} but {} heartbeats in a row did not list it; {}", *id,
                  worker->instance_id, kUnlistedHeartbeats, wanted_stopped ? "cancelled" : "queued again");
    }
  }
  json jobs = json::array();
  auto rows = s.db->query("SELECT id, job_type, payload_json, priority FROM jobs WHERE status = 'queued' AND "
                          "assigned_to = ?1 ORDER BY priority DESC, created_at",
                          {worker->instance_id});
  if (rows) {
    for (const auto& row : *rows) {
      auto id = row.text(0), type = row.text(1), payload = row.text(2);
      auto priority = row.i64(3);
      if (!id || !type || !payload || !priority) continue;
      auto started = s.db->execute("UPDATE jobs SET status = 'running', started_at = ?1 WHERE id = ?2 AND status = "
                                   "'queued' AND assigned_to = ?3",
                                   {stamp, *id, worker->instance_id});
      if (!started || *started == 0) continue;
      {
        std::unique_lock lock(s.unlisted->mu);
        s.unlisted->value.erase(*id);
      }
      if (coordinator) {
        std::unique_lock lock(coordinator->job_assignments.mu);
        coordinator->job_assignments.value[*id] = worker->instance_id;
      }
      jobs.push_back(json{{"id", *id}, {"job_type", *type}, {"payload_json", *payload}, {"priority", *priority}});
      log()->info("Job {} handed to worker {}", *id, worker->instance_id);
    }
  }
  return json{{"acked", acked}, {"cancel", cancel}, {"jobs", jobs}, {"sent_at", stamp}};
}

}  // namespace

json handle_heartbeat(const LinkServerContext& s, const json& body, const std::string& peer_ip) {
  auto answer = heartbeat_answer(s, body, peer_ip);
  if (!answer) {
    log()->warn("Refused a heartbeat from {}: {}", peer_ip, answer.error().detail());
    return json{{"error", answer.error().detail()}};
  }
  return std::move(*answer);
}

std::optional<std::string> answer_message(const LinkServerContext& s, const MessageHeader& h, std::string_view body,
                                          const std::string& peer_ip) {
  auto opened = open_body(s.psk, h, body);
  if (!opened) {
    log()->warn("Refused a farm message from {}: {}", peer_ip, opened.error().detail());
    return std::nullopt;
  }
  json answer;
  const json* worker = opened->is_object() && opened->contains("worker") ? &(*opened)["worker"] : nullptr;
  if (worker && worker->is_object() && worker->contains("instance_id") && (*worker)["instance_id"] != h.from) {
    log()->warn("Refused a farm message from {}: sent by {} in the name of {}", peer_ip, h.from,
                to_json_text((*worker)["instance_id"]));
    answer = json{{"error", "the heartbeat names another sender"}};
  } else {
    answer = handle_heartbeat(s, *opened, peer_ip);
  }
  auto reply = seal_message(s.psk, s.instance_id.empty() ? "coordinator" : s.instance_id, next_message_counter(),
                            h.counter, to_json_text(answer));
  if (!reply) {
    log()->error("Farm reply to {} not sent: {}", peer_ip, reply.error().detail());
    return std::nullopt;
  }
  return std::move(*reply);
}

HeaderVerdict admit_header(const LinkServerContext& s, std::string_view line, const std::string& peer_ip) {
  auto h = open_header(s.psk, line);
  if (!h) {
    log()->warn("Refused a farm message from {}: {}", peer_ip, h.error().error.detail());
    // The earlier protocol's station reads one signed line: it logs why it is refused.
    if (h.error().older_protocol) return {std::nullopt, sign_line(s.psk, to_json_text(json{{"error", kOlderPeerAnswer}}))};
    return {};
  }
  if (!s.replays->accept(h->from, h->counter)) {
    log()->warn("Refused a farm message from {}: message {} of {} was seen before (a replay)", peer_ip, h->counter,
                h->from);
    return {};
  }
  return {std::move(*h), std::nullopt};
}

std::optional<std::string> answer_request(const LinkServerContext& s, std::string_view message,
                                          const std::string& peer_ip) {
  const auto nl = message.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto verdict = admit_header(s, message.substr(0, nl + 1), peer_ip);
  if (!verdict.header) return verdict.reply;
  return answer_message(s, *verdict.header, message.substr(nl + 1), peer_ip);
}

namespace {

// Connections the listener holds at once, in all and from one address. Before its header is
// verified a connection holds at most one header line, so all of them together stay small.
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxConnectionsPerPeer = 16;
static_assert(kMaxConnections * kMaxHeaderLine <= 8 * 1024 * 1024);
constexpr auto kBodyDeadline = std::chrono::seconds(10);

// A log line that a flood would repeat is written at most once in ten seconds.
class RateLimited {
public:
  bool due() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (now < next_) return false;
    next_ = now + std::chrono::seconds(10);
    return true;
  }

private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

struct Slots {
  std::mutex mu;
  std::size_t total = 0;
  std::map<std::string, std::size_t> per_peer;
  RateLimited refused_log;

  bool take(const std::string& ip) {
    std::lock_guard lock(mu);
    auto& mine = per_peer[ip];
    if (total >= kMaxConnections || mine >= kMaxConnectionsPerPeer) {
      if (mine == 0) per_peer.erase(ip);
      return false;
    }
    ++total;
    ++mine;
    return true;
  }
  void give_back(const std::string& ip) {
    std::lock_guard lock(mu);
    --total;
    if (auto it = per_peer.find(ip); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  }
};

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<LinkServerContext> ctx, std::shared_ptr<Slots> slots, std::string ip)
      : socket(std::move(s)), timer(socket.get_executor()), buf(kMaxHeaderLine), ctx(std::move(ctx)),
        slots(std::move(slots)), ip(std::move(ip)) {}
  ~Connection() { slots->give_back(ip); }
  tcp::socket socket;
  asio::steady_timer timer;
  asio::streambuf buf;
  std::shared_ptr<LinkServerContext> ctx;
  std::shared_ptr<Slots> slots;
  std::string ip;
  std::string body;
  std::size_t have = 0;
  std::optional<MessageHeader> header;
  std::string reply;

  void arm(std::chrono::milliseconds d) {
    timer.expires_after(d);
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) {
        std::error_code ignored;
        self->socket.close(ignored);
      }
    });
  }

  void start() {
    arm(ctx->header_deadline);
    asio::async_read_until(socket, buf, '\n', [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      if (ec) return self->close();
      const std::string line(asio::buffers_begin(self->buf.data()), asio::buffers_begin(self->buf.data()) + n);
      self->buf.consume(n);
      self->on_header(line);
    });
  }

  void on_header(const std::string& line) {
    auto verdict = admit_header(*ctx, line, ip);
    if (!verdict.header) {
      if (verdict.reply) return send(std::move(*verdict.reply));
      return close();
    }
    header = std::move(verdict.header);
    // What followed the header in the same read is the body's beginning.
    const std::size_t early = std::min(buf.size(), header->length);
    body.resize(header->length);
    std::copy_n(asio::buffers_begin(buf.data()), early, body.begin());
    buf.consume(buf.size());
    have = early;
    timer.cancel();
    arm(kBodyDeadline);
    read_body();
  }

  void read_body() {
    if (have == body.size()) {
      auto r = answer_message(*ctx, *header, body, ip);
      body.clear();
      body.shrink_to_fit();
      if (!r) return close();
      return send(std::move(*r));
    }
    socket.async_read_some(asio::buffer(body.data() + have, body.size() - have),
                           [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                             if (ec) return self->close();
                             self->have += n;
                             self->read_body();
                           });
  }

  void send(std::string text) {
    reply = std::move(text);
    asio::async_write(socket, asio::buffer(reply), [self = shared_from_this()](const std::error_code&, std::size_t) {
      self->close();
    });
  }

  void close() {
    std::error_code ignored;
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

struct Server : std::enable_shared_from_this<Server> {
  Server(asio::io_context& io, std::shared_ptr<LinkServerContext> ctx)
      : io(io), acceptor(asio::make_strand(io)), pause(acceptor.get_executor()), ctx(std::move(ctx)) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer pause;
  std::shared_ptr<LinkServerContext> ctx;
  std::shared_ptr<Slots> slots = std::make_shared<Slots>();
  std::atomic<bool> stopped{false};
  RateLimited error_log;

  void accept() {
    // Each connection gets a strand of its own: its deadline and its reads end it from the
    // runtime's several threads, and a socket must not be closed from two at once.
    acceptor.async_accept(asio::make_strand(io),
                          [self = shared_from_this()](const std::error_code& ec, tcp::socket s) {
      if (self->stopped.load() || ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors (or any other passing error): the listener stays, and tries again
        // once connections have had a moment to end.
        const bool descriptors = ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system;
        const auto wait = std::chrono::milliseconds(descriptors ? 100 : 10);
        if (self->error_log.due())
          log()->warn("Farm link cannot accept a connection: {}; accepting again in {} ms", ec.message(), wait.count());
        self->pause.expires_after(wait);
        self->pause.async_wait([self](const std::error_code& e) {
          if (!e && !self->stopped.load()) self->accept();
        });
        return;
      }
      std::error_code pe;
      const auto ep = s.remote_endpoint(pe);
      std::string ip = pe ? std::string() : ep.address().to_string();
      if (self->slots->take(ip)) {
        // Started on its own strand too: its deadline may fire before the first read is set up.
        auto c = std::make_shared<Connection>(std::move(s), self->ctx, self->slots, std::move(ip));
        asio::post(c->socket.get_executor(), [c] { c->start(); });
      } else {
        if (self->slots->refused_log.due())
          log()->warn("Refused a farm connection from {}: too many open connections", ip);
        std::error_code ignored;
        s.close(ignored);
      }
      self->accept();
    });
  }

  void stop() {
    stopped.store(true);
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      std::error_code ignored;
      self->acceptor.close(ignored);
      self->pause.cancel();
    });
  }
};

struct Reply {
  MessageHeader header;
  std::string body;
};

// One request and its reply, with a deadline over both. The reply's header is checked before
// its body is read.
std::expected<Reply, AppError> exchange(const std::string& host, std::uint16_t port, std::string_view psk,
                                        const std::string& message, std::chrono::milliseconds deadline) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::streambuf buf(kMaxHeaderLine);
  std::optional<AppError> error;
  std::optional<Reply> reply;
  tcp::resolver resolver(io);
  std::error_code ec;
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(AppError::RenderFarm("{}", ec.message()));
  std::size_t have = 0;
  std::function<void()> read_body = [&] {
    if (have == reply->body.size()) return;
    socket.async_read_some(asio::buffer(reply->body.data() + have, reply->body.size() - have),
                           [&](const std::error_code& re, std::size_t n) {
                             if (re) {
                               error = AppError::RenderFarm("{}", re.message());
                               return;
                             }
                             have += n;
                             read_body();
                           });
  };
  asio::async_connect(socket, endpoints, [&](const std::error_code& e, const tcp::endpoint&) {
    if (e) {
      error = AppError::RenderFarm("{}", e.message());
      return;
    }
    asio::async_write(socket, asio::buffer(message), [&](const std::error_code& we, std::size_t) {
      if (we) {
        error = AppError::RenderFarm("{}", we.message());
        return;
      }
      asio::async_read_until(socket, buf, '\n', [&](const std::error_code& re, std::size_t n) {
        if (re) {
          error = AppError::RenderFarm("{}", re == asio::error::eof         ? "closed without a reply"
                                             : re == asio::error::not_found ? "a reply header past its bound"
                                                                            : re.message());
          return;
        }
        const std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
        buf.consume(n);
        auto h = open_header(psk, line);
        if (!h) {
          error = h.error().older_protocol
                      ? AppError::RenderFarm("the coordinator runs an older farm protocol: {}", kOlderPeerAnswer)
                      : h.error().error;
          return;
        }
        reply = Reply{std::move(*h), {}};
        reply->body.resize(reply->header.length);
        have = std::min(buf.size(), reply->body.size());
        std::copy_n(asio::buffers_begin(buf.data()), have, reply->body.begin());
        read_body();
      });
    });
  });
  io.run_for(deadline);
  if (error) return std::unexpected(*error);
  if (!reply || have != reply->body.size()) return std::unexpected(AppError::RenderFarm("no reply in time"));
  return std::move(*reply);
}

}  // namespace

// ---- Worker side ----

std::vector<std::string> WorkerLinkState::current_jobs() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [id, ended] : jobs)
    if (!ended) out.push_back(id);
  return out;
}

void stop_farm_jobs(const WorkerLinkParams& p, const WorkerLinkState& state, const std::vector<std::string>& ids,
                    std::string_view why) {
  for (const auto& id : ids) {
    {
      std::lock_guard lock(state.mu);
      auto it = state.jobs.find(id);
      // Only a farm job of this station that has not ended.
      if (it == state.jobs.end() || it->second) continue;
    }
    Result<void> r;
    if (p.stop_job) r = p.stop_job(id);
    else if (auto changed = p.db->execute("UPDATE jobs SET status = 'cancelled' WHERE id = ?1 AND status = 'queued'", {id});
             !changed)
      r = fail(changed.error());
    if (r) log()->info("Farm job {} stopped: {}", id, why);
    else log()->warn("Farm job {} not stopped ({}): {}", id, why, r.error().message());
  }
}

void drop_farm_jobs(const WorkerLinkParams& p, WorkerLinkState& state, std::string_view why) {
  const auto mine = state.current_jobs();
  if (mine.empty()) return;
  stop_farm_jobs(p, state, mine, why);
  std::lock_guard lock(state.mu);
  for (const auto& id : mine) state.jobs.erase(id);
}

bool fence_silent_worker(const WorkerLinkParams& p, WorkerLinkState& state, std::chrono::steady_clock::time_point now,
                         std::chrono::seconds timeout) {
  {
    std::lock_guard lock(state.mu);
    if (now - state.last_accepted <= timeout) return false;
  }
  if (state.current_jobs().empty()) return false;
  log()->warn("No accepted heartbeat reply for {} s: the coordinator has queued this worker's farm jobs again",
              timeout.count());
  drop_farm_jobs(p, state, "no accepted heartbeat reply in time");
  return true;
}

Result<void> worker_heartbeat_once(WorkerLinkParams& p, WorkerLinkState& state, const std::string& host,
                                   std::uint16_t port) {
  const auto sent = std::chrono::steady_clock::now();
  // The ends of farm jobs not yet acknowledged.
  json ended = json::array();
  {
    std::lock_guard lock(state.mu);
    for (auto& [id, end] : state.jobs) {
      if (!end) {
        auto row = p.db->query_opt("SELECT status, result_json, error_message FROM jobs WHERE id = ?1", {id});
        if (row && *row) {
          auto status = (*row)->text(0);
          if (status && (*status == "completed" || *status == "failed" || *status == "cancelled")) {
            json e{{"job_id", id}, {"status", *status}};
            if (auto r = (*row)->opt_text(1); r && *r) e["result_json"] = **r;
            if (auto m = (*row)->opt_text(2); m && *m) e["error"] = **m;
            end = e;
          }
        }
      }
      if (end) ended.push_back(*end);
    }
  }
  WorkerInfo me;
  me.instance_id = p.instance_id;
  me.hostname = p.hostname;
  me.port = p.port;
  me.capabilities.cpu_cores = std::max(1u, std::thread::hardware_concurrency());
  me.capabilities.os = "Linux";
  me.capabilities.max_concurrent_jobs = p.max_concurrent_jobs;
  me.capabilities.accessible_paths =
      reachable_folders(p.volume_mount_points ? p.volume_mount_points() : std::vector<std::string>{});
  me.current_jobs = state.current_jobs();
  me.status = me.current_jobs.empty() ? WorkerStatus::Online : WorkerStatus::Busy;
  me.last_heartbeat = base::now_utc_rfc3339();
  me.registered_at = me.last_heartbeat;
  const json body{{"ended", ended},
                  {"sent_at", base::now_utc_rfc3339()},
                  {"session", p.session},
                  {"worker", to_unordered(worker_info_to_json(me))}};
  const std::uint64_t counter = next_message_counter();
  HOLVEX_TRY(const auto message, seal_message(p.psk, p.instance_id, counter, std::nullopt, to_json_text(body)));
  auto reply = exchange(host, port, p.psk, message, std::chrono::seconds(5));
  if (!reply) return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: {}", host, port, reply.error().detail()));
  if (reply->header.re != counter)
    return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: the reply answers another request", host, port));
  if (!state.replies.accept(reply->header.from, reply->header.counter))
    return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: a reply seen before (a replay)", host, port));
  HOLVEX_TRY(json answer, open_body(p.psk, reply->header, reply->body));
  if (answer.contains("error")) {
    HOLVEX_TRY(auto why, peer_field<json>(answer, "error", json()));
    if (why == kRemovedAnswer) drop_farm_jobs(p, state, "the coordinator removed this worker");
    return fail(AppError::RenderFarm("Heartbeat refused: {}", why.is_string() ? why.get<std::string>() : to_json_text(why)));
  }
  // Every handed job read before any is queued.
  struct Handed {
    std::string id, job_type, payload_json;
    std::int64_t priority = 0;
    std::string refused;  // why the payload is not queued
  };
  std::vector<Handed> handed;
  if (answer.contains("jobs") && answer["jobs"].is_array()) {
    for (const auto& j : answer["jobs"]) {
      if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) continue;
      Handed h{j["id"].get<std::string>(), "", "", 0, ""};
      HOLVEX_TRY(h.job_type, peer_field<std::string>(j, "job_type", ""));
      HOLVEX_TRY(h.priority, peer_field<std::int64_t>(j, "priority", 0));
      HOLVEX_TRY(h.payload_json, peer_field<std::string>(j, "payload_json", "{}"));
      // A payload nested too deep to read is never queued: it goes back to the coordinator as
      // a failed end, so no worker of the farm runs it.
      if (auto readable = base::refuse_deep_json_text(h.payload_json, AppError::Kind::RenderFarm); !readable)
        h.refused = fmt::format("Invalid job payload: {}", readable.error().detail());
      handed.push_back(std::move(h));
    }
  }
  {
    std::lock_guard lock(state.mu);
    state.last_accepted = std::max(state.last_accepted, sent);
  }
  std::vector<std::string> to_stop;
  if (answer.contains("cancel") && answer["cancel"].is_array())
    for (const auto& id : answer["cancel"])
      if (id.is_string()) to_stop.push_back(id.get<std::string>());
  stop_farm_jobs(p, state, to_stop, "cancelled by the coordinator");
  std::lock_guard lock(state.mu);
  if (answer.contains("acked") && answer["acked"].is_array())
    for (const auto& id : answer["acked"])
      if (id.is_string()) state.jobs.erase(id.get<std::string>());
  for (const auto& j : handed) {
    const std::string& id = j.id;
    if (!j.refused.empty()) {
      log()->warn("Farm job {} from the coordinator refused: {}", id, j.refused);
      state.jobs.insert_or_assign(id, json{{"job_id", id}, {"status", "failed"}, {"error", j.refused}});
      continue;
    }
    if (state.jobs.contains(id)) continue;  // handed twice: the one here stands
    // Run under the coordinator's id, in this station's own queue. A row of an earlier hand-off
    // that ended here (stopped when the coordinator took it back) waits to run again; one still
    // stopping is not listed, so the coordinator hands the job out again later.
    auto r = p.db->execute(
        "INSERT INTO jobs (id, job_type, status, priority, payload_json, created_at, assigned_to) VALUES (?1, ?2, "
        "'queued', ?3, ?4, ?5, 'local') ON CONFLICT(id) DO UPDATE SET job_type = excluded.job_type, status = "
        "'queued', priority = excluded.priority, payload_json = excluded.payload_json, progress_pct = 0.0, "
        "result_json = NULL, error_message = NULL, started_at = NULL, completed_at = NULL, worker_id = NULL, "
        "assigned_to = 'local' WHERE jobs.status IN ('completed', 'failed', 'cancelled')",
        {id, j.job_type, j.priority, j.payload_json, base::now_utc_rfc3339()});
    if (!r) {
      log()->warn("Farm job {} from the coordinator not queued: {}", id, r.error().message());
    } else if (*r == 0) {
      log()->warn("Farm job {} from the coordinator not queued: an earlier copy is still running here", id);
    } else {
      state.jobs.emplace(id, std::nullopt);
      log()->info("Farm job {} received from the coordinator", id);
    }
  }
  return {};
}

namespace {

std::string address_of(const DiscoveredInstance& c) {
  return c.ip_address.empty() ? c.hostname : c.ip_address;
}

bool same_station(const DiscoveredInstance& a, const DiscoveredInstance& b) {
  return a.instance_id == b.instance_id && a.ip_address == b.ip_address && a.hostname == b.hostname && a.port == b.port;
}

}  // namespace

FollowedCoordinator followed_of(const DiscoveredInstance& c) {
  std::string host = c.hostname;
  if (host.ends_with('.')) host.pop_back();
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  return {host, fmt::format("{}:{}", address_of(c), c.port)};
}

std::optional<DiscoveredInstance> follow_step(FollowState& state, const std::vector<DiscoveredInstance>& candidates,
                                              const HeartbeatFn& heartbeat) {
  std::optional<DiscoveredInstance> left;
  if (state.current) {
    const bool advertised = std::ranges::any_of(candidates, [&](const auto& c) { return same_station(c, *state.current); });
    if (!advertised) {
      log()->info("Coordinator {} is no longer advertised; looking for a coordinator", state.current->hostname);
      state.current.reset();
      state.failures = 0;
    } else {
      auto r = heartbeat(address_of(*state.current), state.current->port);
      if (r) {
        state.failures = 0;
        return state.current;
      }
      log()->warn("{}", r.error().detail());
      if (++state.failures < FollowState::kFollowFailures) return state.current;
      log()->warn("Coordinator {} failed {} heartbeats in a row; looking for another", state.current->hostname,
                  state.failures);
      left = state.current;
      state.current.reset();
      state.failures = 0;
    }
  }
  // The one just left is tried last.
  std::vector<DiscoveredInstance> order;
  for (const auto& c : candidates)
    if (!left || !same_station(c, *left)) order.push_back(c);
  for (const auto& c : candidates)
    if (left && same_station(c, *left)) order.push_back(c);
  for (const auto& c : order) {
    auto r = heartbeat(address_of(c), c.port);
    if (!r) {
      log()->warn("{}", r.error().detail());
      continue;
    }
    log()->info("Following coordinator {} ({}:{})", c.hostname, address_of(c), c.port);
    state.current = c;
    return state.current;
  }
  return std::nullopt;
}

// ---- The link's lifetime ----

struct FarmLink {
  std::mutex mu;
  // Coordinator.
  std::shared_ptr<Server> server;
  std::string server_key;
  // Worker.
  std::shared_ptr<std::atomic<bool>> worker_stop;
  std::string worker_key;
  std::shared_ptr<WorkerLinkState> worker_state = std::make_shared<WorkerLinkState>();
  std::shared_ptr<ReplayGuard> replays = std::make_shared<ReplayGuard>();
};

std::shared_ptr<WorkerLinkState> worker_link_state(RenderFarm& farm) {
  std::lock_guard lock(farm.mu);
  if (!farm.link) farm.link = std::make_shared<FarmLink>();
  return farm.link->worker_state;
}

void update_farm_link(RenderFarm& farm) {
  RenderFarmConfig c;
  bool running = false;
  std::string id;
  std::shared_ptr<FarmLink> link;
  std::shared_ptr<FarmCoordinator> coordinator;
  {
    std::lock_guard lock(farm.mu);
    c = farm.get_farm_config_snapshot();
    running = farm.running->load();
    id = farm.instance_id;
    if (!farm.link) farm.link = std::make_shared<FarmLink>();
    link = farm.link;
    coordinator = farm.current_coordinator;
  }
  if (!farm.context.runtime || !farm.context.db) return;
  const bool serve = running && c.mode == FarmMode::Coordinator && !c.psk.empty();
  const bool send = running && c.mode == FarmMode::Worker && !c.psk.empty();
  const std::string server_key = serve ? fmt::format("{}|{}|{}", c.port, c.psk, c.heartbeat_timeout_secs) : "";
  const std::string worker_key = send ? fmt::format("{}|{}|{}|{}|{}", c.cluster_name, c.psk, c.heartbeat_interval_secs,
                                                    c.heartbeat_timeout_secs, c.max_concurrent_jobs)
                                      : "";
  std::unique_lock lock(link->mu);
  // A worker that stops being one (farm disabled, another role, no key) keeps none of the
  // farm's jobs running: the coordinator queues them again.
  const bool drop_jobs = !send && link->worker_stop != nullptr;
  if (link->server && link->server_key == server_key) {
    std::lock_guard l(link->server->ctx->mu);
    link->server->ctx->coordinator = coordinator;
  }
  if (link->server_key != server_key) {
    if (link->server) {
      link->server->stop();
      // Heartbeats still being answered add nobody after this; a station that is no longer a
      // coordinator keeps none of its workers.
      std::unique_lock registry(link->server->ctx->registry->mu);
      link->server->ctx->open->store(false);
      if (!serve) link->server->ctx->registry->value.clear();
      link->server.reset();
    }
    link->server_key.clear();
    if (serve) {
      auto ctx = std::make_shared<LinkServerContext>();
      ctx->psk = c.psk;
      ctx->heartbeat_timeout_secs = c.heartbeat_timeout_secs;
      ctx->header_deadline = farm.context.link_header_deadline;
      ctx->registry = farm.worker_registry;
      ctx->coordinator = coordinator;
      ctx->db = farm.context.db;
      ctx->events = farm.context.events;
      ctx->instance_id = id;
      ctx->replays = link->replays;
      ctx->cancels = farm.remote_cancels;
      ctx->removed = farm.removed_workers;
      auto server = std::make_shared<Server>(farm.context.runtime->io(), ctx);
      std::error_code ec;
      const tcp::endpoint ep(tcp::v4(), c.port);
      server->acceptor.open(ep.protocol(), ec);
      if (!ec) server->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) server->acceptor.bind(ep, ec);
      if (!ec) server->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        log()->error("Failed to listen for farm workers on port {}: {}", c.port, ec.message());
      } else {
        server->accept();
        link->server = server;
        link->server_key = server_key;
        log()->info("Farm link listening on port {}", c.port);
      }
    }
  }
  if (link->worker_key != worker_key) {
    if (link->worker_stop) link->worker_stop->store(true);
    link->worker_stop.reset();
    {
      std::unique_lock l(farm.followed->mu);
      farm.followed->value.reset();
    }
    link->worker_key = worker_key;
    if (send) {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      link->worker_stop = stop;
      {
        std::lock_guard l(link->worker_state->mu);
        link->worker_state->last_accepted = std::chrono::steady_clock::now();
      }
      WorkerLinkParams p{id,
                         mdns_host_name(platform::host_name()),
                         c.port,
                         c.psk,
                         c.max_concurrent_jobs,
                         farm.context.db,
                         farm.context.volume_mount_points,
                         base::uuid_v4(),
                         farm.context.stop_local_job};
      std::thread([p, stop, state = link->worker_state, peers = farm.peers, followed = farm.followed,
                   cluster = c.cluster_name, interval = std::max<std::uint32_t>(1, c.heartbeat_interval_secs)]() mutable {
        FollowState follow;
        std::set<std::string> warned;
        const HeartbeatFn beat = [&](const std::string& host, std::uint16_t port) {
          return worker_heartbeat_once(p, *state, host, port);
        };
        while (!stop->load()) {
          auto now = follow_step(
              follow, same_protocol(peers ? peers->coordinators_of(cluster) : std::vector<DiscoveredInstance>{}, warned),
              beat);
          if (!stop->load()) {
            std::unique_lock lock(followed->mu);
            followed->value = now ? std::optional(followed_of(*now)) : std::nullopt;
          }
          for (std::uint32_t i = 0; i < interval * 10 && !stop->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }).detach();
      // Apart from the heartbeats, which may wait seconds on an exchange.
      std::thread([p, stop, state = link->worker_state, timeout = std::chrono::seconds(c.heartbeat_timeout_secs)] {
        while (!stop->load()) {
          fence_silent_worker(p, *state, std::chrono::steady_clock::now(), timeout);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }).detach();
    }
  }
  const auto state = link->worker_state;
  lock.unlock();
  if (drop_jobs) {
    WorkerLinkParams p;
    p.db = farm.context.db;
    p.stop_job = farm.context.stop_local_job;
    drop_farm_jobs(p, *state, "the farm link of this worker stopped");
  }
}

}  // namespace holvex::render_farm
