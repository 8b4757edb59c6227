/*
 * Loads integration libraries, keeps an index from connector key to library name, and routes
 * health, validate and execute requests to the library that serves the key. A request first looks
 * its library up under the lists lock, which is released again, and then calls the export under
 * the calls lock. The shared pointer from the lookup keeps the library open in between, even if it
 * is unloaded or replaced meanwhile. Health and validate fall back to fixed answers for built-in
 * keys when no library serves them, while execute has no such fallback.
 */
#include "enterprise/registry.hpp"

#include <algorithm>
#include <system_error>

#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "plugin/trust.hpp"

namespace holvex::enterprise {

namespace fs = std::filesystem;

namespace {

using InitFn = const char*();
using CallFn = const char*(const char*);
using DestroyFn = void(const char*);

std::shared_ptr<spdlog::logger> log() { return base::log::logger("holvex_lib::enterprise::registry"); }

std::string display(const fs::path& p) { return base::path_to_utf8_lossy(p); }

// The library's answer copied (invalid UTF-8 replaced), then handed back to the library.
std::string take_answer(const char* answer, DestroyFn* destroy) {
  // The answer is the library's memory, so it has to be copied before destroy releases it; reading
  // it afterwards would be a use after free.
  std::string copy = base::utf8_lossy(answer);
  destroy(answer);
  return copy;
}

// One export called with a text: looked up by name at every call, as is the destroy export.
Result<std::string> call_export(const LoadedIntegrationPlugin& plugin, const char* name, const std::string& argument) {
  // The caller must hold the calls lock and keep the plugin record alive until this returns, since
  // the function pointers lead into the opened library.
  auto fn = plugin.library.function<CallFn>(name);
  if (!fn) return fail(AppError::Plugin("Missing symbol {}: {}", name, fn.error()));
  // Resolved before the export runs, so that no answer is ever obtained without a way to hand it
  // back.
  auto destroy = plugin.library.function<DestroyFn>("holvex_integration_destroy");
  if (!destroy) return fail(AppError::Plugin("Missing holvex_integration_destroy symbol: {}", destroy.error()));
  const char* answer = (*fn)(argument.c_str());
  // A null answer is an error of its own and is not passed to destroy.
  if (!answer) return fail(AppError::Plugin("Integration plugin returned null for {}", name));
  return take_answer(answer, *destroy);
}

Result<IntegrationHealthResult> plugin_health(const LoadedIntegrationPlugin& plugin, const json& config) {
  HOLVEX_TRY(const std::string text, call_export(plugin, "holvex_integration_health", to_json_text(config)));
  auto r = read_health_result(text);
  if (!r) return fail(AppError::Plugin("Invalid integration health result JSON: {}", r.error().detail()));
  return r;
}

Result<IntegrationValidateResult> plugin_validate(const LoadedIntegrationPlugin& plugin, const json& config) {
  HOLVEX_TRY(const std::string text, call_export(plugin, "holvex_integration_validate", to_json_text(config)));
  auto r = read_validate_result(text);
  if (!r) return fail(AppError::Plugin("Invalid integration validate result JSON: {}", r.error().detail()));
  return r;
}

// The answer is JSON that may carry more JSON: `output_json` is a text inside the result and is
// parsed a second time. An answer with `success` false becomes a plugin error, so an outcome
// returned from here always has `success` true, and the diagnostics of a failed run are not passed
// on.
Result<IntegrationExecutionOutcome> plugin_execute(const LoadedIntegrationPlugin& plugin,
                                                   const IntegrationExecuteRequest& request) {
  HOLVEX_TRY(const std::string text,
             call_export(plugin, "holvex_integration_execute", write_execute_request(request)));
  auto answer = read_execution_result(text);
  if (!answer) return fail(AppError::Plugin("Invalid integration execute JSON: {}", answer.error().detail()));
  if (!answer->success) return fail(AppError::Plugin(answer->error.value_or("Integration execute failed")));
  IntegrationExecutionOutcome outcome;
  // Without `output_json` the outcome keeps its default, an empty object.
  if (answer->output_json) {
    auto output = base::parse_json_text(*answer->output_json, AppError::Kind::Plugin);
    if (!output) return fail(AppError::Plugin("Invalid integration output JSON: {}", output.error().detail()));
    outcome.output = std::move(output->value);
  }
  outcome.diagnostics = std::move(answer->diagnostics);
  outcome.external_asset_id = std::move(answer->external_asset_id);
  outcome.success = true;
  return outcome;
}

}  // namespace

// The comparison is case-sensitive and sees only the last extension: "a.so" passes, "a.DLL" and
// "a.so.1" do not.
bool has_library_extension(const fs::path& path) {
  const auto ext = path.filename().extension();
  return ext == ".dll" || ext == ".so" || ext == ".dylib";
}

IntegrationRegistry::IntegrationRegistry(std::vector<IntegrationCapability> builtins, Stager stager)
    : builtins_(std::move(builtins)), stager_(std::move(stager)) {
  // An empty stager means the normal trust gate; passing one replaces that gate completely.
  if (!stager_) stager_ = [](const fs::path& p) { return plugin::stage_plugin_library(p); };
}

bool IntegrationRegistry::is_builtin_capability(std::string_view id) const {
  return std::any_of(builtins_.begin(), builtins_.end(), [&](const auto& c) { return c.id == id; });
}

// Takes no lock itself, because load_integration_plugin locks for each file and the mutexes are
// not recursive. If two files announce the same name, both loads are listed in the answer, but
// only the later library stays registered.
std::vector<std::string> IntegrationRegistry::load_integration_plugins(const fs::path& folder) {
  std::vector<std::string> loaded;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened, for example a missing one, gives a warning and an empty list,
  // not an error to the caller.
  if (ec) {
    log()->warn("Failed to read integration plugins directory {}: {}", display(folder), ec.message());
    return loaded;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!has_library_extension(path)) continue;
    auto name = load_integration_plugin(path);
    if (name) {
      log()->info("Loaded integration plugin: {}", *name);
      loaded.push_back(std::move(*name));
    } else {
      log()->warn("Failed to load integration plugin {}: {}", display(path), name.error().message());
    }
  }
  return loaded;
}

