/*
 * Converts between timecode texts, frame counts and FCPXML times written as fractions of a second.
 * Texts are split and counted by shared helpers, on two paths: the whole-rate functions take plain
 * numbering, while the clock functions take a ClipClock from clip_clock and also handle drop-frame
 * numbering. Exact rates are kept as fractions so that 24000/1001 loses nothing to rounding.
 * Arithmetic that would overflow gives no value, the "0/1s" fallback or a saturated count,
 * depending on the function.
 */
#include "enterprise/builtins/editorial/timecode.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace holvex::enterprise::editorial {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// An optional sign and at least one digit, nothing else.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses an empty text and a lone sign alike.
  if (text.empty()) return std::nullopt;
  // Accumulated negatively: the most negative value has no positive twin.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  if (!negative) {
    // "-9223372036854775808" reads, but the same digits without the minus have no 64-bit value,
    // and negating the minimum would overflow.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// Parts are signed and not held to clock ranges: "00:75:00:00" counts as 75 minutes.
struct TimecodeParts {
  std::int64_t hours, minutes, seconds, frames;
};

std::optional<TimecodeParts> split_timecode(std::string_view text) {
  // The views in parts point into this copy, so it has to live until the numbers are parsed.
  std::string normal(text);
  for (char& c : normal)
    if (c == ';') c = ':';
  std::vector<std::string_view> parts;
  std::string_view rest = normal;
  while (true) {
    const auto colon = rest.find(':');
    // At the last part colon is npos, and substr then takes all that remains.
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  std::array<std::int64_t, 4> v{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto n = parse_i64(parts[i]);
    if (!n) return std::nullopt;
    v[i] = *n;
  }
  return TimecodeParts{v[0], v[1], v[2], v[3]};
}

// frames + (hours * 3600 + minutes * 60 + seconds) * rate, none on overflow.
std::optional<std::int64_t> count_frames(const TimecodeParts& t, std::int64_t rate) {
  std::int64_t seconds = 0, minutes = 0, total = 0;
  if (__builtin_mul_overflow(t.hours, 3600, &seconds) || __builtin_mul_overflow(t.minutes, 60, &minutes) ||
      __builtin_add_overflow(seconds, minutes, &seconds) || __builtin_add_overflow(seconds, t.seconds, &seconds) ||
      __builtin_mul_overflow(seconds, rate, &total) || __builtin_add_overflow(total, t.frames, &total))
    return std::nullopt;
  return total;
}

}  // namespace

std::int64_t whole_rate(std::optional<double> frame_rate) {
  // Written as a negated comparison so that NaN, which fails it, also gets 25.
  if (!frame_rate || !(*frame_rate > 0)) return 25;
  const double r = std::round(*frame_rate);
  if (r < 1) return 1;
  // The bound is 2^63, which a double holds exactly while 2^63 - 1 does not; casting a value at or
  // above it would be undefined.
  if (r >= 9.2233720368547758e18) return kMaxI64;
  return static_cast<std::int64_t>(r);
}

std::string frames_to_timecode(std::int64_t frames, std::int64_t rate) {
  if (rate < 1) rate = 1;
  // Division and remainder truncate toward zero, so a negative count puts a minus on its nonzero
  // parts: -30 at 25 gives "00:00:-1:-5".
  const std::int64_t ff = frames % rate;
  const std::int64_t all_seconds = frames / rate;
  const std::int64_t hours = all_seconds / 3600;
  const std::int64_t minutes = all_seconds / 60 - hours * 60;
  const std::int64_t seconds = all_seconds % 60;
  return fmt::format("{:02}:{:02}:{:02}:{:02}", hours, minutes, seconds, ff);
}

// Drops nothing even when the text has a ";": "01:00:00;00" at 30 is 108000 here, while
// clock_frames gives 107892 on a 29.97 drop-frame clock.
std::optional<std::int64_t> timecode_to_frames(std::string_view text, std::int64_t rate) {
  const auto parts = split_timecode(text);
  if (!parts) return std::nullopt;
  return count_frames(*parts, rate);
}

