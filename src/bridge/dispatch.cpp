#include "bridge/dispatch.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/bounded_read.hpp"
#include "base/deadlines.hpp"
#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/services.hpp"

#include <fmt/format.h>

namespace holvex::bridge {

std::vector<CommandSpec> build_catalogue();  // catalogue.cpp

namespace {

constexpr std::size_t kMinName = 7;
constexpr std::size_t kMaxName = 30;

struct NameIndex {
  // Catalogue indices grouped by name length.
  std::array<std::vector<std::size_t>, kMaxName + 1> by_length;
};

const NameIndex& name_index() {
  static const NameIndex idx = [] {
    NameIndex i;
    const auto& cat = Dispatcher::catalogue();
    for (std::size_t k = 0; k < cat.size(); ++k) {
      const auto n = cat[k].name.size();
      if (n < kMinName || n > kMaxName) throw std::logic_error("command name length out of range");
      i.by_length[n].push_back(k);
    }
    return i;
  }();
  return idx;
}

std::size_t index_of(const CommandSpec* spec) {
  return static_cast<std::size_t>(spec - Dispatcher::catalogue().data());
}

// The bytes thread `tid` of this process has read and written so far, as its kernel counts
// them (files, pipes and sockets alike), or none once it is gone.
std::optional<std::uint64_t> thread_io_bytes(pid_t tid) {
  const auto text =
      base::read_bounded("/proc/self/task/" + std::to_string(tid) + "/io", {4096, base::LinkPolicy::Follow});
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::uint64_t total = 0;
  bool any = false;
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:" || key == "wchar:") {
      total += value;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return total;
}

// A call whose caller waits for its path only up to a deadline: answered once, by the body
// or by the watch that looks at it every 200 ms.
struct WatchedCall {
  WatchedCall(asio::io_context& io, std::shared_ptr<PendingCall> c) : timer(io), call(std::move(c)) {}
  asio::steady_timer timer;
  std::shared_ptr<PendingCall> call;
  std::atomic<bool> answered{false};
  // The thread running the body, 0 while it waits for its turn.
  std::atomic<pid_t> worker{0};
  std::chrono::milliseconds limit{0};
  bool by_progress = false;
  std::string path;
  std::chrono::steady_clock::time_point moved = std::chrono::steady_clock::now();
  std::optional<std::uint64_t> bytes;
  // When a long read of its share last moved a byte (steady clock ticks): a long read that
  // waits for its turn behind others that move is not the one that stopped.
  std::shared_ptr<std::atomic<std::int64_t>> share_moved;

  bool answer(Reply r) {
    if (answered.exchange(true)) return false;
    call->reply(std::move(r));
    return true;
  }
};

void watch(const std::shared_ptr<WatchedCall>& w) {
  w->timer.expires_after(std::chrono::milliseconds(200));
  w->timer.async_wait([w](const std::error_code& ec) {
    if (ec || w->answered.load()) return;
    const auto now = std::chrono::steady_clock::now();
    if (w->by_progress) {
      if (const pid_t tid = w->worker.load()) {
        // The first count is where it starts from, not a move (its thread is the pool's).
        if (const auto bytes = thread_io_bytes(tid)) {
          if (w->bytes && *bytes != *w->bytes) {
            w->moved = now;
            if (w->share_moved) w->share_moved->store(now.time_since_epoch().count());
          }
          w->bytes = bytes;
        }
      } else if (w->share_moved) {
        const std::chrono::steady_clock::time_point share_moved{
            std::chrono::steady_clock::duration(w->share_moved->load())};
        w->moved = std::max(w->moved, share_moved);
      }
    }
    if (now - w->moved >= w->limit) {
      const auto text = w->by_progress ? base::deadlines::path_stopped_answering(w->path, w->limit)
                                       : base::deadlines::path_not_answering(w->path, w->limit);
      (void)w->answer(make_reply(fail(AppError::Io(text))));
      return;
    }
    watch(w);
  });
}

// The path the call names under `key`, as its caller gave it.
std::string path_named(const std::variant<json, RawBytes>& body, const std::string& key) {
  if (const json* args = std::get_if<json>(&body); args && args->is_object())
    if (const auto it = args->find(key); it != args->end() && it->is_string()) return it->get<std::string>();
  return "The file";
}

}  // namespace

namespace {
struct PlaceholderService {};
}  // namespace

void register_placeholder_services(ServiceRegistry& services) {
  for (const auto& name : service_names()) {
    if (!services.has(name))
      services.manage_named(name, std::make_shared<PlaceholderService>(), typeid(PlaceholderService));
  }
}

Reply Reply::failure(std::string_view message) { return {false, to_json_text(json(std::string(message)))}; }

Reply make_reply(const Result<ojson>& outcome) {
  if (!outcome) return Reply::failure(format_app_error(outcome.error()));
  try {
    return Reply::success(to_json_text(*outcome));
  } catch (const std::exception& e) {
    return Reply::failure(e.what());
  }
}

const json& CallContext::arg(std::string_view key) const {
  static const json kNull;
  for (const auto& a : args_)
    if (a.key == key) return a.value;
  return kNull;
}

bool CallContext::given(std::string_view key) const {
  for (const auto& a : args_)
    if (a.key == key) return true;
  return false;
}

const std::vector<CommandSpec>& Dispatcher::catalogue() {
  static const std::vector<CommandSpec> cat = build_catalogue();
  return cat;
}

const CommandSpec* Dispatcher::find(std::string_view name) {
  const auto n = name.size();
  if (n < kMinName || n > kMaxName) return nullptr;
  const auto& cat = catalogue();
  for (std::size_t k : name_index().by_length[n]) {
    if (std::memcmp(cat[k].name.data(), name.data(), n) == 0) return &cat[k];
  }
  return nullptr;
}

Dispatcher::Dispatcher(App& app) : app_(app), handlers_(catalogue().size()) {
  (void)name_index();
  for (const auto& spec : catalogue())
    if (!spec.share.empty() && !shares_.contains(spec.share))
      shares_.emplace(spec.share, std::make_unique<base::BlockingShare>(app_.runtime(), kShareThreads));
  for (const auto& spec : catalogue())
    if (spec.by_progress && !share_moved_.contains(spec.share))
      share_moved_.emplace(spec.share, std::make_shared<std::atomic<std::int64_t>>(0));
  // The test kit's stalled mounts are not waited on for minutes.
  if (const char* ms = std::getenv("HOLVEX_TEST_STALLED_FILE_MS"))
    progress_window_ = base::deadlines::test_stalled_file_window(ms);
}

void Dispatcher::set_handler(std::string_view name, CommandFn fn) {
  const CommandSpec* spec = find(name);
  if (!spec) throw std::logic_error(fmt::format("no such command in the catalogue: {}", name));
  handlers_[index_of(spec)] = std::move(fn);
}

bool Dispatcher::has_handler(std::string_view name) const {
  const CommandSpec* spec = find(name);
  return spec && handlers_[index_of(spec)];
}

std::optional<std::string> Dispatcher::prepare(const CommandSpec& spec, const std::variant<json, RawBytes>& body,
                                               CallContext& ctx) {
  static const json kEmpty = json::object();
  const bool raw = std::holds_alternative<RawBytes>(body);
  const json& args = raw ? kEmpty : std::get<json>(body);
  for (const auto& p : spec.params) {
    switch (p.kind) {
      case ParamSpec::Kind::App: break;
      case ParamSpec::Kind::Service: {
        auto [ptr, type] = app_.services().lookup(p.type_text);
        if (!ptr)
          return fmt::format(
              "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
              p.key, spec.name);
        ctx.set_service(p.type_text, std::move(ptr), type);
        break;
      }
      case ParamSpec::Kind::Arg: {
        auto invalid = [&](const std::string& detail) {
          return fmt::format("invalid args `{}` for command `{}`: {}", p.key, spec.name, detail);
        };
        if (raw)
          return invalid(fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                     spec.name, p.key));
        const bool optional = p.type->kind == TypeDesc::Kind::Optional;
        const json* value = nullptr;
        if (args.is_object()) {
          auto it = args.find(p.key);
          if (it != args.end()) value = &*it;
        }
        if (!value) {
          if (optional) break;  // reads as null; given() tells it from an explicit null
          return invalid(fmt::format("command {} missing required key {}", spec.name, p.key));
        }
        auto converted = convert_value(*p.type, *value);
        if (!converted) return invalid(converted.error().detail());
        ctx.set_arg(p.key, std::move(*converted));
        break;
      }
    }
  }
  return std::nullopt;
}

