/*
 * Decides whether a connector can work, by checking its settings, its programs or its endpoint,
 * and keeps the last outcome. Both command entry points parse the configuration text first, then
 * try the built-in path and turn to the libraries in the registry only when that path does not
 * know the key. Checks report a bad state as a result with a status; errors are returned apart
 * from that, and no health is stored for them. The capability list is also completed here with the
 * AAF bridge's state.
 */
#include "enterprise/health.hpp"

#include <chrono>
#include <sstream>

#include "base/deadlines.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/builtins/dispatch.hpp"
#include "enterprise/builtins/editorial/exports.hpp"
#include "enterprise/capabilities.hpp"
#include "enterprise/db.hpp"
#include "enterprise/runtime.hpp"
#include "http/client.hpp"

namespace holvex::enterprise {

namespace fs = std::filesystem;

namespace {

using Health = IntegrationHealthResult;

// A value that is not a string reads the same as a missing one. The text comes back untrimmed, so
// callers test it with blank.
std::optional<std::string> setting(const json& config, const char* name) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(name);
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string setting_or_empty(const json& config, const char* name) { return setting(config, name).value_or(""); }

bool blank(const std::optional<std::string>& s) { return !s || is_blank(*s); }

Health healthy(std::string message) { return Health{"healthy", std::move(message), 0}; }

// The lines of a text joined by single spaces.
std::string one_line(const std::string& text) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The separator waits until there is some text, so leading empty lines leave nothing behind,
    // while an empty line further in adds a second space.
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

// A program that only prints, asked with a deadline: a hung interpreter or ffmpeg ends
// there, and with the program when it exits.
CommandSpec probe_spec(const fs::path& program, std::vector<std::string> args, std::string what) {
  CommandSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.time_limit = base::deadlines::kModuleProbe;
  spec.what = std::move(what);
  spec.deadline_name = "the probe deadline";
  return spec;
}

Result<Health> aspera_health(const json& config) {
  const auto command = setting(config, "command_path");
  if (blank(command)) return Health{"failed", "command_path missing", std::nullopt};
  auto located = locate_command(*command);
  // A command that cannot be located is a failed result here, so check_connector_health still
  // stores it.
  if (!located) return Health{"failed", located.error().message(), std::nullopt};
  return healthy("command available at " + base::path_to_utf8_lossy(*located));
}

Result<Health> lto_health(const json& config) {
  const auto command = setting(config, "handoff_command");
  const auto root = setting(config, "archive_root");
  if (blank(command) || blank(root)) return Health{"failed", "handoff_command and archive_root are required", std::nullopt};
  // The lookup error is passed up instead of becoming a failed result, so in that case the stored
  // health stays as it was.
  HOLVEX_TRY(const auto located, locate_command(*command));
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined is reported like one that
  // does not exist.
  const auto st = fs::status(fs::path(*root), ec);
  if (ec || st.type() == fs::file_type::not_found) return Health{"failed", "archive root does not exist: " + *root, 0};
  return healthy("handoff command " + base::path_to_utf8_lossy(located) + " and archive root " + *root + " available");
}

Result<Health> aaf_health(const json& config) {
  const std::string program = setting(config, "python_command").value_or("python3");
  auto located = locate_command(program);
  if (!located) return Health{"unhealthy", "Python not found: " + program, std::nullopt};
  // Only a real import proves the module is there. A failed one exits nonzero and leaves its
  // traceback on stderr, which one_line folds into the message.
  auto ran = run_external_command(probe_spec(*located, {"-c", "import aaf2; print('ok')"}, "The aaf2 check"));
  if (!ran) return Health{"unhealthy", "python check failed: " + ran.error().message(), std::nullopt};
  if (ran->exit_code != 0) return Health{"unhealthy", "pyaaf2 import failed: " + one_line(ran->stderr_text), std::nullopt};
  return healthy("pyaaf2 available");
}

Result<Health> opatom_health(const json& config) {
  const std::string program = setting(config, "ffmpeg_command").value_or("ffmpeg");
  auto located = locate_command(program);
  if (!located) return Health{"unhealthy", "ffmpeg not found: " + program, std::nullopt};
  auto ran = run_external_command(probe_spec(*located, {"-formats"}, "The ffmpeg formats check"));
  if (!ran) return Health{"unhealthy", "ffmpeg check failed: " + ran.error().message(), std::nullopt};
  if (ran->stdout_text.find("mxf_opatom") != std::string::npos) return healthy("ffmpeg mxf_opatom muxer available");
  return Health{"unhealthy", "ffmpeg does not support mxf_opatom muxer", std::nullopt};
}

}  // namespace

Result<IntegrationHealthResult> probe_http_endpoint(std::string_view endpoint) {
  if (is_blank(endpoint)) return Health{"failed", "endpoint_url missing", std::nullopt};
  // A monotonic clock, so that setting the system time during the request cannot distort the
  // latency.
  const auto start = std::chrono::steady_clock::now();
  http::Request request;
  request.url = std::string(endpoint);
  request.connect_timeout = std::chrono::seconds(5);
  request.total_timeout = std::chrono::seconds(5);
  request.read_body = false;
  auto reply = http::send(request);
  // No reply at all is an error, whereas any HTTP status is a result: a 503 after 120 ms gives
  // degraded with latency 120.
  if (!reply) return fail(AppError::Internal("HTTP request failed: {}", reply.error()));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return Health{reply->ok() ? "healthy" : "degraded", "HTTP " + http::status_text(reply->status),
                static_cast<std::uint64_t>(elapsed.count())};
}

// The outer optional says whether the key is built in, the inner Result how its check went, so a
// failed check is never passed on to a library. The keys of the first group report healthy without
// a look at the config.
std::optional<Result<IntegrationHealthResult>> check_builtin_health(std::string_view key, const json& config) {
  if (key == "editorial.edl" || key == "editorial.ale" || key == "editorial.fcpxml" || key == "editorial.premiere_xml" ||
      key == "editorial.resolve" || key == "storage.smb_unc" || key == "storage.nfs")
    return Result<Health>(healthy("local builtin adapter"));
  if (key == "broadcast.mos") return Result<Health>(healthy("MOS protocol adapter configured"));
  if (key == "mam.mediacentral" || key == "broadcast.vantage" || key == "broadcast.bxf")
    return probe_http_endpoint(setting_or_empty(config, "endpoint_url"));
  if (key == "transfer.masv") return probe_http_endpoint(setting_or_empty(config, "api_base_url"));
  if (key == "transfer.aspera") return aspera_health(config);
  if (key == "archive.lto") return lto_health(config);
  if (key == "editorial.aaf") return aaf_health(config);
  if (key == "editorial.opatom_mxf") return opatom_health(config);
  return std::nullopt;
}

Result<IntegrationHealthResult> check_connector_health(EnterpriseRuntime& rt, std::string_view key,
                                                       const json& config) {
  auto builtin = check_builtin_health(key, config);
  Result<Health> result = builtin ? std::move(*builtin) : rt.registry.check_connector_health_via_plugin(key, config);
  if (!result) return result;
  // The check has finished before the database is taken. If the save fails, its error replaces the
  // health result.
  HOLVEX_TRY_VOID(rt.db->with([&](db::Connection& c) { return save_adapter_health(c, key, *result); }));
  return result;
}

void require_config_key(const json& config, const char* name, std::vector<std::string>& errors) {
  if (blank(setting(config, name))) errors.push_back(std::string(name) + " is required");
}

std::optional<IntegrationValidateResult> validate_builtin_config(std::string_view key, const json& config) {
  if (!is_builtin_connector(key)) return std::nullopt;
  IntegrationValidateResult r;
  // For archive.lto an empty object gives two errors, handoff_command is required and then
  // archive_root is required.
  for (const auto& name : builtin_required_settings(key)) require_config_key(config, name.c_str(), r.errors);
  if (key.starts_with("editorial.")) {
    // output_dir may be left out, but a text given for it must hold more than white space.
    if (auto dir = setting(config, "output_dir"); dir && is_blank(*dir))
      r.errors.emplace_back("output_dir must not be empty");
  }
  r.valid = r.errors.empty();
  return r;
}

Result<IntegrationHealthResult> run_integration_health_check(EnterpriseRuntime& rt, std::string_view key,
                                                             std::string_view config_json) {
  auto parsed = base::parse_json_text(config_json, AppError::Kind::Workflow);
  if (!parsed) return fail(AppError::Workflow("Invalid integration config JSON for health: {}", parsed.error().detail()));
  return check_connector_health(rt, key, parsed->value);
}

Result<IntegrationValidateResult> validate_integration_connector(EnterpriseRuntime& rt, std::string_view key,
                                                                 std::string_view config_json) {
  auto parsed = base::parse_json_text(config_json, AppError::Kind::Workflow);
  if (!parsed)
    return fail(AppError::Workflow("Invalid integration config JSON for validate: {}", parsed.error().detail()));
  // A built-in key is settled here and the library is not asked, the same precedence as in
  // check_connector_health.
  if (auto builtin = validate_builtin_config(key, parsed->value)) return *builtin;
  return rt.registry.validate_connector_via_plugin(key, parsed->value);
}

std::vector<IntegrationCapability> list_integration_capabilities(EnterpriseRuntime& rt) {
  std::vector<IntegrationCapability> out = collect_integration_capabilities(rt.registry);
  // The AAF bridge needs a Python module this machine may lack; told once it is known.
  if (const auto aaf = editorial::aaf_bridge_state_if_known())
    for (auto& cap : out)
      if (cap.id == "editorial.aaf" && !cap.available) {
        // The test above asks whether an answer is set, not whether it is false.
        cap.available = aaf->available;
        if (!aaf->available) cap.unavailable_reason = aaf->reason;
        // Built-in entries come first in the list, so the match is the built-in one and a
        // library's entry of the same id is left alone.
        break;
      }
  return out;
}

}  // namespace holvex::enterprise
