/*
 * Gathers the small pieces the card readers build on: a clip's key from its path, text folding and
 * trimming, facts about files, and the bounded read of metadata files. The functions keep no state
 * between calls and may be used in any order. File facts that cannot be had come back as 0 or
 * none, so one odd file does not stop a card, while read_utf8_file hands back an error whose text
 * the caller can show.
 */
#include "parser/common.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <numeric>
#include <system_error>

#include "base/bounded_read.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

std::string clip_id(const fs::path& card_root, const fs::path& primary_file) {
  const fs::path root = card_root.lexically_normal();
  const fs::path file = primary_file.lexically_normal();
  // Works on the text of the paths alone, so the file need not exist: root /media/A and file
  // /media/A/CONTENTS/VIDEO/X.MXF give CONTENTS/VIDEO/X.MXF, and the mount point drops out of the
  // key.
  fs::path rel = file.lexically_relative(root);
  std::string key;
  // A file that does not lie below the root has no such path, so its full path becomes the key;
  // that key does change with the mount point.
  if (rel.empty() || *rel.begin() == "..") key = file.generic_string();
  else key = rel.generic_string();
  return base::uuid_v5(kClipIdNamespace, key);
}

std::string format_aspect_ratio(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fmt::format("{}:{}", width, height);
  // 1920 by 1080 has the divisor 120 and gives 16:9. The check above also keeps 0 by 0 away from
  // here, where the divisor would be 0.
  const std::uint32_t g = std::gcd(width, height);
  return fmt::format("{}:{}", width / g, height / g);
}

bool is_valid_utf8(std::string_view bytes) { return base::utf8_lossy(bytes) == bytes; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string unicode_lower(std::string_view text) {
  // ASCII plus the two-byte Latin-1 capitals (U+00C0..U+00DE except U+00D7).
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xC3 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      out += static_cast<char>(c);
      // The small letter lies 0x20 above its capital in the second byte: C3 89 becomes C3 A9. 0x97
      // is the multiplication sign, which has no small form.
      out += static_cast<char>((d >= 0x80 && d <= 0x9E && d != 0x97) ? d + 0x20 : d);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string_view trim(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  return text;
}

bool is_dot_name(const fs::path& name) {
  const std::string s = name.filename().native();
  return !s.empty() && s.front() == '.';
}

std::optional<std::string> utf8_of(const fs::path& p) {
  const auto& s = p.native();
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

fs::path extension_of(const fs::path& file_name) {
  auto ext = file_name.filename().extension();
  if (ext.empty()) return {};
  // The extension here starts with its dot, so dropping one byte is always possible; a name ending
  // in a bare dot gives an empty result.
  return fs::path(ext.native().substr(1));
}

std::string path_text(const fs::path& p) { return base::path_to_utf8_lossy(p); }

std::uint64_t file_size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::string> file_creation_time_utc(const fs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  // The call can succeed without a birth time; the returned mask tells whether the field was
  // filled in.
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(sx.stx_btime.tv_sec));
  return base::format_utc_z(tp);
}

Result<std::string> read_utf8_file(const fs::path& p) {
  // A link on the card is not copied by the offload, so what it names is not read either.
  auto text = base::read_bounded(p, {kMaxSidecarBytes, base::LinkPolicy::Refuse});
  if (!text) {
    if (text.error().reason == base::BoundedReadError::Reason::TooLarge)
      return fail(AppError::Io("metadata file is larger than {} MiB", kMaxSidecarBytes >> 20));
    return fail(AppError::Io(text.error().cause()));
  }
  // Must come before the UTF-8 check: the bytes of a UTF-16 byte-order mark are never valid UTF-8,
  // so such a file would be refused there.
  if (auto wide = base::utf16_with_bom_to_utf8(*text)) return std::move(*wide);
  if (!base::is_valid_utf8(*text)) return fail(AppError::Io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::uint32_t clamp_u32(std::uint64_t count) {
  return count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
}

std::optional<std::string> reel_of(std::string_view clip_name) {
  if (clip_name.size() < 4) return std::nullopt;
  // The cut at four bytes can fall inside a multi-byte character, hence the lossy conversion.
  return base::utf8_lossy(clip_name.substr(0, 4));
}

void sort_clips_by_name(std::vector<model::ClipInfo>& clips) {
  std::stable_sort(clips.begin(), clips.end(),
                   [](const model::ClipInfo& a, const model::ClipInfo& b) { return a.name < b.name; });
}

}  // namespace holvex::parser
