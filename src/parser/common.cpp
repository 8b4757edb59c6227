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

#include "base/io.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::parser {

namespace fs = std::filesystem;

std::string clip_id(const fs::path& card_root, const fs::path& primary_file) {
  const fs::path root = card_root.lexically_normal();
  const fs::path file = primary_file.lexically_normal();
  fs::path rel = file.lexically_relative(root);
  std::string key;
  if (rel.empty() || *rel.begin() == "..") key = file.generic_string();
  else key = rel.generic_string();
  return base::uuid_v5(kClipIdNamespace, key);
}

std::string format_aspect_ratio(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return fmt::format("{}:{}", width, height);
  const std::uint32_t g = std::gcd(width, height);
  return fmt::format("{}:{}", width / g, height / g);
}

namespace {
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
  }
  return static_cast<T>(value);
}
}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }
std::optional<std::uint8_t> parse_u8(std::string_view text) { return parse_unsigned<std::uint8_t>(text); }

std::optional<double> parse_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // from_chars takes no sign of its own other than '-', so the sign is handled here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Over- and underflow still name a number: keep the direction.
    std::string copy(body);
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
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
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(sx.stx_btime.tv_sec));
  return base::format_utc_z(tp);
}

Result<std::string> read_utf8_file(const fs::path& p) {
  auto sys_error = [](std::error_code ec) { return AppError::Io(ec.message()); };
  // Non-blocking open and a type check: a FIFO or device named like a metadata file on
  // a card must not hang the reader.
  base::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(sys_error(base::last_os_error()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(AppError::Io("not a regular file"));
  auto text = base::read_to_end(fd.get());
  if (!text) return fail(sys_error(text.error()));
  if (!base::is_valid_utf8(*text)) return fail(AppError::Io("stream did not contain valid UTF-8"));
  return std::move(*text);
}

std::optional<std::string> reel_of(std::string_view clip_name) {
  if (clip_name.size() < 4) return std::nullopt;
  return base::utf8_lossy(clip_name.substr(0, 4));
}

void sort_clips_by_name(std::vector<model::ClipInfo>& clips) {
  std::stable_sort(clips.begin(), clips.end(),
                   [](const model::ClipInfo& a, const model::ClipInfo& b) { return a.name < b.name; });
}

}  // namespace holvex::parser
