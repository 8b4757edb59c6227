#pragma once
// Per-user folders. HOLVEX_DATA_DIR, when set, is the one folder under which everything is kept.
#include <filesystem>

namespace holvex::base {

inline constexpr const char* kAppIdentifier = "com.dorvanten.holvex";
inline constexpr const char* kLegacyIdentifier = "com.holvex.desktop";

struct AppPaths {
  std::filesystem::path data_dir;    // the database, thumbnails, plug-ins
  std::filesystem::path config_dir;  // the key file
  std::filesystem::path log_dir;
  std::filesystem::path thumbnails_dir;
  std::filesystem::path plugins_dir;

  // From HOLVEX_DATA_DIR or, without it, the XDG data and config folders.
  static AppPaths from_environment();
  // Every folder under one root.
  static AppPaths under(const std::filesystem::path& root);
  // The per-user base folders ($XDG_DATA_HOME, $XDG_CONFIG_HOME), as XDG defaults them.
  static std::filesystem::path xdg_data_home();
  static std::filesystem::path xdg_config_home();
};

}  // namespace holvex::base