RationalRate fcpxml_rational_rate(double rate) {
  struct Known {
    double rate;
    RationalRate exact;
  };
  static constexpr std::array<Known, 10> kKnown{{
      {23.976, {24000, 1001}},
      {23.98, {24000, 1001}},
      {24, {24, 1}},
      {25, {25, 1}},
      {29.97, {30000, 1001}},
      {30, {30, 1}},
      {48, {48, 1}},
      {50, {50, 1}},
      {59.94, {60000, 1001}},
      {60, {60, 1}},
  }};
  const Known* best = nullptr;
  double best_distance = 0;
  for (const auto& k : kKnown) {
    const double d = std::fabs(rate - k.rate);
    // The windows of 23.98 and 24 overlap, so the nearest row has to win, not the first within
    // reach: 23.985 is 0.005 from 23.98 and 0.015 from 24, and becomes 24000/1001.
    if (d < 0.05 && (!best || d < best_distance)) {
      best = &k;
      best_distance = d;
    }
  }
  if (best) return best->exact;
  if (std::isnan(rate)) return {0, 1};
  const double r = std::round(rate);
  // A rate that rounds to 0, such as 0.4, comes back with numerator 0. Callers that divide by the
  // rate must replace it, as clip_clock does.
  if (r <= 0) return {0, 1};
  if (r >= 1.8446744073709552e19) return {std::numeric_limits<std::uint64_t>::max(), 1};
  return {static_cast<std::uint64_t>(r), 1};
}

std::string timecode_to_fcpxml_time(std::string_view timecode, double rate) {
  // The text is passed as its own drop-frame marker, so a ";" at 29.97 changes the count as well
  // as the separator.
  const ClipClock clock = clip_clock(rate, timecode);
  const auto frames = clock_frames(timecode, clock);
  std::int64_t value = 0;
  if (!frames || __builtin_mul_overflow(static_cast<std::int64_t>(clock.rate.denominator), *frames, &value))
    return "0/1s";
  return fmt::format("{}/{}s", value, clock.rate.numerator);
}

namespace {

// Frames dropped from the count each minute but every tenth: 2 at 29.97, 4 at 59.94.
std::int64_t dropped_per_minute(const ClipClock& clock) { return clock.drop ? clock.fps / 15 : 0; }

// Compares exact fractions, so a rate must already have gone through fcpxml_rational_rate. A ";"
// at 23.976 does not turn drop-frame counting on.
bool drop_rate(const RationalRate& rate) {
  return rate == RationalRate{30000, 1001} || rate == RationalRate{60000, 1001};
}

}  // namespace

ClipClock clip_clock(std::optional<double> frame_rate, std::string_view timecode) {
  ClipClock clock;
  if (frame_rate && *frame_rate > 0) {
    clock.rate = fcpxml_rational_rate(*frame_rate);
    if (clock.rate.numerator == 0) clock.rate = {1, 1};
  }
  // The timecode counts the nearest whole number of frames a second: 30000/1001 is about 29.97 and
  // gives 30.
  const double whole = std::round(static_cast<double>(clock.rate.numerator) / static_cast<double>(clock.rate.denominator));
  clock.fps = whole < 1 ? 1 : whole >= 9.2233720368547758e18 ? kMaxI64 : static_cast<std::int64_t>(whole);
  clock.drop = drop_rate(clock.rate) && timecode.find(';') != std::string_view::npos;
  return clock;
}

std::string rate_name(const RationalRate& rate) {
  if (rate.denominator == 1) return std::to_string(rate.numerator);
  if (rate == RationalRate{24000, 1001}) return "23.976";
  if (rate == RationalRate{30000, 1001}) return "29.97";
  if (rate == RationalRate{60000, 1001}) return "59.94";
  return fmt::format("{}/{}", rate.numerator, rate.denominator);
}

