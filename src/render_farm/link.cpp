#include "render_farm/link.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <set>
#include <thread>

#include "base/events.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/time.hpp"
#include "db/database.hpp"
#include "model/events.hpp"
#include "platform/hostname.hpp"
#include "render_farm/discovery.hpp"
#include "render_farm/farm.hpp"

namespace holvex::render_farm {

namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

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
  bool ok = false;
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
    end.ok = status == "completed";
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
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), md, &len);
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
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return fail(AppError::RenderFarm("Farm message with a bad signature"));
  return j["body"];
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
  const std::string stamp = base::format_utc_rfc3339(now);
  worker->ip_address = peer_ip;
  worker->last_heartbeat = stamp;
  {
    std::unique_lock lock(s.registry->mu);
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
  for (const auto& e : ended) {
    const std::string& id = e.id;
    int changed = 0;
    if (e.ok) {
      auto r = s.db->execute("UPDATE jobs SET status = 'completed', result_json = ?1, progress_pct = 100.0, "
                             "completed_at = ?2 WHERE id = ?3 AND assigned_to = ?4 AND status = 'running'",
                             {e.result_json, stamp, id, worker->instance_id});
      changed = r ? *r : 0;
    } else {
      auto r = s.db->execute("UPDATE jobs SET status = 'failed', error_message = ?1, completed_at = ?2 WHERE id = "
                             "?3 AND assigned_to = ?4 AND status = 'running'",
                             {e.error.value_or("failed on the worker"), stamp, id, worker->instance_id});
      changed = r ? *r : 0;
    }
    if (changed > 0 && s.events) {
      if (e.ok) base::emit(*s.events, model::events::kJobCompleted, {id, e.result_json});
      else base::emit(*s.events, model::events::kJobFailed, {e.error.value_or(""), id, std::nullopt});
    }
    if (coordinator) {
      std::unique_lock lock(coordinator->job_assignments.mu);
      coordinator->job_assignments.value.erase(id);
    }
    acked.push_back(id);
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
      if (coordinator) {
        std::unique_lock lock(coordinator->job_assignments.mu);
        coordinator->job_assignments.value[*id] = worker->instance_id;
      }
      jobs.push_back(json{{"id", *id}, {"job_type", *type}, {"payload_json", *payload}, {"priority", *priority}});
      log()->info("Job {} handed to worker {}", *id, worker->instance_id);
    }
  }
  return json{{"acked", acked}, {"jobs", jobs}, {"sent_at", stamp}};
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

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(tcp::socket s, std::shared_ptr<LinkServerContext> ctx)
      : socket(std::move(s)), timer(socket.get_executor()), buf(kMaxLine), ctx(std::move(ctx)) {}
  tcp::socket socket;
  asio::steady_timer timer;
  asio::streambuf buf;
  std::shared_ptr<LinkServerContext> ctx;
  std::string reply;

  void start() {
    timer.expires_after(std::chrono::seconds(10));
    timer.async_wait([self = shared_from_this()](const std::error_code& ec) {
      if (!ec) {
        std::error_code ignored;
        self->socket.close(ignored);
      }
    });
    asio::async_read_until(socket, buf, '\n', [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
      if (ec) return;
      std::string line(asio::buffers_begin(self->buf.data()), asio::buffers_begin(self->buf.data()) + n);
      self->handle(line);
    });
  }

  void handle(const std::string& line) {
    std::error_code ec;
    const auto ep = socket.remote_endpoint(ec);
    const std::string ip = ec ? std::string() : ep.address().to_string();
    auto body = open_line(ctx->psk, line);
    if (!body) {
      log()->warn("Refused a farm message from {}: {}", ip, body.error().detail());
      std::error_code ignored;
      socket.close(ignored);
      return;
    }
    const json answer = handle_heartbeat(*ctx, *body, ip);
    reply = sign_line(ctx->psk, to_json_text(answer));
    asio::async_write(socket, asio::buffer(reply), [self = shared_from_this()](const std::error_code&, std::size_t) {
      std::error_code ignored;
      self->timer.cancel();
      self->socket.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket.close(ignored);
    });
  }
};