// The copied pointers share ownership: a library unloaded later stays open for as long as a
// snapshot still holds it.
IntegrationRegistry::Libraries IntegrationRegistry::libraries() const {
  std::lock_guard lock(locks_->lists);
  return libraries_;
}

std::map<std::string, std::string, std::less<>> IntegrationRegistry::capability_index() const {
  std::lock_guard lock(locks_->lists);
  return index_;
}

Result<std::string> IntegrationRegistry::load_integration_plugin(const fs::path& path) {
  // Opening a library runs its code: serialised with every other call into one.
  std::lock_guard calls(locks_->calls);
  // The staged path is the one opened, while the record keeps the path given by the caller, so
  // find_plugin_by_path works with paths in the integrations folder.
  HOLVEX_TRY(const fs::path staged, stager_(path));
  auto lib = platform::DynamicLibrary::open(staged);
  if (!lib) return fail(AppError::Plugin("Failed to load integration plugin {}: {}", display(path), lib.error()));
  auto init = lib->function<InitFn>("holvex_integration_init");
  if (!init) return fail(AppError::Plugin("Missing holvex_integration_init symbol: {}", init.error()));
  auto destroy = lib->function<DestroyFn>("holvex_integration_destroy");
  if (!destroy) return fail(AppError::Plugin("Missing holvex_integration_destroy symbol: {}", destroy.error()));
  // From here on nothing is registered until the manifest has been read; an early return leaves
  // the lists as they were, including a namesake loaded before.
  const char* answer = (*init)();
  if (!answer) return fail(AppError::Plugin("Integration plugin init returned null"));
  auto manifest = read_plugin_manifest(take_answer(answer, *destroy));
  if (!manifest) return fail(AppError::Plugin("Invalid integration manifest JSON: {}", manifest.error().detail()));

  auto record = std::make_shared<LoadedIntegrationPlugin>();
  record->manifest = std::move(*manifest);
  record->path = path;
  record->library = std::move(*lib);
  // A copy, because `record` is moved into the map before the name is returned.
  std::string name = record->manifest.name;
  // Declared before the lists lock and therefore destroyed after it is released. It stays null
  // when there was no namesake.
  std::shared_ptr<const LoadedIntegrationPlugin> replaced;  // closed once the lists are unlocked
  std::lock_guard lock(locks_->lists);
  // A namesake is replaced whole: the keys only it declared lead nowhere any more.
  std::erase_if(index_, [&](const auto& entry) { return entry.second == name; });
  // The library loaded last takes a key over: if A and then B declare "x", "x" leads to B.
  // Unloading B removes the entry and does not give it back to A, though A stays loaded.
  for (const auto& cap : record->manifest.capabilities) index_[cap.id] = name;
  auto& slot = libraries_[name];
  replaced = std::move(slot);
  slot = std::move(record);
  return name;
}

