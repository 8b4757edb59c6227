#include "bridge/dispatch.hpp"

#include "base/runtime.hpp"
#include "bridge/app.hpp"
#include "bridge/services.hpp"

#include <array>
#include <cstring>
#include <stdexcept>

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
                              std::string_view source) {
  CallContext ctx(app_, spec, source);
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
  // An asynchronous body waits on the outside (a peer, a child, a file, long media work):
  // it runs on the blocking pool, so neither the command thread nor a scheduler thread
  // that timers and loops need waits with it; one of a share takes its turn in that share.
  auto body = [this, spec, taken] { taken->reply(make_reply(run(*spec, taken->body, taken->source))); };
  if (const auto share = shares_.find(spec->share); share != shares_.end()) (void)share->second->spawn(std::move(body));
  else (void)app_.runtime().spawn_blocking(std::move(body));
  return true;
}

}  // namespace holvex::bridge
