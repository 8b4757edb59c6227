/*
 * Pins down the edge cases of the shared parser helpers: ratio text, strict number parsing and
 * reading a whole text file. Number texts must match to the last character, and a file must be a
 * regular one holding valid UTF-8.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "parser/common.hpp"
#include "parser/fixture.hpp"

namespace holvex::parser {
namespace {

TEST(ParserCommonTest, AspectRatio) {
  struct Case {
    std::uint32_t w, h;
    const char* want;
  };
  // Sides are divided by their common divisor: 4448 and 3096 share 8, giving 556:387. With a zero
  // side the numbers stay as they are, so 0 by 2160 is not cut down to 0:1.
  const Case cases[] = {{1920, 1080, "16:9"}, {4096, 2160, "256:135"}, {4448, 3096, "556:387"},
                        {1440, 1080, "4:3"},  {0, 2160, "0:2160"},     {1920, 0, "1920:0"}};
  for (const auto& c : cases) EXPECT_EQ(format_aspect_ratio(c.w, c.h), c.want);
}

TEST(ParserCommonTest, NumberTexts) {
  // The largest 32-bit value still fits; one more, in the list below, is refused and does not wrap
  // to 0.
  EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
  EXPECT_EQ(parse_u8("0255"), 255);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "4294967296", "1.0", "0x10"}) EXPECT_FALSE(parse_u32(bad)) << bad;
  EXPECT_FALSE(parse_u8("256"));
  // A value too large for a double is taken as infinity and not refused.
  const std::pair<const char*, double> good[] = {{"23.976", 23.976}, {"+25", 25}, {"-1.5", -1.5}, {"2.997e1", 29.97},
                                                 {".5", 0.5}, {"1e400", INFINITY}};
  for (const auto& [text, v] : good) EXPECT_EQ(parse_f64(text), v) << text;
  for (const char* bad : {"", " 1", "1 ", "25/1", "abc", "+-1", "0x1p3", "1,5"}) EXPECT_FALSE(parse_f64(bad)) << bad;
}

TEST(ParserCommonTest, ReadingRefusesWhatIsNoRegularFile) {
  test::TempDir dir;
  const auto fifo = dir.path() / "C0001M01.XML";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto fifo_read = read_utf8_file(fifo);  // would block forever on a plain open
  ASSERT_FALSE(fifo_read);
  EXPECT_EQ(fifo_read.error().kind(), AppError::Kind::Io);
  EXPECT_FALSE(read_utf8_file(dir.path()));
  // 0xC3 opens a two-byte sequence, so the file ends in the middle of a character.
  test::write_file(dir.path() / "bad.txt", "ok\xc3");
  EXPECT_EQ(read_utf8_file(dir.path() / "bad.txt").error().message(), "IO error: stream did not contain valid UTF-8");
  test::write_file(dir.path() / "good.txt", "caf\xc3\xa9");
  EXPECT_EQ(read_utf8_file(dir.path() / "good.txt"), "caf\xc3\xa9");
}

}  // namespace
}  // namespace holvex::parser
