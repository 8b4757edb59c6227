/*
 * Builds the responses for the front end's own files, player frames and thumbnails. App files come
 * from the embedded assets and are inflated per request. Thumbnails come from disk: the URL path
 * is percent-decoded, confined to the thumbnails folder and only then read, up to a size limit.
 * Failures become plain-text responses with a status code, except that a frame not available
 * yields an empty 204.
 */
#include "shell/schemes.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "shell/assets.hpp"
#include "shell/settings.hpp"

namespace holvex::shell {

namespace fs = std::filesystem;

namespace {

SchemeResponse status_only(int status, std::string reason, std::string body = {}) {
  SchemeResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

// True when `p` is `base` itself or lies below it (both canonical).
bool is_within(const fs::path& p, const fs::path& base) {
  // Compares whole path components, so /a/thumbs2/x is not within /a/thumbs, as a plain string
  // prefix test would claim.
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace

// Names match without regard to ASCII case and the first match wins. The pointer refers into
// `headers`, so it lasts only while that list is unchanged.
const std::string* SchemeResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::iequals_ascii(k, name)) return &v;
  return nullptr;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
  }};
  const auto slash = path.find_last_of('/');
  const auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension and gets
  // the generic type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  const auto ext = path.substr(dot);
  for (const auto& [e, type] : kTypes)
    if (base::iequals_ascii(ext, e)) return type;
  return "application/octet-stream";
}

SchemeResponse serve_app_asset(std::string_view url_path) {
  std::string_view path = url_path.empty() || url_path == "/" ? "/index.html" : url_path;
  // The query and fragment are cut before the lookup, so "/index.html?v=2" finds "/index.html".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  const EmbeddedAsset* asset = find_asset(path);
  if (!asset) return status_only(404, "Not Found", "Not found");
  auto bytes = gunzip({asset->data, asset->size});
  if (!bytes) {
    base::log::logger("holvex_lib::shell")->error("{} ({})", format_app_error(bytes.error()), path);
    return status_only(500, "Internal Server Error", format_app_error(bytes.error()));
  }
  SchemeResponse r;
  r.content_type = std::string(mime_type_for(path));
  r.headers.emplace_back("Content-Security-Policy", content_security_policy());
  // With nosniff the browser goes by the declared type and refuses a script served under a
  // non-script one, so a new kind of script or style file needs its entry in kTypes.
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(*bytes);
  return r;
}

// Both an empty source and a source that has no frame now lead to the 204.
SchemeResponse serve_frame(const FrameSource& source) {
  if (source) {
    if (auto frame = source()) return std::move(*frame);
  }
  SchemeResponse r;
  r.status = 204;
  r.reason = "No Content";
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return r;
}

// Content-Type, in any letter case, moves to its own field instead of staying among the headers;
// the others keep their order. Statuses other than 200 and 204 get the reason "Error".
SchemeResponse frame_scheme_response(player::FrameResponse r) {
  SchemeResponse out;
  out.status = r.status;
  out.reason = r.status == 200 ? "OK" : r.status == 204 ? "No Content" : "Error";
  for (auto& [name, value] : r.headers) {
    if (base::iequals_ascii(name, "Content-Type")) out.content_type = std::move(value);
    else out.headers.emplace_back(std::move(name), std::move(value));
  }
  out.body = std::move(r.body);
  return out;
}

// Decodes once, so "%252F" becomes "%2F" and not "/". A "+" stays a plus sign.
Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two digits must follow: in "a%4" the sign is at 1 and the size is 3, so 1 + 2 >= 3 refuses
      // it.
      if (i + 2 >= text.size()) return fail(AppError::Io("Bad escape in path: {}", text));
      const int hi = base::hex_digit_value(text[i + 1]);
      const int lo = base::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return fail(AppError::Io("Bad escape in path: {}", text));
      // "%2F" gives 2 * 16 + 15 = 47, the slash.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Tested after decoding, so it catches a raw NUL and "%00" alike; file system calls would end
    // the path there.
    if (c == '\0') return fail(AppError::Io("NUL byte in path: {}", text));
    out.push_back(c);
  }
  return out;
}

// The checks run on the decoded path, so an escaped ".." is seen as well. Errors are NotFound for
// something missing and Io for a refused path, a difference serve_thumbnail turns into its status.
Result<fs::path> resolve_thumbnail(std::string_view url_path, const fs::path& thumbnails_dir) {
  HOLVEX_TRY(std::string decoded, percent_decode(url_path));
  const fs::path requested(decoded);
  if (!requested.is_absolute()) return fail(AppError::Io("Not an absolute path: {}", decoded));
  for (const auto& part : requested)
    if (part == "..") return fail(AppError::Io("Path traversal not allowed: {}", decoded));

  std::error_code ec;
  const fs::path base = fs::canonical(thumbnails_dir, ec);
  if (ec) return fail(AppError::NotFound("thumbnails folder {}", thumbnails_dir.string()));
  // The lexical check first: a path naming another folder is refused even when it does not exist.
  const fs::path normal = requested.lexically_normal();
  // Either spelling of the folder is accepted, because a folder configured through a symlink has a
  // canonical path unlike the one requests may name.
  if (!is_within(normal, base) && !is_within(normal, thumbnails_dir.lexically_normal()))
    return fail(AppError::Io("Path outside the thumbnails folder: {}", decoded));
  const fs::path target = fs::canonical(requested, ec);
  if (ec) return fail(AppError::NotFound("thumbnail {}", decoded));
  // Symlinks are followed by canonical(): what they lead to must still be inside.
  if (!is_within(target, base) || target == base) return fail(AppError::Io("Path outside the thumbnails folder: {}", decoded));
  // A subfolder inside the thumbnails folder passes the checks above and is turned away here.
  if (!fs::is_regular_file(target, ec)) return fail(AppError::NotFound("thumbnail {}", decoded));
  return target;
}

// A thumbnail is a small still; a larger file there is not served.
constexpr std::uint64_t kMaxThumbnailBytes = 64ull << 20;

SchemeResponse serve_thumbnail(std::string_view url_path, const fs::path& thumbnails_dir) {
  auto path = resolve_thumbnail(url_path, thumbnails_dir);
  if (!path) {
    // Only NotFound becomes 404; a bad escape, a relative path or a path outside the folder
    // becomes 403.
    const bool missing = path.error().kind() == AppError::Kind::NotFound;
    return status_only(missing ? 404 : 403, missing ? "Not Found" : "Forbidden", format_app_error(path.error()));
  }
  // Resolved inside the folder above, links and all; still never a FIFO or a runaway file.
  auto body = base::read_bounded(*path, {kMaxThumbnailBytes, base::LinkPolicy::Follow});
  // Any failed read, including a file over the size limit, gives this fixed text.
  if (!body) return status_only(500, "Internal Server Error", "Could not read the thumbnail");
  SchemeResponse r;
  r.content_type = std::string(mime_type_for(path->string()));
  r.body = std::move(*body);
  return r;
}

}  // namespace holvex::shell
