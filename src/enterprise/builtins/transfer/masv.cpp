/*
 * Sends files to the MASV service in one run: check the request and settings, write a local
 * manifest, create the package, upload each file, then poll for a final status. The order matters,
 * because the create answer supplies the upload addresses, the package id and possibly the status
 * address that the later steps use. The matching, address, token and polling steps are separate
 * functions that share no mutable state, and the run passes results from one to the next. Errors
 * end the run at once, whereas a package that is still undecided after polling gives an
 * unsuccessful result with its details.
 */
#include "enterprise/builtins/transfer/masv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/bounded_read.hpp"
#include "base/deadlines.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "enterprise/builtins/common.hpp"
#include "enterprise/builtins/transfer/connector_http.hpp"
#include "http/client.hpp"
#include "enterprise/builtins/transfer/kit.hpp"
#include "enterprise/builtins/transfer/request.hpp"
#include "enterprise/builtins/transfer/settings.hpp"

namespace holvex::enterprise {

namespace {

constexpr std::string_view kKey = "transfer.masv";
constexpr std::string_view kJobType = "masv_transfer";
// Bounds the wait: with the usual 500 ms pause after each undecided call, ten calls add about 5
// seconds of pauses to the time of the calls themselves.
constexpr int kStatusCalls = 10;

// Built once on first use. The words must be lowercase because the poll lowers the remote status
// before comparing it.
const std::vector<std::string>& success_words() {
  static const std::vector<std::string> w = lowercase_strings({"completed", "ready", "delivered", "success"});
  return w;
}
const std::vector<std::string>& failure_words() {
  static const std::vector<std::string> w = lowercase_strings({"failed", "error", "rejected"});
  return w;
}

// Whole words are compared, so "completed" matches but "upload completed" does not.
bool contains(const std::vector<std::string>& words, const std::string& w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Accepts any JSON value: one that is not an object simply has no member, so callers need not test
// the type first.
std::optional<std::string> string_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> config_text(const IntegrationConnectorConfig* connector, const char* key) {
  if (!connector) return std::nullopt;
  auto v = string_member(connector->config, key);
  if (!v || is_blank(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> package_id_of(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  // The order is a priority: an answer with both package_id "p1" and id "x" yields "p1".
  for (const char* key : {"external_job_id", "package_id", "id"}) {
    if (!answer.contains(key)) continue;
    return connector_reply_text(answer, key);  // the first key present decides
  }
  return std::nullopt;
}

}  // namespace

Result<long> put_masv_upload(const std::string& url, const std::string& path) {
  // A FIFO or a device named as media is refused at once instead of blocking the open.
  auto opened = base::open_regular_file(path, base::LinkPolicy::Follow);
  if (!opened) return fail(AppError::Io(opened.error().message()));
  const base::UniqueFd fd = std::move(opened->fd);
  // Carries a local read failure out of the callback, which can itself hand only a message to the
  // HTTP client.
  int read_errno = 0;
  http::Request put = connector_request("PUT", url);
  // A whole file may take hours on a slow line: a transfer hand-off's deadline, not a call's.
  put.total_timeout = base::deadlines::kHandOff;
  put.deadline_name = "the hand-off deadline";
  // The callback captures the descriptor, and read_errno, by reference. Both must outlive the
  // send, so the request has to be sent before this function returns.
  put.body_stream = http::BodyStream{opened->size,
                                     [&](char* buf, std::size_t len) -> std::expected<std::size_t, std::string> {
                                       auto n = base::read_full(fd.get(), reinterpret_cast<std::uint8_t*>(buf), len);
                                       if (!n) {
                                         read_errno = n.error().value();
                                         return std::unexpected(n.error().message());
                                       }
                                       return *n;
                                     }};
  auto answer = send_connector_request(put);
  // Tested before the answer, because a failed read can also make the send fail, and the cause on
  // disk would then be hidden behind an HTTP error.
  if (read_errno != 0) return fail(AppError::Io(base::os_error_text(read_errno)));
  if (!answer) return fail(answer.error());
  return answer->status;
}

// Keeps the order and any duplicates; characters outside ASCII keep their case.
std::vector<std::string> lowercase_strings(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(base::ascii_lower(w));
  return out;
}

std::optional<std::string> resolve_masv_token(const IntegrationConnectorConfig* connector,
                                              const std::optional<std::string>& key_secret_ref) {
  // A blank value counts as absent, so a blank api_key lets api_token be used, and a blank
  // api_token leads on to the environment variable.
  const auto direct = [&](const char* key) -> std::optional<std::string> {
    if (!connector) return std::nullopt;
    auto v = string_member(connector->config, key);
    if (!v || is_blank(*v)) return std::nullopt;
    return v;  // as written
  };
  if (auto k = direct("api_key")) return k;
  if (auto t = direct("api_token")) return t;
  if (key_secret_ref) {
    const char* value = std::getenv(key_secret_ref->c_str());
    // A value that is not valid UTF-8 is treated as if the variable were not set.
    if (value && base::is_valid_utf8(value)) return std::string(value);
  }
  return std::nullopt;
}

// Works in two passes so that a positional choice cannot take an entry that names another file.
// Entries left over once every source is served are ignored.
Result<std::vector<std::pair<std::string, std::string>>> match_masv_upload_urls(const json& answer,
                                                                                 const std::vector<std::string>& sources) {
  std::vector<json> entries;
  // An "uploads" member that is not an array falls through to the single upload_url form. An empty
  // array is accepted here and fails later, at the first source that finds no entry.
  if (auto it = answer.is_object() ? answer.find("uploads") : answer.end(); answer.is_object() && it != answer.end() && it->is_array()) {
    entries.assign(it->begin(), it->end());
  } else if (auto url = string_member(answer, "upload_url")) {
    entries.push_back(json{{"upload_url", *url}});
  } else {
    return fail(AppError::Workflow("MASV create response missing uploads"));
  }

  // Each entry serves one file: the entries named for a file first, then the rest by position.
  const std::size_t none = entries.size();
  // The value none is one past the last valid index, so it can mark a source that has no entry
  // yet.
  std::vector<std::size_t> chosen(sources.size(), none);
  std::vector<bool> taken(entries.size(), false);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::string& p = sources[i];
    const std::string name = [&] {
      std::string n = std::filesystem::path(p).filename().string();
      // Falls back to the whole path when the last path component is empty or is not valid UTF-8.
      return n.empty() || !base::is_valid_utf8(n) ? p : n;
    }();
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if (taken[k]) continue;
      const json& e = entries[k];
      // An absent member compares unequal to any string, so an entry without these keys is left
      // for the second pass. Two sources with the same file name get separate entries, because a
      // taken entry is skipped.
      if (string_member(e, "source_path") == p || string_member(e, "path") == p || string_member(e, "file_name") == name ||
          string_member(e, "name") == name) {
        chosen[i] = k;
        taken[k] = true;
        break;
      }
    }
  }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (chosen[i] != none) continue;
    // Tries the entry at the source's own position, then the first free one. With sources a and b,
    // where entry 0 names b and entry 1 names nothing, b takes 0 in the first pass; a then finds 0
    // taken and gets 1.
    std::size_t k = i < entries.size() && !taken[i] ? i : none;
    for (std::size_t j = 0; k == none && j < entries.size(); ++j)
      if (!taken[j]) k = j;
    if (k == none) return fail(AppError::Workflow("MASV create response missing upload entry for {}", sources[i]));
    chosen[i] = k;
    taken[k] = true;
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const json& e = entries[chosen[i]];
    const json* url = nullptr;
    if (e.is_object()) {
      // The key "url" is consulted only when upload_url is absent; an upload_url that is not a
      // string fails instead of falling back.
      if (auto u = e.find("upload_url"); u != e.end()) url = &*u;
      else if (auto v = e.find("url"); v != e.end()) url = &*v;
    }
    if (!url || !url->is_string())
      return fail(AppError::Workflow("MASV upload entry missing upload_url for {}", sources[i]));
    pairs.emplace_back(sources[i], url->get<std::string>());
  }
  return pairs;
}

std::optional<std::string> masv_status_url(const std::optional<std::string>& status_url,
                                           const std::optional<std::string>& package_id, std::string_view base) {
  // An address given by the service wins over a built one. The base must come without a trailing
  // slash, since "/packages/" is appended as it stands.
  if (status_url) return status_url;
  // The service's id is one path segment: a "/", ".." or "?" in it names another endpoint,
  // which would get the token.
  if (package_id) return std::string(base) + "/packages/" + base::percent_encode(*package_id, false);
  return std::nullopt;
}

// Running out of calls is not an error: the last answer is returned with settled false, and the
// caller decides what that means.
Result<MasvStatus> poll_masv_status(const std::string& url, const std::optional<std::string>& token,
                                    std::chrono::milliseconds pause) {
  MasvStatus status{json::object(), false};
  for (int call = 0; call < kStatusCalls; ++call) {
    http::Request get = connector_request("GET", url);
    if (token) get.headers.emplace_back("Authorization", "Bearer " + *token);
    HOLVEX_TRY(const ConnectorAnswer answer, send_connector_request(get));
    HOLVEX_TRY(json value, read_connector_answer(answer));
    // A missing or unknown status counts as undecided and leads to another call. The case does not
    // matter: "Completed" is lowered to "completed" and ends the poll.
    if (auto s = connector_reply_text(value, "status")) {
      const std::string word = base::ascii_lower(*s);
      if (contains(success_words(), word)) return MasvStatus{std::move(value), true};
      if (contains(failure_words(), word))
        return fail(AppError::Workflow("remote job entered terminal failure state: {}", word));
    }
    status.answer = std::move(value);
    // The pause also follows the last call. An interruption during it ends the poll with an error
    // and drops the answer received so far.
    if (pause_unless_interrupted(pause)) return fail(action_interrupted_error());
  }
  return status;
}

Result<ConnectorJobResult> run_masv_transfer(std::string_view connector_key, const json& payload,
                                             const IntegrationConnectorConfig* connector,
                                             const IntegrationProfileConfig* profile) {
  return run_masv_transfer(connector_key, payload, connector, profile, std::chrono::milliseconds(500));
}

Result<ConnectorJobResult> run_masv_transfer(std::string_view connector_key, const json& payload,
                                             const IntegrationConnectorConfig* connector,
                                             const IntegrationProfileConfig* profile, std::chrono::milliseconds pause) {
  (void)connector_key;  // the transfer always reports as "transfer.masv"
  HOLVEX_TRY(const TransferJobRequest request, parse_transfer_job_request(payload));
  // Source files are checked before anything is created, so a bad path fails without leaving a
  // staging directory or a remote package.
  HOLVEX_TRY(const std::vector<std::string> sources, require_sources_or_assets(request));

  const ConnectorSettings settings(connector, profile);
  const auto api_base_url = settings.text("api_base_url");
  const auto portal_id = settings.text("portal_id");
  const auto team_slug = settings.text("team_slug");
  // A missing destination becomes an empty string, so the single test below covers both cases.
  const std::string destination_id = settings.text("destination_id").value_or("");
  const std::string name_template = settings.text("package_name_template").value_or("Holvex {{date}}");
  const auto key_secret_ref = settings.text("api_key_secret_ref");
  std::vector<std::string> notify;
  if (const json* emails = settings.array("notify_emails")) notify = collect_json_strings(*emails);
  if (!api_base_url) return fail(AppError::Workflow("transfer.masv requires api_base_url"));
  if (destination_id.empty()) return fail(AppError::Workflow("transfer.masv requires destination_id"));
  if (!portal_id && !team_slug) return fail(AppError::Workflow("transfer.masv requires portal_id or team_slug"));

  // Comes after the settings checks, so an incomplete configuration leaves no staging directory
  // behind.
  HOLVEX_TRY(const std::filesystem::path staging, create_staging_dir(kJobType));
  HOLVEX_TRY(const std::vector<json> entries, collect_file_manifest_entries(sources));
  const json summary = build_file_manifest(entries);
  const std::string label = default_package_label(request, kKey, name_template, LabelKind::Package, sources);
  const auto manifest_path = staging / "masv_manifest.json";
  HOLVEX_TRY(const std::string manifest_text, path_to_utf8_string(manifest_path));
  const json manifest = {{"connector_key", kKey},  {"created_at", base::now_utc_rfc3339()},
                         {"files", json(entries)}, {"job_type", kJobType},
                         {"metadata", request.metadata}, {"package_label", label}};
  // Written before the package is created, so a local write failure stops the run while nothing
  // exists on the service.
  HOLVEX_TRY_VOID(serialize_json_payload(manifest_path, manifest));

  const auto token = resolve_masv_token(connector, key_secret_ref);
  // Drops every trailing slash, as paths beginning with "/" are appended later: "host/api//"
  // becomes "host/api".
  std::string base = *api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  // One of portal_id and team_slug is enough; the other is sent as null rather than left out.
  const json create = {{"name", label},
                       {"destination_id", destination_id},
                       {"portal_id", portal_id ? json(*portal_id) : json(nullptr)},
                       {"team_slug", team_slug ? json(*team_slug) : json(nullptr)},
                       {"notify_emails", notify},
                       {"files", json(entries)},
                       {"metadata", request.metadata}};
  HOLVEX_TRY(const json created, send_connector_json_request(base + "/packages", create, token));
  const auto package_id = package_id_of(created);
  HOLVEX_TRY(const auto uploads, match_masv_upload_urls(created, sources));
  for (const auto& [path, url] : uploads) {
    HOLVEX_TRY(const long code, put_masv_upload(url, path));
    // The first refused upload ends the whole transfer, so later files are not sent and no status
    // is polled.
    if (code < 200 || code > 299) return fail(AppError::Workflow("HTTP upload failed with status {}", code));
  }

  const auto status_url = masv_status_url(connector_reply_text(created, "status_url"), package_id, base);
  // Stands only when there is no address to poll: the accepted create answer then serves as the
  // status and the job counts as settled.
  MasvStatus status{created, true};
  if (status_url) {
    // The token goes only to the service it belongs to.
    const bool same_service = http::same_origin(*status_url, base);
    HOLVEX_TRY(status, poll_masv_status(*status_url, same_service ? token : std::nullopt, pause));
  }
  // This is the digest of the manifest file, not of the media, so it must follow the write above.
  HOLVEX_TRY(std::string checksum, hash_file_sha256(manifest_path));

  ConnectorJobResult r;
  // An undecided package gives success false instead of an error, so the ids and the service's
  // answers still reach the caller.
  r.success = status.settled;
  r.connector_key = kKey;
  r.job_type = kJobType;
  // Holds the remote status address, not a local path, and is empty when there is none.
  r.output_path = status_url;
  r.manifest_path = manifest_text;
  r.checksum = std::move(checksum);
  r.checksum_summary = summary;
  r.external_job_id = package_id;
  r.external_asset_id = package_id;
  r.diagnostics = {"Created MASV package " + package_id.value_or(""), fmt::format("Uploaded {} files", uploads.size())};
  if (!status.settled)
    r.diagnostics.push_back("MASV package status not confirmed: " +
                            connector_reply_text(status.answer, "status").value_or("none"));
  r.details = {{"manifest_path", manifest_text},
               {"checksum_summary", summary},
               {"create_response", connector_reply_for_result(created)},
               {"status_response", connector_reply_for_result(status.answer)}};
  return r;
}

}  // namespace holvex::enterprise
