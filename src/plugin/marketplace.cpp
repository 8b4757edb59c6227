#include "plugin/marketplace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "http/client.hpp"

#ifndef HOLVEX_MARKETPLACE_URL
#define HOLVEX_MARKETPLACE_URL "https://dorvanten.com/holvex/plugins/v1/registry"
#endif
#ifndef HOLVEX_MARKETPLACE_PUBLIC_KEY
#define HOLVEX_MARKETPLACE_PUBLIC_KEY ""
#endif

namespace holvex::plugin {

namespace fs = std::filesystem;

namespace {

auto market_log() { return base::log::logger("holvex_lib::plugin::marketplace"); }

struct MarketSettings {
  std::mutex mu;
  std::optional<MarketplaceConfig> config;
};
MarketSettings& market_settings() {
  static MarketSettings s;
  return s;
}

// The client's words for a request that got no answer, naming the address.
std::string sending_error(std::string_view url, std::string_view why) {
  return fmt::format("error sending request for url ({}): {}", url, why);
}

// As many as a browser follows; a download served from a mirror is one or two away.
constexpr int kMaxRedirects = 10;

std::string shown(const fs::path& p) { return base::path_to_utf8_lossy(p); }

// Writes the whole file, flushed, creating or truncating it; the system's text on failure.
std::optional<std::string> write_whole(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::os_error_text(errno);
  if (auto w = base::write_sync_close(fd, bytes); !w) return w.error().message();
  return std::nullopt;
}

std::optional<std::string> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::os_error_text(errno);
  return std::nullopt;
}

fs::path hidden_beside(const fs::path& dir, const std::string& name, std::string_view suffix) {
  return dir / ("." + name + std::string(suffix));
}

// Installs into one folder never interleave their files.
std::mutex& install_mutex() {
  static std::mutex mu;
  return mu;
}

// Drops the entry a refused library made; a format it took over goes back to another plug-in
// that declares it (the last by name), if any.
void forget_plugin(PluginRegistry& registry, const std::string& name) {
  std::lock_guard lock(registry.mutex());
  registry.plugins_by_name.erase(name);
  for (auto it = registry.format_owners.begin(); it != registry.format_owners.end();) {
    if (it->second != name) {
      ++it;
      continue;
    }
    std::optional<std::string> other;
    for (const auto& [n, p] : registry.plugins_by_name)
      for (const auto& f : p.manifest.formats)
        if (f.id == it->first) other = n;
    if (other) {
      it->second = *other;
      ++it;
    } else {
      it = registry.format_owners.erase(it);
    }
  }
}

}  // namespace

bool MarketplaceConfig::is_available() const {
  return std::any_of(public_key.begin(), public_key.end(), [](std::uint8_t b) { return b != 0; });
}

MarketplaceConfig build_marketplace_config() {
  MarketplaceConfig c;
  c.registry_url = HOLVEX_MARKETPLACE_URL;
  constexpr std::string_view key = HOLVEX_MARKETPLACE_PUBLIC_KEY;
  if (!key.empty()) {
    // The build checks the form; a bad key leaves the marketplace off.
    if (auto k = parse_public_key_hex(key)) c.public_key = *k;
  }
  return c;
}

MarketplaceConfig marketplace_config() {
  auto& s = market_settings();
  std::lock_guard lock(s.mu);
  if (!s.config) s.config = build_marketplace_config();
  return *s.config;
}

Result<void> use_test_marketplace(std::string_view url, std::string_view key_hex) {
  HOLVEX_TRY(const auto key, parse_public_key_hex(key_hex));
  auto& s = market_settings();
  std::lock_guard lock(s.mu);
  MarketplaceConfig c = s.config.value_or(build_marketplace_config());
  if (!url.empty()) c.registry_url = std::string(url);
  c.public_key = key;
  s.config = c;
  return {};
}

Result<std::vector<PluginRegistryEntry>> read_registry_document(std::string_view body) {
  return base::read_json_text<std::vector<PluginRegistryEntry>>(body, {AppError::Kind::Plugin});
}

VersionTriple parse_version_triple(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  // "2.0.0-beta.1" is a pre-release of 2.0.0, not 2.0.1.
  if (const auto cut = version.find_first_of("-+"); cut != std::string_view::npos) version = version.substr(0, cut);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= version.size() && numbers.size() < 3; ++i) {
    if (i < version.size() && version[i] != '.') continue;
    const std::string_view piece = version.substr(start, i - start);
    start = i + 1;
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t v = 0;
    bool fits = true;
    for (char c : piece) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (v > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + d;
    }
    if (fits) numbers.push_back(v);
  }
  numbers.resize(3, 0);
  return {numbers[0], numbers[1], numbers[2]};
}