struct Server : std::enable_shared_from_this<Server> {
  Server(asio::io_context& io, std::shared_ptr<LinkServerContext> ctx) : acceptor(io), ctx(std::move(ctx)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<LinkServerContext> ctx;

  void accept() {
    acceptor.async_accept([self = shared_from_this()](const std::error_code& ec, tcp::socket s) {
      if (ec) return;  // closed
      std::make_shared<Connection>(std::move(s), self->ctx)->start();
      self->accept();
    });
  }
};

// One request and its reply line, with a deadline.
std::expected<std::string, std::string> exchange(const std::string& host, std::uint16_t port, const std::string& line,
                                                 std::chrono::milliseconds deadline) {
  asio::io_context io;
  tcp::socket socket(io);
  asio::streambuf buf(kMaxLine);
  std::string error;
  std::string reply;
  tcp::resolver resolver(io);
  std::error_code ec;
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::unexpected(ec.message());
  asio::async_connect(socket, endpoints, [&](const std::error_code& e, const tcp::endpoint&) {
    if (e) {
      error = e.message();
      return;
    }
    asio::async_write(socket, asio::buffer(line), [&](const std::error_code& we, std::size_t) {
      if (we) {
        error = we.message();
        return;
      }
      asio::async_read_until(socket, buf, '\n', [&](const std::error_code& re, std::size_t n) {
        if (re) {
          error = re.message();
          return;
        }
        reply.assign(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      });
    });
  });
  io.run_for(deadline);
  if (reply.empty() && error.empty()) error = "no reply in time";
  if (!error.empty()) return std::unexpected(error);
  return reply;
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

Result<void> worker_heartbeat_once(WorkerLinkParams& p, WorkerLinkState& state, const std::string& host,
                                   std::uint16_t port) {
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
            json e{{"job_id", id}, {"status", *status == "completed" ? "completed" : "failed"}};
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
  me.current_jobs = state.current_jobs();
  me.status = me.current_jobs.empty() ? WorkerStatus::Online : WorkerStatus::Busy;
  me.last_heartbeat = base::now_utc_rfc3339();
  me.registered_at = me.last_heartbeat;
  const json body{{"ended", ended}, {"sent_at", base::now_utc_rfc3339()}, {"worker", json::parse(to_json_text(worker_info_to_json(me)))}};
  auto reply = exchange(host, port, sign_line(p.psk, to_json_text(body)), std::chrono::seconds(5));
  if (!reply) return fail(AppError::RenderFarm("Heartbeat to {}:{} failed: {}", host, port, reply.error()));
  HOLVEX_TRY(json answer, open_line(p.psk, *reply));
  if (answer.contains("error")) {
    HOLVEX_TRY(auto why, peer_field<json>(answer, "error", json()));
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
    // Run under the coordinator's id, in this station's own queue.
    auto r = p.db->execute("INSERT OR IGNORE INTO jobs (id, job_type, status, priority, payload_json, created_at, "
                           "assigned_to) VALUES (?1, ?2, 'queued', ?3, ?4, ?5, 'local')",
                           {id, j.job_type, j.priority, j.payload_json, base::now_utc_rfc3339()});
    if (r) {
      state.jobs.emplace(id, std::nullopt);
      log()->info("Farm job {} received from the coordinator", id);
    }
  }
  return {};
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
};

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
  const std::string worker_key = send ? fmt::format("{}|{}|{}|{}", c.cluster_name, c.psk, c.heartbeat_interval_secs,
                                                    c.max_concurrent_jobs)
                                      : "";
  std::lock_guard lock(link->mu);
  if (link->server && link->server_key == server_key) {
    std::lock_guard l(link->server->ctx->mu);
    link->server->ctx->coordinator = coordinator;
  }
  if (link->server_key != server_key) {
    if (link->server) {
      std::error_code ignored;
      link->server->acceptor.close(ignored);
      link->server.reset();
    }
    link->server_key.clear();
    if (serve) {
      auto ctx = std::make_shared<LinkServerContext>();
      ctx->psk = c.psk;
      ctx->heartbeat_timeout_secs = c.heartbeat_timeout_secs;
      ctx->registry = farm.worker_registry;
      ctx->coordinator = coordinator;
      ctx->db = farm.context.db;
      ctx->events = farm.context.events;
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
    link->worker_key = worker_key;
    if (send) {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      link->worker_stop = stop;
      WorkerLinkParams p{id, mdns_host_name(platform::host_name()), c.port, c.psk, c.max_concurrent_jobs, farm.context.db};
      std::thread([p, stop, state = link->worker_state, peers = farm.peers, cluster = c.cluster_name,
                   interval = std::max<std::uint32_t>(1, c.heartbeat_interval_secs)]() mutable {
        while (!stop->load()) {
          if (auto coord = peers ? peers->coordinator_of(cluster) : std::nullopt) {
            const std::string host = coord->ip_address.empty() ? coord->hostname : coord->ip_address;
            if (auto r = worker_heartbeat_once(p, *state, host, coord->port); !r)
              log()->warn("{}", r.error().detail());
          }
          for (std::uint32_t i = 0; i < interval * 10 && !stop->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      }).detach();
    }
  }
}

}  // namespace holvex::render_farm