Result<void> IntegrationRegistry::unload_integration_plugin(std::string_view name) {
  // A call in progress holds its library: it is closed when that call ends, never under it.
  std::shared_ptr<const LoadedIntegrationPlugin> dropped;
  std::lock_guard lock(locks_->lists);
  auto it = libraries_.find(name);
  if (it == libraries_.end()) return fail(AppError::Plugin("Integration plugin not loaded: {}", name));
  // Only the keys that lead to this library: a key another library took over stays with it.
  std::erase_if(index_, [&](const auto& entry) { return entry.second == name; });
  dropped = std::move(it->second);
  libraries_.erase(it);
  return {};
}

// Paths are compared as written, without asking the file system: "plugins/./a.so" does not find a
// library loaded as "plugins/a.so".
std::optional<std::string> IntegrationRegistry::find_plugin_by_path(const fs::path& path) const {
  std::lock_guard lock(locks_->lists);
  for (const auto& [name, plugin] : libraries_)
    if (plugin->path == path) return name;
  return std::nullopt;
}

// Three outcomes: a library, a null pointer when the key is not indexed, and an error when the
// index names a library that is not in the map. Loading and unloading change both maps under one
// lock to keep them in step.
Result<std::shared_ptr<const LoadedIntegrationPlugin>> IntegrationRegistry::library_for(std::string_view key) const {
  std::lock_guard lock(locks_->lists);
  auto it = index_.find(key);
  if (it == index_.end()) return std::shared_ptr<const LoadedIntegrationPlugin>();
  auto lib = libraries_.find(it->second);
  if (lib == libraries_.end())
    return fail(AppError::Plugin("Integration capability points to missing plugin: {}", it->second));
  return lib->second;
}

// A loaded library takes precedence over a built-in adapter with the same key. The built-in answer
// is fixed and does not look at `config`.
Result<IntegrationHealthResult> IntegrationRegistry::check_connector_health_via_plugin(std::string_view key,
                                                                                       const json& config) {
  HOLVEX_TRY(const auto plugin, library_for(key));
  if (plugin) {
    // The lists lock was already released when library_for returned. Holding it while waiting here
    // would reverse the order used by loading, which takes calls first, and could deadlock.
    std::lock_guard calls(locks_->calls);
    return plugin_health(*plugin, config);
  }
  if (is_builtin_capability(key)) return IntegrationHealthResult{"healthy", "builtin adapter", 0};
  return fail(AppError::Plugin("Unknown integration connector key: {}", key));
}

// Routed like the health check; for a built-in key any `config` is accepted here without being
// examined.
Result<IntegrationValidateResult> IntegrationRegistry::validate_connector_via_plugin(std::string_view key,
                                                                                     const json& config) {
  HOLVEX_TRY(const auto plugin, library_for(key));
  if (plugin) {
    std::lock_guard calls(locks_->calls);
    return plugin_validate(*plugin, config);
  }
  if (is_builtin_capability(key)) return IntegrationValidateResult{true, {}};
  return fail(AppError::Plugin("Unknown integration connector key: {}", key));
}

Result<IntegrationExecutionOutcome> IntegrationRegistry::execute_connector_via_plugin(
    const IntegrationExecuteRequest& request) {
  // The built-in list is not consulted, so a built-in key that no library serves is refused as
  // unknown, even though health and validate answer for it.
  HOLVEX_TRY(const auto plugin, library_for(request.connector_key));
  // A key nobody serves is an error, never a success that delivered nothing.
  if (!plugin) return fail(AppError::Plugin("Unknown integration connector key: {}", request.connector_key));
  std::lock_guard calls(locks_->calls);
  return plugin_execute(*plugin, request);
}

}  // namespace holvex::enterprise