std::vector<PluginUpdateInfo> find_plugin_updates(const std::vector<PluginManifest>& installed,
                                                  const std::vector<PluginRegistryEntry>& entries) {
  std::vector<PluginUpdateInfo> out;
  for (const auto& e : entries) {
    auto m = std::find_if(installed.begin(), installed.end(), [&](const PluginManifest& p) { return p.name == e.name; });
    if (m == installed.end()) continue;
    if (parse_version_triple(e.version) > parse_version_triple(m->version))
      out.push_back({e.name, m->version, e.version, e.download_url, e.channel});
  }
  return out;
}

Result<std::vector<PluginRegistryEntry>> fetch_registry(const std::string& registry_url) {
  auto parsed = base::parse_absolute_url(registry_url);
  if (!parsed) return fail(AppError::Plugin("Failed to fetch registry: builder error: {}", parsed.error().detail()));
  http::Request req;
  req.url = parsed->href;
  req.max_redirects = kMaxRedirects;
  auto res = http::send(req);
  if (!res) return fail(AppError::Plugin("Failed to fetch registry: {}", sending_error(parsed->href, res.error())));
  if (!res->ok()) return fail(AppError::Plugin("Registry returned status {}", http::status_text(res->status)));
  auto entries = read_registry_document(res->body);
  if (!entries) {
    market_log()->warn("Registry document refused: {}", entries.error().detail());
    return fail(AppError::Plugin("Failed to parse registry JSON: error decoding response body"));
  }
  return std::move(*entries);
}

Result<std::vector<PluginRegistryEntry>> offered_plugins(const MarketplaceConfig& config) {
  if (!config.is_available()) return std::vector<PluginRegistryEntry>{};
  return fetch_registry(config.registry_url);
}

Result<std::vector<PluginUpdateInfo>> check_plugin_updates(PluginRegistry& registry, const MarketplaceConfig& config) {
  std::vector<PluginManifest> installed;
  {
    std::lock_guard lock(registry.mutex());
    for (const auto& [name, p] : registry.plugins_by_name) installed.push_back(p.manifest);
  }
  if (!config.is_available()) return std::vector<PluginUpdateInfo>{};
  HOLVEX_TRY(auto entries, fetch_registry(config.registry_url));
  return find_plugin_updates(installed, entries);
}

