#pragma once
// Application settings fixed when the program is built.
#include <string>
#include <string_view>

namespace holvex::shell {

inline constexpr std::string_view kProductName = "Holvex";
inline constexpr std::string_view kIdentifier = "com.dorvanten.holvex";
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "Holvex";
inline constexpr int kWindowWidth = 1400;
inline constexpr int kWindowHeight = 900;

// URL schemes of the shell: the front end, the player's frames, the thumbnails folder.
inline constexpr const char* kAppScheme = "holvex-app";
inline constexpr const char* kFrameScheme = "holvex-frame";
inline constexpr const char* kThumbnailScheme = "holvex-asset";
inline constexpr const char* kStartUrl = "holvex-app://localhost/index.html";

// The script-message channel of the command bridge.
inline constexpr const char* kBridgeChannel = "holvex";

inline constexpr std::string_view kUpdateEndpointPath = "/holvex/updates/{{target}}/{{arch}}/{{current_version}}";

struct BuildSettings {
  std::string support_email;
  std::string update_host;
  std::string update_pubkey;
};
// From the build configuration (HOLVEX_SUPPORT_EMAIL, HOLVEX_UPDATE_HOST, HOLVEX_UPDATE_PUBKEY).
BuildSettings build_settings();

// The page security policy sent with every page asset.
std::string content_security_policy();

// The text of the fatal start-up dialog.
inline constexpr std::string_view kFatalTitle = "Holvex could not start";
std::string fatal_dialog_text(std::string_view message, std::string_view support_email);

}  // namespace holvex::shell
