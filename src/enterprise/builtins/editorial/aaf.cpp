/*
 * Exports an editorial package as an AAF file by writing a JSON spec and letting a Python script
 * turn it into the file. An export first checks that the bridge can run, then picks free file
 * names, writes the spec, runs the script, hashes its output and writes the manifest. The check
 * rests on a probe of the interpreter, whose answer is kept in a map shared by all threads, so
 * each interpreter command is asked once.
 */
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/deadlines.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/editorial/aaf_spec.hpp"
#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/builtins/editorial/file_names.hpp"
#include "platform/process.hpp"

namespace holvex::enterprise::editorial {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultPython = "python3";

// Finds the interpreter and has it import the module; an exit code of 0 is the proof that it is
// there. Every other outcome gives a reason fit to show. No cancel flag is passed, so cancelling
// one job does not end a probe that others may be waiting for.
AafBridgeState ask_interpreter(const std::string& python_command) {
  auto python = locate_command(python_command);
  if (!python) return {false, python.error().detail()};
  platform::ProcessOptions options;
  options.time_limit = base::deadlines::kModuleProbe;
  auto r = platform::run_process(*python, {"-c", "import aaf2"}, options);
  if (!r) return {false, "cannot run " + python_command + ": " + r.error().detail()};
  // Tested before the exit code, so that a slow interpreter is not reported as lacking the module.
  if (r->timed_out)
    return {false, python_command + " did not answer within " +
                       std::to_string(base::deadlines::kModuleProbe.count()) + " s"};
  if (r->exit_code != 0)
    return {false, "the Python module aaf2 (pyaaf2) is not installed for " + python_command +
                       "; Debian has no package of it"};
  return {true, ""};
}

// Guards the map, not the answers: waiting on a future happens outside the lock. Entries are not
// removed, so an answer holds until the program ends, and a module installed later is seen after a
// restart.
std::mutex probes_mutex;
std::map<std::string, std::shared_future<AafBridgeState>>& probes() {
  static std::map<std::string, std::shared_future<AafBridgeState>> m;
  return m;
}

// The answer's future; the first caller for an interpreter asks it (on its own thread when
// `background`), and the lock is never held while the child runs.
std::shared_future<AafBridgeState> probe(const std::string& python_command, bool background) {
  std::promise<AafBridgeState> answer;
  std::shared_future<AafBridgeState> out = answer.get_future().share();
  {
    std::lock_guard lock(probes_mutex);
    auto it = probes().find(python_command);
    if (it != probes().end()) return it->second;
    // The future is stored before its answer exists, so a second caller finds it and waits instead
    // of starting another child. When an entry is already there, this call's own promise is
    // dropped unused.
    probes().emplace(python_command, out);
  }
  if (background) {
    // The thread gets its own copy of the command and owns the promise, since the caller may have
    // returned before the child answers.
    std::thread([python_command, p = std::move(answer)]() mutable { p.set_value(ask_interpreter(python_command)); })
        .detach();
  } else {
    answer.set_value(ask_interpreter(python_command));
  }
  return out;
}

}  // namespace

// Blocks until the answer is there, also when a background probe began it.
AafBridgeState aaf_bridge_state(const std::string& python_command) { return probe(python_command, false).get(); }