Result<fs::path> install_plugin(const PluginRegistryEntry& entry, const MarketplaceConfig& config,
                                const fs::path& plugins_dir, PluginRegistry& registry,
                                std::vector<fs::path>* other_files) {
  if (!config.is_available()) return fail(AppError::Plugin("The plugin marketplace is not available in this build"));
  auto url = base::parse_absolute_url(entry.download_url);
  if (!url) return fail(AppError::Plugin("Invalid download URL: {}", url.error().detail()));
  if (url->scheme != "https") return fail(AppError::Plugin("Plugin downloads must use HTTPS"));
  HOLVEX_TRY(const std::string file_name, plugin_file_name(entry.name));

  http::Request req;
  req.url = url->href;
  // A large library on a slow line may take long, but not without end.
  req.total_timeout = config.download_deadline;
  req.deadline_name = "the plug-in download deadline";
  req.stall_bytes_per_sec = 1;
  req.stall_time = std::chrono::seconds(60);
  req.max_body_bytes = kMaxLibraryBytes;
  req.max_redirects = kMaxRedirects;
  auto res = http::send(req);
  if (!res) return fail(AppError::Plugin("Download failed: {}", sending_error(url->href, res.error())));
  if (!res->ok()) return fail(AppError::Plugin("Download returned status {}", http::status_text(res->status)));
  const std::string& bytes = res->body;

  if (entry.signature.size() != 128) return fail(AppError::Plugin("Signature length mismatch"));
  if (auto k = check_ed25519_public_key(config.public_key); !k)
    return fail(AppError::Plugin("Invalid public key: {}", k.error().detail()));
  HOLVEX_TRY_VOID(verify_plugin_signature(config.public_key, bytes, entry.signature));

  std::lock_guard install_lock(install_mutex());
  const fs::path library = plugins_dir / file_name;
  const fs::path signature = signature_path(library);
  const std::string sig_name = signature.filename().string();
  const fs::path library_temp = hidden_beside(plugins_dir, file_name, ".download");
  const fs::path signature_temp = hidden_beside(plugins_dir, sig_name, ".download");
  const fs::path library_old = hidden_beside(plugins_dir, file_name, ".old");
  const fs::path signature_old = hidden_beside(plugins_dir, sig_name, ".old");
  const std::string sig_text = base::trim_unicode(entry.signature);

  // Both new files are complete before anything in place changes; the old pair is kept
  // aside until the rescan has loaded the new library as the entry it was offered as, and
  // any failure puts it back and leaves no temporary behind.
  bool library_moved = false, signature_moved = false, library_placed = false, signature_placed = false;
  auto undo = [&] {
    std::error_code ec;
    if (library_placed) fs::remove(library, ec);
    if (library_moved) ::rename(library_old.c_str(), library.c_str());
    if (signature_placed || signature_moved) fs::remove(signature, ec);
    if (signature_moved) ::rename(signature_old.c_str(), signature.c_str());
    fs::remove(library_temp, ec);
    fs::remove(signature_temp, ec);
  };
  auto failed = [&](std::string message) {
    undo();
    return fail(AppError::Plugin(std::move(message)));
  };
  if (auto e = write_whole(library_temp, bytes)) return failed("Failed to write plugin file: " + *e);
  if (auto e = write_whole(signature_temp, sig_text)) return failed("Failed to write plugin signature: " + *e);
  if (base::path_exists_no_follow(library)) {
    if (auto e = rename_file(library, library_old)) return failed("Failed to install plugin: " + *e);
    library_moved = true;
  }
  if (base::path_exists_no_follow(signature)) {
    if (auto e = rename_file(signature, signature_old)) return failed("Failed to install plugin: " + *e);
    signature_moved = true;
  }
  if (auto e = rename_file(library_temp, library)) return failed("Failed to install plugin: " + *e);
  library_placed = true;
  if (auto e = rename_file(signature_temp, signature)) return failed("Failed to install plugin: " + *e);
  signature_placed = true;

  std::vector<ScanFailure> failures;
  std::vector<ScannedLibrary> scanned;
  scan_plugins_dir(registry, plugins_dir, &failures, &scanned);

  // What the rescan made of the new library: a failure, or the manifest it entered.
  std::optional<std::string> refusal;
  for (const auto& f : failures)
    if (f.library == library && !refusal) {
      const std::string why = f.error.kind() == AppError::Kind::Plugin ? f.error.detail() : f.error.message();
      refusal = fmt::format("Installed plugin did not load: {}", why);
    }
  // What the new library's own manifest declares (the registry's entry of that name may be
  // another library's by the end of the scan).
  std::optional<ScannedLibrary> entered;
  for (const auto& mine : scanned)
    if (mine.library == library && mine.entered) entered = mine;
  if (!refusal && !entered)
    refusal = fmt::format("Installed plugin did not load: {} was not found by the rescan", shown(library));
  // A signed library is not any entry's: it must be the one the marketplace offered.
  if (!refusal && (entered->name != entry.name || entered->version != entry.version))
    refusal = fmt::format("Installed plugin declares \"{}\" {}, not the offered \"{}\" {}", entered->name,
                          entered->version, entry.name, entry.version);
  if (refusal) {
    undo();
    // The registry goes back to the folder as it was: every library in it entered again (the
    // refused one may have taken the place of another plug-in under that one's name), and a
    // name only the refused library declared forgotten.
    std::vector<ScannedLibrary> restored;
    scan_plugins_dir(registry, plugins_dir, nullptr, &restored);
    if (entered && std::none_of(restored.begin(), restored.end(),
                                [&](const ScannedLibrary& s) { return s.entered && s.name == entered->name; }))
      forget_plugin(registry, entered->name);
    return fail(AppError::Plugin(std::move(*refusal)));
  }
  std::error_code ec;
  fs::remove(library_old, ec);
  fs::remove(signature_old, ec);

  if (other_files) {
    other_files->clear();
    for (const auto& mine : scanned) {
      if (mine.library != library) continue;
      for (const auto& other : scanned)
        if (other.name == mine.name && other.library != library) other_files->push_back(other.library);
    }
  }
  return library;
}

}  // namespace holvex::plugin
