/*
 * Turns a request's source paths and a bridge command's output into the pieces a package hand-off
 * needs. Before the command runs, the code names or makes a staging folder, expands the label, and
 * stats and hashes the sources into entries, which are then reduced to a checksum summary.
 * Afterwards the captured output is searched for an external id and shortened into diagnostics,
 * and both go into the result with the manifest's hash. No state is kept between calls, so the
 * caller keeps the order: entries before the summary, and the manifest on disk before the result
 * is built.
 */
#include "enterprise/builtins/transfer/kit.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/io.hpp"
#include "base/json_reader.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise {

namespace {

// The last component as text, or nothing (no component, or not valid UTF-8).
std::optional<std::string> last_component(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return std::nullopt;
  return name;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a value that contains its own placeholder is
  // not expanded again and the loop ends. `what` must not be empty: an empty text is found at
  // every position.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool is_trim_char(char c) { return c == '"' || c == ',' || c == '}'; }

std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> id_from_json(std::string_view text) {
  const auto parsed = base::json_value_or_none(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& v = *parsed;
  // Only the first key present counts, even when its value is no string: {"job_id": 42} gives
  // nothing here, and the line scan then finds "42" in the same text.
  for (const char* key : {"external_job_id", "job_id", "id"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;  // the first key found decides
  }
  return std::nullopt;
}

std::optional<std::string> id_from_lines(std::string_view text) {
  // Lines come before keys: with "archive_id=A1" on the first line and "job_id=B2" on the second,
  // the answer is "A1". A key with nothing behind it does not end the search.
  for (const auto& line : split_output_lines(text)) {
    for (const char* key : {"external_job_id", "job_id", "package_id", "archive_id"}) {
      for (const char* sep : {"=", ":"}) {
        for (const std::string& pattern : {std::string(key) + sep, "\"" + std::string(key) + "\"" + sep}) {
          const auto at = line.find(pattern);
          if (at == std::string::npos) continue;
          std::string_view rest = trim_ascii_space(std::string_view(line).substr(at + pattern.size()));
          // Peels one character at a time from either end: "J-7", with its quotes and comma loses
          // the front quote, then the comma, then the last quote, and leaves J-7.
          while (!rest.empty() && (is_trim_char(rest.front()) || is_trim_char(rest.back()))) {
            if (is_trim_char(rest.front())) rest.remove_prefix(1);
            else rest.remove_suffix(1);
          }
          if (!rest.empty()) return std::string(rest);
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string staging_dir_name(std::string_view prefix, base::Clock::time_point now) {
  return fmt::format("{}-{}-{}", prefix, base::format_utc(now, "%Y%m%dT%H%M%SZ"), base::uuid_v4());
}

Result<std::filesystem::path> create_staging_dir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  // Without a usable temporary folder the staging goes under /tmp; the directory creation below
  // resets `ec`, so this first error does not reach its check.
  if (ec) tmp = "/tmp";
  const auto dir = tmp / "holvex-enterprise" / staging_dir_name(prefix, base::Clock::now());
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError::Workflow("Failed to create staging dir {}: {}", dir.string(), ec.message()));
  return dir;
}

std::string expand_label_template(std::string_view label_template, std::string_view connector_key,
                                  const std::vector<std::string>& sources, base::Clock::time_point now) {
  std::string stem = "asset";
  if (!sources.empty()) {
    if (auto name = last_component(sources.front())) {
      // Only the last extension goes: "show.v2.mov" gives "show.v2", while ".env" stays whole
      // because its only dot is the first character.
      const auto dot = name->rfind('.');
      stem = (dot == std::string::npos || dot == 0) ? *name : name->substr(0, dot);
    }
  }
  std::string out(label_template);
  replace_all(out, "{{date}}", base::format_utc(now, "%Y-%m-%d"));
  replace_all(out, "{{timestamp}}", base::format_utc(now, "%Y%m%dT%H%M%SZ"));
  replace_all(out, "{{connector}}", connector_key);
  replace_all(out, "{{file_count}}", std::to_string(sources.size()));
  // The stem comes last, so braces in a file name stay as written; the connector key goes in
  // earlier, and a "{{file_count}}" inside it would still be replaced.
  replace_all(out, "{{first_file_stem}}", stem);
  return out;
}

std::string expand_label_template(std::string_view label_template, std::string_view connector_key,
                                  const std::vector<std::string>& sources) {
  return expand_label_template(label_template, connector_key, sources, base::Clock::now());
}

std::string default_package_label(const TransferJobRequest& request, std::string_view connector_key,
                                  const std::optional<std::string>& label_template, LabelKind kind,
                                  const std::vector<std::string>& sources) {
  const auto& given = kind == LabelKind::Archive ? request.archive_label : request.package_label;
  if (given && !is_blank(*given)) return *given;
  if (label_template) return expand_label_template(*label_template, connector_key, sources);
  return expand_label_template(kind == LabelKind::Archive ? "Archive {{date}}" : "Transfer {{date}}", connector_key,
                               sources);
}

Result<std::vector<json>> collect_file_manifest_entries(const std::vector<std::string>& sources) {
  std::vector<json> entries;
  entries.reserve(sources.size());
  for (const auto& path : sources) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
      return fail(AppError::Workflow("Failed to stat source file {}: {}", path, base::os_error_text(errno)));
    HOLVEX_TRY(std::string digest, hash_file_sha256(path));
    json entry = json::object();
    entry["path"] = path;
    entry["file_name"] = last_component(path).value_or(path);
    entry["size_bytes"] = static_cast<std::uint64_t>(st.st_size);
    entry["sha256"] = std::move(digest);
    entries.push_back(std::move(entry));
  }
  return entries;
}

json build_file_manifest(const std::vector<json>& entries) {
  json files = json::array();
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    json f = json::object();
    for (const char* key : {"path", "sha256", "size_bytes"}) {
      // An entry that is no object, or lacks a key, still gets its row with nulls, so `files`
      // keeps the length and order of the entries.
      auto it = e.is_object() ? e.find(key) : e.end();
      f[key] = (e.is_object() && it != e.end()) ? *it : json(nullptr);
    }
    // Sizes may be stored signed or unsigned; a null, negative or fractional one adds nothing:
    // 100, 250 and null total 350.
    if (const auto& size = f["size_bytes"]; size.is_number_unsigned() || (size.is_number_integer() && size.get<std::int64_t>() >= 0))
      total += size.get<std::uint64_t>();
    files.push_back(std::move(f));
  }
  return json{{"files", std::move(files)}, {"total_bytes", total}};
}

std::vector<std::string> split_output_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The text behind the last line feed is a line too, even when empty: "a\r\n" gives "a" and "",
    // and an empty text gives one empty line. A carriage return at the very end of the text stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> extract_external_job_id(std::string_view stdout_text, std::string_view stderr_text) {
  for (std::string_view text : {stdout_text, stderr_text}) {
    if (trim_ascii_space(text).empty()) continue;
    if (auto id = id_from_json(text)) return id;
    if (auto id = id_from_lines(text)) return id;
  }
  return std::nullopt;
}

std::vector<std::string> command_diagnostics(std::string_view name, std::optional<int> exit_code,
                                             std::string_view stdout_text, std::string_view stderr_text) {
  std::vector<std::string> lines{fmt::format("{} exit code {}", name, exit_code.value_or(-1))};
  const auto add = [&](std::string_view tag, std::string_view text) {
    if (text.empty()) return;
    const auto split = split_output_lines(text);
    // The empty line behind a final line feed counts towards the five: "ok\n" gives "stdout: ok"
    // and a bare "stdout: ".
    for (std::size_t i = 0; i < split.size() && i < 5; ++i) lines.push_back(fmt::format("{}: {}", tag, split[i]));
  };
  add("stdout", stdout_text);
  add("stderr", stderr_text);
  return lines;
}

// Marks the job successful without looking at the exit code, so call it only after checking that
// the command succeeded. The manifest must already be on disk, since its hash is taken here; a
// failed hash fails the whole result.
Result<ConnectorJobResult> command_handoff_result(std::string_view key, std::string_view job_type,
                                                  const CommandOutput& out, std::optional<std::string> external_id,
                                                  const std::filesystem::path& manifest_path,
                                                  std::string manifest_text, json checksum_summary) {
  auto diagnostics = command_diagnostics(key, out.exit_code, out.stdout_text, out.stderr_text);
  HOLVEX_TRY(std::string checksum, hash_file_sha256(manifest_path));
  ConnectorJobResult r;
  r.success = true;
  r.connector_key = std::string(key);
  r.job_type = std::string(job_type);
  r.manifest_path = std::move(manifest_text);
  r.checksum = std::move(checksum);
  r.checksum_summary = std::move(checksum_summary);
  r.external_job_id = external_id;
  r.external_asset_id = std::move(external_id);
  r.diagnostics = std::move(diagnostics);
  return r;
}

}  // namespace holvex::enterprise
