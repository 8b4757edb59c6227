/*
 * Pins down which texts parse_timecode accepts, and that it hands the caller's frame rate back
 * untouched.
 */
#include <gtest/gtest.h>

#include <optional>

#include "parser/timecode.hpp"

namespace holvex::parser {
namespace {

struct TcCase {
  const char* text;
  std::optional<model::Timecode> want;
};

TEST(ParseTimecodeTest, AcceptanceTable) {
  // Four fields are required, with any number of digits and an optional plus sign. Hours must fit
  // in 8 bits, so 255 passes and 256 does not, but 99 minutes, seconds or frames are not refused.
  // A semicolon is allowed just before the frames, where it sets the drop-frame flag.
  const TcCase cases[] = {
      {"01:02:03:04", model::Timecode{1, 2, 3, 4, 25.0}},
      {"1:2:3:4", model::Timecode{1, 2, 3, 4, 25.0}},
      {"0001:00:00:00", model::Timecode{1, 0, 0, 0, 25.0}},
      {"+01:00:00:00", model::Timecode{1, 0, 0, 0, 25.0}},
      {"255:00:00:00", model::Timecode{255, 0, 0, 0, 25.0}},
      {"25:99:99:99", model::Timecode{25, 99, 99, 99, 25.0}},
      {"-1:00:00:00", std::nullopt},
      {"01:00:00;00", model::Timecode{1, 0, 0, 0, 25.0, true}},
      {"23:59:59;29", model::Timecode{23, 59, 59, 29, 25.0, true}},
      {"01:00;00:00", std::nullopt},
      {"01;00;00;00", std::nullopt},
      {"01:00:00:00;", std::nullopt},
      {"01:00:00;", std::nullopt},
      {"01:00:00:", std::nullopt},
      {"01::00:00", std::nullopt},
      {"01:00:00", std::nullopt},
      {"01:00:00:00:00", std::nullopt},
      {" 01:00:00:00", std::nullopt},
      {"01:00:00:00 ", std::nullopt},
      {"256:00:00:00", std::nullopt},
      {"+:00:00:00", std::nullopt},
      {"++1:00:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timecode(c.text, 25.0), c.want);
  }
}

TEST(ParseTimecodeTest, RateComesBackUnchanged) {
  // Zero and negative rates are included because the parser does not judge the rate.
  for (double rate : {0.0, -1.0, 23.976, 29.97002997002997}) {
    auto tc = parse_timecode("10:00:00:00", rate);
    ASSERT_TRUE(tc);
    EXPECT_EQ(tc->fps, rate);
  }
}

}  // namespace
}  // namespace holvex::parser
