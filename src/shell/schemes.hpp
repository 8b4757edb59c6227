#pragma once
// What the shell's URL schemes answer, kept apart from WebKit so it can be tested alone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/shared_bytes.hpp"
#include "player/transport.hpp"

namespace holvex::shell {

struct SchemeResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  // Handed to WebKit as it is, kept alive by the bytes' owner until WebKit lets go.
  base::SharedBytes body;

  const std::string* header(std::string_view name) const;
};

// Content type by file extension ("application/octet-stream" when unknown).
std::string_view mime_type_for(std::string_view path);

// holvex-app: the embedded front end, decompressed, with the page security policy.
// "/" is the page itself; anything else not embedded is 404.
SchemeResponse serve_app_asset(std::string_view url_path);

// holvex-frame: the player's current frame. The source gives nothing while the player
// slot is empty; every request is answered the same way whatever its path.
using FrameSource = std::function<std::optional<SchemeResponse>()>;
SchemeResponse serve_frame(const FrameSource& source);
// The player's answer as the shell sends it: "Content-Type" goes first, the other headers
// follow in their order.
SchemeResponse frame_scheme_response(player::FrameResponse r);

// Decodes %XX escapes; a bad escape or a NUL byte is an error.
Result<std::string> percent_decode(std::string_view text);

// holvex-asset: a file inside the thumbnails folder, named by its absolute path
// (percent-encoded in the URL path). Parent components, symlinks leading out and every
// other folder are refused.
Result<std::filesystem::path> resolve_thumbnail(std::string_view url_path, const std::filesystem::path& thumbnails_dir);
SchemeResponse serve_thumbnail(std::string_view url_path, const std::filesystem::path& thumbnails_dir);

}  // namespace holvex::shell