// The first call starts the probe and so usually returns nothing; a later call picks up the
// answer. The zero wait just polls, so the caller is not held up by the child.
std::optional<AafBridgeState> aaf_bridge_state_if_known() {
  auto f = probe(kDefaultPython, true);
  if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

Result<void> check_aaf_export_available(const IntegrationConnectorConfig* connector) {
  const AafProfileSettings settings = read_aaf_settings(connector ? &connector->config : nullptr);
  // A connector with its own script skips the probe for aaf2, so a problem with that script shows
  // when it runs.
  if (settings.bridge_script_path) return {};
  const AafBridgeState state = aaf_bridge_state(settings.python_command.value_or(kDefaultPython));
  if (!state.available) return fail(AppError::Workflow("AAF export is unavailable: {}", state.reason));
  return {};
}

Result<ConnectorJobResult> execute_aaf_export(std::string_view connector_key, const EditorialPackageRequest& request,
                                              const std::vector<ResolvedClipAsset>& assets, const fs::path& output_dir,
                                              const IntegrationConnectorConfig* connector) {
  // Comes before any file is written, so an unavailable bridge leaves nothing behind in the output
  // folder.
  HOLVEX_TRY_VOID(check_aaf_export_available(connector));
  const AafProfileSettings settings = read_aaf_settings(connector ? &connector->config : nullptr);
  const std::string stamp = base::format_utc(base::Clock::now(), "%Y%m%dT%H%M%SZ");
  // The spec, the AAF file and its manifest keep one name, and none replaces an earlier one.
  auto names = [&](std::string_view suffix) {
    const std::string tail = stamp + std::string(suffix);
    return std::vector<fs::path>{output_dir / ("aaf_spec_" + tail + ".json"),
                                 output_dir / ("editorial_" + tail + ".aaf"),
                                 output_dir / ("editorial_" + tail + ".aaf.manifest.json")};
  };
  const auto paths = names(free_suffix(names));
  const fs::path& spec_path = paths[0];
  const fs::path& aaf_path = paths[1];
  const fs::path& manifest_path = paths[2];

  const json spec = aaf_spec(request, collect_aaf_clip_rows(assets, settings), base::now_utc_rfc3339());
  HOLVEX_TRY_VOID(serialize_json_payload(spec_path, spec));

  const std::string script = settings.bridge_script_path ? *settings.bridge_script_path
                                                         : base::path_to_utf8_lossy(shipped_aaf_bridge_script());
  // Looked up here again because a connector with its own script passed the check without its
  // interpreter being searched for.
  HOLVEX_TRY(const fs::path python, locate_command(settings.python_command.value_or("python3")));
  CommandSpec bridge{python, aaf_bridge_args(script, spec_path, aaf_path), {}};
  bridge.time_limit = base::deadlines::kHandOff;
  bridge.what = "AAF bridge";
  bridge.deadline_name = "the hand-off deadline";
  // The manifest is not listed, as it is not written until the bridge has succeeded.
  bridge.partial_outputs = {aaf_path, spec_path};
  HOLVEX_TRY(const CommandOutput out, run_external_command(bridge));
  // A bridge ended by a signal has no exit code; that compares unequal to 0 and is reported as
  // exit -1.
  if (out.exit_code != 0)
    return fail(AppError::Workflow("AAF bridge failed (exit {}): {}", out.exit_code.value_or(-1),
                                   first_lines(out.stderr_text, 5, "\n")));

  // Also catches a bridge that exits with 0 but writes no file: opening it fails, and the export
  // ends before a manifest is made.
  HOLVEX_TRY(const std::string digest, hash_file_sha256(aaf_path));
  std::error_code ec;
  // A failed size query does not fail the export; the manifest then says 0.
  const auto size = fs::file_size(aaf_path, ec);
  const std::string aaf_text = base::path_to_utf8_lossy(aaf_path);
  const json manifest{{"asset_count", assets.size()},
                      {"checksum_sha256", digest},
                      {"connector_key", std::string(connector_key)},
                      {"created_at", base::now_utc_rfc3339()},
                      {"format", "aaf"},
                      {"job_type", "editorial_export"},
                      {"output_file", aaf_text},
                      {"size_bytes", ec ? 0 : size}};
  // Written last, so a manifest is begun only for an AAF file that has been hashed.
  HOLVEX_TRY_VOID(serialize_json_payload(manifest_path, manifest));

  ConnectorJobResult result;
  result.success = true;
  result.connector_key = std::string(connector_key);
  result.job_type = "editorial_export";
  result.output_path = aaf_text;
  result.manifest_path = base::path_to_utf8_lossy(manifest_path);
  result.checksum = digest;
  result.diagnostics.push_back("AAF generated via pyaaf2 bridge");
  result.details = json{{"bridge", "pyaaf2"}, {"format", "aaf"}};
  return result;
}

}  // namespace holvex::enterprise::editorial