std::optional<std::int64_t> clock_frames(std::string_view text, const ClipClock& clock) {
  const auto parts = split_timecode(text);
  if (!parts) return std::nullopt;
  // Counts as if no number were skipped, then takes the skipped ones off below. At 29.97,
  // "00:01:00;02" is 1802 less 2, so 1800, the frame right after "00:00:59;29" at 1799.
  auto total = count_frames(*parts, clock.fps);
  if (!total || !clock.drop) return total;
  std::int64_t minutes = 0, dropped = 0;
  // Minutes less their tenth part leaves those that skip numbers: 10 minutes give 9, so
  // "00:10:00;00" at 29.97 is 18000 - 18 = 17982.
  if (__builtin_mul_overflow(parts->hours, 60, &minutes) || __builtin_add_overflow(minutes, parts->minutes, &minutes) ||
      __builtin_mul_overflow(minutes - minutes / 10, dropped_per_minute(clock), &dropped) ||
      __builtin_sub_overflow(*total, dropped, &*total))
    return std::nullopt;
  return total;
}

std::string clock_timecode(std::int64_t frames, const ClipClock& clock) {
  // A negative count is split plainly even on a drop-frame clock, and keeps ":" before its frames.
  if (!clock.drop || frames < 0) return frames_to_timecode(frames, clock.fps);
  // The numbers skipped by drop-frame counting are added back before the plain split.
  const std::int64_t drop = dropped_per_minute(clock);
  // At 29.97 a ten-minute block has 18000 - 18 = 17982 real frames, and a minute that skips
  // numbers has 1800 - 2 = 1798.
  const std::int64_t per_ten_minutes = clock.fps * 600 - drop * 9;
  const std::int64_t per_minute = clock.fps * 60 - drop;
  const std::int64_t tens = frames / per_ten_minutes, rest = frames % per_ten_minutes;
  std::int64_t numbered = 0;
  // The first minute of a block skips nothing and is longer by drop, hence rest - drop. Frame 1799
  // adds 0 and stays "00:00:59;29"; frame 1800 gives 1798 / 1798 = 1, adds 2 and becomes
  // "00:01:00;02".
  if (__builtin_add_overflow(frames, drop * 9 * tens + (rest > drop ? drop * ((rest - drop) / per_minute) : 0),
                             &numbered))
    numbered = kMaxI64;
  std::string text = frames_to_timecode(numbered, clock.fps);
  // Relies on a two-digit frame part, which holds because drop-frame clocks from clip_clock count
  // 30 or 60 a second.
  text[text.size() - 3] = ';';
  return text;
}

std::string fcpxml_time(std::int64_t frames, const RationalRate& rate) {
  std::int64_t value = 0;
  // The fraction is not reduced: 50 frames at 25/1 are "50/25s". Overflow saturates on the side of
  // the sign of frames.
  if (__builtin_mul_overflow(frames, static_cast<std::int64_t>(rate.denominator), &value))
    value = frames < 0 ? std::numeric_limits<std::int64_t>::min() : kMaxI64;
  return fmt::format("{}/{}s", value, rate.numerator);
}

// The rate turned upside down, so its numerator must not be 0: 25/1 gives "1/25s".
std::string fcpxml_frame_duration(const RationalRate& rate) {
  return fmt::format("{}/{}s", rate.denominator, rate.numerator);
}

std::int64_t convert_frames(std::int64_t frames, const RationalRate& from, const RationalRate& to) {
  // Equal rates skip the floating-point path, so the count comes back exact however large it is.
  if (from == to) return frames;
  // Goes through seconds: 48 frames at 24/1 are 2 seconds, which at 25/1 are 50 frames. Neither
  // from.numerator nor to.denominator may be 0.
  const long double seconds = static_cast<long double>(frames) * from.denominator / from.numerator;
  const long double out = std::round(seconds * to.numerator / to.denominator);
  if (out >= 9.2233720368547758e18L) return kMaxI64;
  if (out <= -9.2233720368547758e18L) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(out);
}

}  // namespace holvex::enterprise::editorial
