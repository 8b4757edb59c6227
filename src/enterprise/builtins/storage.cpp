#include "enterprise/builtins/storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <vector>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise {

namespace fs = std::filesystem;

namespace {

std::string display(const fs::path& p) { return base::path_to_utf8_lossy(p); }

std::optional<std::string> string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The payload's destination, else the connector's.
std::optional<std::string> destination_of(const json& payload, const IntegrationConnectorConfig* connector) {
  if (auto d = string_member(payload, "destination_path")) return d;
  if (connector) return string_member(connector->config, "destination_path");
  return std::nullopt;
}

// The last component of a source path, when it is a name.
std::optional<std::string> file_name_of(const std::string& source) {
  const fs::path name = fs::path(source).filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.native();
}

struct Planned {
  std::string source;
  std::string name;
};

// Each source's name, refusing a source without one and two sources that would land on one
// name (compared as a case-insensitive share would), before anything is copied.
Result<std::vector<Planned>> plan_sources(const std::vector<std::string>& sources) {
  std::vector<Planned> out;
  std::map<std::string, std::string> seen;
  for (const auto& s : sources) {
    auto name = file_name_of(s);
    if (!name) return fail(AppError::Workflow("Invalid source path for delivery: {}", s));
    if (!seen.emplace(base::lower_for_comparison(*name), *name).second)
      return fail(AppError::Workflow("Duplicate file name in delivery: {}", *name));
    out.push_back({s, std::move(*name)});
  }
  return out;
}

// Creates the manifest file under the first free name: "delivery_<ts>.manifest.json", then
// "-2", "-3" ... for deliveries into the same folder within one second.
// The descriptor is open for writing on success.
Result<fs::path> create_manifest_file(const fs::path& dest, const std::string& stamp, int& fd) {
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("delivery_{}.manifest.json", stamp)
                                    : fmt::format("delivery_{}-{}.manifest.json", stamp, n);
    const fs::path path = dest / name;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return path;
    if (errno != EEXIST || n >= 10000)
      return fail(AppError::Workflow("Failed to write {}: {}", display(path), base::os_error_text(errno)));
  }
}

void sync_folder(const fs::path& dir) {
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
}

}  // namespace

AppError map_delivery_replace_error(const fs::path& path, const std::error_code& error) {
  return AppError::Workflow("Failed to replace existing delivery {}: {}", display(path), error.message());
}

AppError map_delivery_error(const fs::path& path, const std::error_code& error) {
  return AppError::Workflow("Failed to read delivered file {}: {}", display(path), error.message());
}

Result<ConnectorJobResult> deliver_to_storage(std::string_view job_type, std::string_view connector_key,
                                              const json& payload, const IntegrationConnectorConfig* connector,
                                              const StorageDeliveryHooks& hooks) {
  const auto destination = destination_of(payload, connector);
  if (!destination || is_blank(*destination))
    return fail(AppError::Workflow("storage delivery requires destination_path"));
  const auto sources = payload_source_paths(payload);
  if (sources.empty()) return fail(AppError::Workflow("storage delivery requires source_paths or assets"));
  bool verify = true;
  if (payload.is_object())
    if (auto it = payload.find("verify_checksum"); it != payload.end() && it->is_boolean()) verify = it->get<bool>();
  HOLVEX_TRY(const auto planned, plan_sources(sources));

  const fs::path dest(*destination);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(AppError::Workflow("Failed to create destination directory {}: {}", *destination, ec.message()));

  json checksums = json::object();
  json delivered = json::array();
  for (const auto& item : planned) {
    const fs::path temp = dest / (item.name + ".partial");
    const fs::path final_path = dest / item.name;
    auto copied = copy_file_hashed(item.source, temp, verify);
    if (!copied)
      return fail(AppError::Workflow("Failed to copy {} -> {}: {}", item.source, display(temp), copied.error()));
    if (verify) {
      if (hooks.before_verify) hooks.before_verify(temp);
      auto back = read_back_xxh128(temp);
      if (!back) {
        ::unlink(temp.c_str());
        return fail(AppError::Workflow("Failed to read delivered file {}: {}", display(final_path), back.error()));
      }
      if (*back != copied->xxh128) {
        // The copy is not the source: it never takes the final name.
        ::unlink(temp.c_str());
        return fail(AppError::Workflow("Checksum mismatch for {}", display(final_path)));
      }
    }
    // One rename replaces an earlier delivery of that name, so a failure keeps it whole.
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
      const int e = errno;
      if (e == EISDIR || e == ENOTEMPTY || e == EEXIST)
        return fail(map_delivery_replace_error(final_path, base::os_error(e)));
      return fail(
          AppError::Workflow("Failed to finalize delivery {}: {}", display(final_path), base::os_error_text(e)));
    }
    if (verify) checksums[item.name] = copied->sha256;
    delivered.push_back(display(final_path));
  }
  sync_folder(dest);

  const auto now = base::Clock::now();
  int manifest_fd = -1;
  HOLVEX_TRY(const fs::path manifest_path,
             create_manifest_file(dest, base::format_utc(now, "%Y%m%dT%H%M%SZ"), manifest_fd));
  json manifest = json::object();
  manifest["checksums"] = checksums;
  manifest["connector_key"] = connector_key;
  manifest["created_at"] = base::now_utc_rfc3339();
  manifest["delivered_files"] = delivered;
  manifest["destination_path"] = *destination;
  manifest["job_type"] = job_type;
  manifest["verify_checksum"] = verify;
  auto text = json_payload_text(manifest);
  if (!text) {
    ::close(manifest_fd);
    ::unlink(manifest_path.c_str());
    return fail(text.error());
  }
  if (auto w = base::write_sync_close(manifest_fd, *text); !w)
    return fail(AppError::Workflow("Failed to write {}: {}", display(manifest_path), w.error().message()));
  sync_folder(dest);

  ConnectorJobResult r;
  r.success = true;
  r.connector_key = std::string(connector_key);
  r.job_type = std::string(job_type);
  r.output_path = *destination;
  r.manifest_path = display(manifest_path);
  r.checksum_summary = checksums;
  r.diagnostics = {"Delivered files to " + *destination};
  json details = json::object();
  details["checksums"] = checksums;
  details["delivered_files"] = delivered;
  details["destination_path"] = *destination;
  details["manifest_path"] = display(manifest_path);
  r.details = std::move(details);
  return r;
}

}  // namespace holvex::enterprise
