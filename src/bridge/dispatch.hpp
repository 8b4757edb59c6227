#pragma once
// The command bridge: names matched against the catalogue, arguments converted to their
// declared types, services supplied, the body run on the calling thread or on the runtime.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"
#include "bridge/convert.hpp"

namespace holvex::bridge {

class App;
class ServiceRegistry;

// One reply: the success value as JSON text, or the failure as a JSON string value.
struct Reply {
  bool ok = false;
  std::string json_text;
  static Reply success(std::string text) { return {true, std::move(text)}; }
  static Reply failure(std::string_view message);  // quoted as a JSON string
};

struct RawBytes {
  std::string bytes;
};

struct PendingCall {
  std::string name;
  std::variant<json, RawBytes> body = json::object();
  std::function<void(Reply)> reply;
  // The whole call as the page sent it, when known: for readers that must see what parsing
  // folds away (a member given twice).
  std::string source;
};

struct ParamSpec {
  enum class Kind { Arg, Service, App };
  std::string key;
  Kind kind = Kind::Arg;
  std::string type_text;  // the declared type, or the service's type name
  std::shared_ptr<const TypeDesc> type;
};

struct CommandSpec {
  std::string name;
  bool is_async = false;
  std::vector<ParamSpec> params;
  // The reply's type text ("Vec<Job>", "string", "null"), for the front end's generated
  // wrappers; empty where no record of the reply is declared yet.
  std::string result;
  // The share of the blocking pool an asynchronous body runs in ("peer requests"), for a
  // body that waits on something outside of one kind; empty: the pool itself.
  std::string share;
  // For a body that looks at or reads a path the user named, which a stalled mount may never
  // answer: the argument naming it, and how long its caller waits for the reply, counted from
  // the call (a wait for its turn in the share included), or, `by_progress`, from the last byte
  // the body read or wrote (while it waits for its turn, from the last byte the long reads of
  // its share moved: a queue behind healthy reads is not a stall). Past it the caller is
  // answered; the body keeps its share until the kernel answers, and its late result is
  // dropped. Zero: no such wait.
  std::string path_arg;
  std::chrono::milliseconds path_deadline{0};
  bool by_progress = false;
};

// The most of the blocking pool's threads the bodies of one share hold at once; the others
// wait their turn, so the screens' own commands always find a thread.
inline constexpr unsigned kShareThreads = 8;

class CallContext;
using CommandFn = std::function<Result<ojson>(CallContext&)>;

// The converted arguments and resolved services of one call.
class CallContext {
public:
  CallContext(App& app, const CommandSpec& spec, std::string_view source = {})
      : app_(app), spec_(spec), source_(source) {}

  App& app() const { return app_; }
  const std::string& command() const { return spec_.name; }
  // The call's text as the page sent it; empty when the caller had only parsed values.
  std::string_view source() const { return source_; }

  // The converted value (null for an absent optional).
  const json& arg(std::string_view key) const;
  // False when the call left the key out, so an explicit null can mean something else.
  bool given(std::string_view key) const;
  template <class T>
  T get(std::string_view key) const {
    return arg(key).get<T>();
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const json& v = arg(key);
    if (v.is_null()) return std::nullopt;
    return v.get<T>();
  }

  // The service declared under T::service_name.
  template <class T>
  T& service() const {
    return *service_ptr<T>();
  }
  template <class T>
  std::shared_ptr<T> service_ptr() const {
    for (const auto& s : services_)
      if (s.name == T::service_name && s.type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(s.ptr);
    return nullptr;
  }

  // True once the caller was answered without this body (its path's deadline passed): a body
  // that looked at the path late saves nothing the user was told had failed.
  bool caller_answered() const { return answered_ && answered_->load(); }

  // Used by the dispatcher.
  void set_answered_flag(const std::atomic<bool>* answered) { answered_ = answered; }
  void set_arg(std::string key, json value) { args_.push_back({std::move(key), std::move(value)}); }
  void set_service(std::string name, std::shared_ptr<void> ptr, std::type_index type) {
    services_.push_back({std::move(name), std::move(ptr), type});
  }

private:
  struct Arg {
    std::string key;
    json value;
  };
  struct Svc {
    std::string name;
    std::shared_ptr<void> ptr;
    std::type_index type;
  };
  App& app_;
  const CommandSpec& spec_;
  std::string_view source_;
  std::vector<Arg> args_;
  std::vector<Svc> services_;
  const std::atomic<bool>* answered_ = nullptr;
};

class Dispatcher {
public:
  explicit Dispatcher(App& app);

  // True when `call.name` is an application command; the call is then answered exactly once.
  // False leaves the call untouched for the shell to answer "Command NAME not found".
  bool dispatch(PendingCall& call);

  // Installs the body of a catalogue command; bodies not installed answer "not implemented yet".
  void set_handler(std::string_view name, CommandFn fn);
  bool has_handler(std::string_view name) const;

  // The catalogue, one entry per command.
  static const std::vector<CommandSpec>& catalogue();
  // The entry for an exact name, or null (allocation-free).
  static const CommandSpec* find(std::string_view name);

  App& app() { return app_; }

private:
  Result<ojson> run(const CommandSpec& spec, const std::variant<json, RawBytes>& body, std::string_view source,
                    const std::atomic<bool>* answered = nullptr);
  std::optional<std::string> prepare(const CommandSpec& spec, const std::variant<json, RawBytes>& body,
                                     CallContext& ctx);

  App& app_;
  // The window of the bodies whose deadline runs by progress (the test kit may shorten it).
  std::optional<std::chrono::milliseconds> progress_window_;
  std::vector<CommandFn> handlers_;  // by catalogue index
  std::map<std::string, std::unique_ptr<base::BlockingShare>, std::less<>> shares_;
  // Per share of long reads, when one of its running bodies last moved a byte.
  std::map<std::string, std::shared_ptr<std::atomic<std::int64_t>>, std::less<>> share_moved_;
};

// Every shared-service type name a command may declare.
const std::set<std::string, std::less<>>& service_names();

// Registers an empty stand-in for every service not registered yet, so that commands of
// subsystems that are not built answer "not implemented yet" after their arguments are checked.
void register_placeholder_services(ServiceRegistry& services);

// Reply text for a command's outcome.
Reply make_reply(const Result<ojson>& outcome);

}  // namespace holvex::bridge
