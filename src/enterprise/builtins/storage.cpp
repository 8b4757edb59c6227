#include "enterprise/builtins/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "enterprise/builtins/common.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"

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

// A delivery whose names may not be on the storage is not reported delivered.
Result<void> sync_folder(const fs::path& dir) {
  if (auto synced = base::sync_folder(dir); !synced)
    return fail(AppError::Workflow("Failed to write {}: {}", display(dir), synced.error().message()));
  return {};
}

class NoProgress final : public offload::CopyProgressSink {
public:
  void add_copied(std::uint64_t) override {}
  void add_verified(std::uint64_t) override {}
};

AppError copy_error(const std::string& source, const fs::path& partial, const std::string& reason) {
  return AppError::Workflow("Failed to copy {} -> {}: {}", source, display(partial), reason);
}

// The source as the copy reads it: a regular file, links resolved, its size now.
std::expected<model::CardFile, std::string> delivery_source(const Planned& item) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(item.source, ec);
  if (ec) return std::unexpected(ec.message());
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  model::CardFile f;
  f.path = resolved;
  f.relative_path = base::utf8_lossy(item.name) + ".partial";
  f.relative_native = item.name + ".partial";
  f.size = static_cast<std::uint64_t>(st.st_size);
  return f;
}

std::string sha256_of(const offload::FileCopyResult& r) {
  for (const auto& h : r.hashes)
    if (h.algorithm == base::HashAlgorithm::Sha256) return h.hex;
  return {};
}

// The reason after a prefix of the copy's own texts, when the text starts with it.
std::optional<std::string> after(const std::string& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return std::nullopt;
  return text.substr(prefix.size());
}

// Words one file's copy result the delivery's way, or renames its verified ".partial" copy
// to the final name (one rename, replacing an earlier delivery of that name).
std::optional<AppError> finish_one(const Planned& item, const offload::FileCopyResult& result, const fs::path& partial,
                                   const fs::path& final_path) {
  if (result.error) return copy_error(item.source, partial, *result.error);
  if (result.destinations.empty()) return copy_error(item.source, partial, "no result");
  const auto& outcome = result.destinations.front();
  if (outcome.error) {
    const std::string& e = *outcome.error;
    if (e.starts_with("Verification failed:")) return AppError::Workflow("Checksum mismatch for {}", display(final_path));
    for (std::string_view p : {"Verification read failed: open for verify: ", "Verification read failed: verify read: ",
                               "Verification read failed: "})
      if (auto reason = after(e, p))
        return AppError::Workflow("Failed to read delivered file {}: {}", display(final_path), *reason);
    for (std::string_view p : {"Write error: ", "Flush to disk failed: "})
      if (auto reason = after(e, p)) return copy_error(item.source, partial, *reason);
    return copy_error(item.source, partial, e);
  }
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    const int e = errno;
    ::unlink(partial.c_str());
    if (e == EISDIR || e == ENOTEMPTY || e == EEXIST) return map_delivery_replace_error(final_path, base::os_error(e));
    return AppError::Workflow("Failed to finalize delivery {}: {}", display(final_path), base::os_error_text(e));
  }
  return std::nullopt;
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

  // Trailing separators dropped: "/d", "/d/" and "/d//" give the same final paths.
  std::string folder = *destination;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const fs::path dest(folder);
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) return fail(AppError::Workflow("Failed to create destination directory {}: {}", *destination, ec.message()));

  // Every source is looked at before the first byte is written. The copy opens no link, so
  // each is given to it resolved.
  std::vector<model::CardFile> files;
  files.reserve(planned.size());
  for (const auto& item : planned) {
    auto file = delivery_source(item);
    if (!file) return fail(copy_error(item.source, dest / (item.name + ".partial"), file.error()));
    files.push_back(std::move(*file));
  }
  for (const auto& f : files) ::unlink((dest / f.relative_native).c_str());  // stale, of an interrupted delivery

  // The offload's verified copy: one read of each source hashed while it is written, the
  // copy flushed and read back from the storage (one file's read-back while the next one is
  // written), and the ".partial" name given only to a copy that compared equal. Each copy
  // then takes its final name in list order; the first failure stops the ones after it.
  offload::CopyOptions options;
  options.algorithms = {verify ? base::HashAlgorithm::Sha256 : base::HashAlgorithm::Xxh128};
  options.verify = verify;
  options.cancel = std::make_shared<std::atomic<bool>>(false);
  if (hooks.before_verify) options.before_read_back = hooks.before_verify;

  json checksums = json::object();
  json delivered = json::array();
  std::optional<AppError> failure;
  auto finished = [&](std::size_t index, offload::FileCopyResult result) {
    const Planned& item = planned[index];
    const fs::path partial = dest / files[index].relative_native;
    const fs::path final_path = dest / item.name;
    if (!failure) failure = finish_one(item, result, partial, final_path);
    if (failure) {
      // Nothing after a failure takes its final name.
      ::unlink(partial.c_str());
      options.cancel->store(true, std::memory_order_release);
      return;
    }
    if (verify) checksums[item.name] = sha256_of(result);
    delivered.push_back(display(final_path));
  };
  NoProgress progress;
  const fs::path roots[] = {dest};
  const offload::CopyCallbacks callbacks{{}, finished};
  auto copied = offload::copy_files_verified(files, roots, options, progress, callbacks);
  if (failure) return fail(std::move(*failure));
  if (!copied) return fail(AppError::Workflow("Failed to deliver to {}: {}", *destination, copied.error().detail()));
  HOLVEX_TRY_VOID(sync_folder(dest));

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
  HOLVEX_TRY_VOID(sync_folder(dest));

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
