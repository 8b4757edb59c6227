/*
 * Works out the per-user folders from environment variables, taking one set to an empty string as
 * unset. It only builds paths and creates no folder. HOLVEX_DATA_DIR replaces the whole XDG
 * lookup.
 */
#include "base/paths.hpp"

#include <cstdlib>

namespace holvex::base {

namespace {
std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return "/tmp";
}
}  // namespace

std::filesystem::path AppPaths::xdg_data_home() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d) return d;
  return home_dir() / ".local" / "share";
}

std::filesystem::path AppPaths::xdg_config_home() {
  if (const char* d = std::getenv("XDG_CONFIG_HOME"); d && *d) return d;
  return home_dir() / ".config";
}

AppPaths AppPaths::under(const std::filesystem::path& root) {
  AppPaths p;
  p.data_dir = root;
  p.config_dir = root / "config";
  p.log_dir = root / "logs";
  p.thumbnails_dir = root / "thumbnails";
  p.plugins_dir = root / "plugins";
  return p;
}

AppPaths AppPaths::from_environment() {
  if (const char* d = std::getenv("HOLVEX_DATA_DIR"); d && *d) return under(d);
  AppPaths p;
  p.data_dir = xdg_data_home() / kAppIdentifier;
  // Only the configuration leaves the data folder here. With HOME=/home/u and no other variable
  // set, it goes under /home/u/.config and the rest under /home/u/.local/share.
  p.config_dir = xdg_config_home() / kAppIdentifier;
  p.log_dir = p.data_dir / "logs";
  p.thumbnails_dir = p.data_dir / "thumbnails";
  p.plugins_dir = p.data_dir / "plugins";
  return p;
}

}  // namespace holvex::base