Result<ojson> Dispatcher::run(const CommandSpec& spec, const std::variant<json, RawBytes>& body,
                              std::string_view source, const std::atomic<bool>* answered) {
  CallContext ctx(app_, spec, source);
  ctx.set_answered_flag(answered);
  // Bridge failures reach the caller as their message alone, the display of the Cancelled kind.
  if (auto err = prepare(spec, body, ctx)) return fail(AppError(AppError::Kind::Cancelled, *err));
  const auto& fn = handlers_[index_of(&spec)];
  if (!fn) return fail(AppError::Internal(fmt::format("not implemented yet: {}", spec.name)));
  try {
    return fn(ctx);
  } catch (const std::exception& e) {
    // A body must not take the bridge down; the caller still gets exactly one reply.
    return fail(AppError::Internal(e.what()));
  }
}

bool Dispatcher::dispatch(PendingCall& call) {
  const CommandSpec* spec = find(call.name);
  if (!spec) return false;
  if (!spec->is_async) {
    call.reply(make_reply(run(*spec, call.body, call.source)));
    return true;
  }
  auto taken = std::make_shared<PendingCall>(std::move(call));
  if (spec->path_deadline.count() > 0) {
    auto w = std::make_shared<WatchedCall>(app_.runtime().io(), taken);
    w->limit = spec->by_progress && progress_window_ ? *progress_window_ : spec->path_deadline;
    w->by_progress = spec->by_progress;
    w->path = path_named(taken->body, spec->path_arg);
    if (spec->by_progress) w->share_moved = share_moved_.at(spec->share);
    auto body = [this, spec, w] {
      // Its caller was answered while it waited for its turn: it does not start.
      if (w->answered.load()) return;
      w->worker.store(::gettid());
      auto outcome = make_reply(run(*spec, w->call->body, w->call->source, &w->answered));
      w->worker.store(0);
      (void)w->answer(std::move(outcome));  // the watch sees it at its next look, and stops
    };
    watch(w);
    if (const auto share = shares_.find(spec->share); share != shares_.end()) (void)share->second->spawn(std::move(body));
    else (void)app_.runtime().spawn_blocking(std::move(body));
    return true;
  }
  // An asynchronous body waits on the outside (a peer, a child, a file, long media work):
  // it runs on the blocking pool, so neither the command thread nor a scheduler thread
  // that timers and loops need waits with it; one of a share takes its turn in that share.
  auto body = [this, spec, taken] { taken->reply(make_reply(run(*spec, taken->body, taken->source))); };
  if (const auto share = shares_.find(spec->share); share != shares_.end()) (void)share->second->spawn(std::move(body));
  else (void)app_.runtime().spawn_blocking(std::move(body));
  return true;
}

}  // namespace holvex::bridge
