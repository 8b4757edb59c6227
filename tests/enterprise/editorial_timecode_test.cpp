/*
 * Checks the arithmetic between frame counts, timecode text, FCPXML rational times and drop frame
 * clocks. Tables of values are run in loops, several of them in both directions. Exact fractions
 * such as 30000/1001 matter here, because a rounded rate would drift over an hour.
 */
#include <gtest/gtest.h>

#include "enterprise/builtins/editorial/timecode.hpp"
#include "enterprise/builtins/editorial/timeline.hpp"

namespace holvex::enterprise::editorial {
namespace {

// A rate that is missing, zero or negative counts as 25; others round to a whole number of at
// least 1, and 1e30 stops at INT64_MAX. In text, 375 frames at 24 are 15 seconds and 15 frames.
// Negative counts divide toward zero, so -30 at 25 gives -1 second and -5 frames.
TEST(EditorialTimecodeTest, WholeRateAndTimecodeText) {
  const std::pair<std::optional<double>, std::int64_t> rates[] = {
      {std::nullopt, 25}, {0.0, 25}, {-24.0, 25}, {0.3, 1}, {23.976, 24}, {29.97, 30}, {12.5, 13}, {1e30, INT64_MAX},
  };
  for (const auto& [rate, whole] : rates) EXPECT_EQ(whole_rate(rate), whole) << rate.value_or(-1);

  const std::tuple<std::int64_t, std::int64_t, const char*> texts[] = {
      {0, 25, "00:00:00:00"},     {250, 25, "00:00:10:00"},   {375, 24, "00:00:15:15"},
      {90000, 25, "01:00:00:00"}, {89990, 25, "00:59:59:15"}, {25 * 3600 * 125, 25, "125:00:00:00"},
      {-5, 25, "00:00:00:-5"},    {-30, 25, "00:00:-1:-5"},   {7, 1, "00:00:07:00"},
  };
  for (const auto& [frames, rate, text] : texts) EXPECT_EQ(frames_to_timecode(frames, rate), text) << frames;

  EXPECT_EQ(timecode_to_frames("01:00:00:00", 25), 90000);
  // The semicolon is only a separator here: 108000 + 2, with no numbers skipped.
  EXPECT_EQ(timecode_to_frames("01:00:00;02", 30), 108002);
  // Fields are signed and not limited to 59, but four are required, without blanks, and a count
  // that overflows is refused.
  EXPECT_EQ(timecode_to_frames("00:75:-1:+3", 25), 75 * 60 * 25 - 25 + 3);
  for (const char* bad :
       {"01:00:00", "01:00:00:00:00", "01:00: 00:00", "01:00:0a:00", "01::00:00", "", "99999999999999999:00:00:00"})
    EXPECT_FALSE(timecode_to_frames(bad, 25)) << bad;
}

TEST(EditorialTimecodeTest, FcpxmlRatesAndTimes) {
  const std::tuple<double, std::uint64_t, std::uint64_t> rates[] = {
      {23.976, 24000, 1001}, {23.98, 24000, 1001}, {24, 24, 1}, {25, 25, 1},           {29.97, 30000, 1001},
      {30, 30, 1},           {48, 48, 1},          {50, 50, 1}, {59.94, 60000, 1001},  {60, 60, 1},
      {12.5, 13, 1},         {23.95, 24000, 1001}, {-3, 0, 1},  {1e30, UINT64_MAX, 1}, {24.02, 24, 1},
  };
  for (const auto& [rate, num, den] : rates) EXPECT_EQ(fcpxml_rational_rate(rate), (RationalRate{num, den})) << rate;

  // At 23.976 an hour is 86400 frames of 1001/24000 s, hence 86486400/24000s. The semicolon skips
  // numbers at 29.97 but not at 25. Malformed or overflowing text gives "0/1s" instead of an
  // error.
  const std::tuple<const char*, double, const char*> times[] = {
      {"01:00:00:00", 23.976, "86486400/24000s"},
      {"01:00:00:00", 25, "90000/25s"},
      {"01:00:00;00", 29.97, "107999892/30000s"},
      {"01:00:00:00", 29.97, "108108000/30000s"},
      {"01:00:00;00", 25, "90000/25s"},
      {"00:00:10:00", 23.976, "240240/24000s"},
      {"00:00:00:01", 29.97, "1001/30000s"},
      {"00:75:00:00", 25, "112500/25s"},
      {"01:00:00", 25, "0/1s"},
      {"01:00:00:", 25, "0/1s"},
      {"01:00:00: 1", 25, "0/1s"},
      {"01:00:0x:00", 25, "0/1s"},
      {"9223372036854775807:00:00:00", 25, "0/1s"},
  };
  for (const auto& [tc, rate, text] : times) EXPECT_EQ(timecode_to_fcpxml_time(tc, rate), text) << tc << " @ " << rate;
}

// Drop frame skips the numbers 00 and 01 (00 to 03 at 59.94) of every minute but each tenth.
TEST(EditorialTimecodeTest, DropFrameCounting) {
  const ClipClock df = clip_clock(29.97, "01:00:00;00");
  EXPECT_EQ(df, (ClipClock{{30000, 1001}, 30, true}));
  EXPECT_FALSE(clip_clock(29.97, "01:00:00:00").drop);
  EXPECT_FALSE(clip_clock(25, "01:00:00;00").drop) << "no drop frame at 25";
  const ClipClock df60 = clip_clock(59.94, "00:00:00;00");
  const std::tuple<const ClipClock*, std::int64_t, const char*> cases[] = {
      {&df, 0, "00:00:00;00"},         {&df, 1799, "00:00:59;29"},     {&df, 1800, "00:01:00;02"},
      {&df, 17981, "00:09:59;29"},     {&df, 17982, "00:10:00;00"},    {&df, 107892, "01:00:00;00"},
      {&df, 2589407, "23:59:59;29"},   {&df60, 3599, "00:00:59;59"},   {&df60, 3600, "00:01:00;04"},
      {&df60, 215784, "01:00:00;00"},
  };
  // Each pair is checked both ways. Ten minutes at 29.97 hold 18000 - 9 * 2 = 17982 frames, an
  // hour 107892.
  for (const auto& [clock, frames, text] : cases) {
    EXPECT_EQ(clock_timecode(frames, *clock), text) << frames;
    EXPECT_EQ(clock_frames(text, *clock), frames) << text;
  }
  EXPECT_EQ(clock_name(df), "29.97 DF");
  EXPECT_EQ(rate_name({24000, 1001}), "23.976");
  // 100 frames at 25 last 4 s, which is 95.904 frames at 23.976 and rounds to 96; the next case is
  // exactly 48.
  EXPECT_EQ(convert_frames(100, {25, 1}, {24000, 1001}), 96);
  EXPECT_EQ(convert_frames(60, {30000, 1001}, {24000, 1001}), 48);
}

}  // namespace
}  // namespace holvex::enterprise::editorial
