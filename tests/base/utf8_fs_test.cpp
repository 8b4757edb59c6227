/*
 * Checks the small base helpers for UTF-8 and UTF-16 text, letter case, file lookups, descriptor
 * reads and writes, time text and the version number. The text tests spell their input as raw
 * bytes, so that the expected offsets and lengths can be counted by hand. The file tests work in a
 * temporary directory and cover paths that cannot be resolved, where the helpers have to answer
 * false or empty instead of throwing. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "support/temp_dir.hpp"

namespace holvex::base {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Test, FirstFaultIsPlacedAndSized) {
  struct Case {
    std::string text;
    // Holds the full fault text, or nothing for valid input. An incomplete sequence is one cut off
    // by the end of the text; the same bytes followed by a wrong byte are an invalid sequence.
    std::optional<std::string> fault;
  } cases[] = {
      {"", std::nullopt},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xA5", std::nullopt},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},          // overlong, never valid
      {"a\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 1"},      // overlong 3-byte form
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // above U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82y", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"x\xF0\x9F\x8Ey", "invalid utf-8 sequence of 3 bytes from index 1"},
      {"x\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
      {"\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
      {"ok\x80", "invalid utf-8 sequence of 1 bytes from index 2"},             // lone continuation
  };
  for (const auto& c : cases) {
    const auto fault = first_utf8_fault(c.text);
    // The fault is turned into text only if there is one, so a valid row compares two empty
    // optionals.
    EXPECT_EQ(fault ? std::optional(fault->text()) : std::nullopt, c.fault) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), !c.fault) << c.text;
  }
}

TEST(Utf8Test, LossyFormsReplaceEachByteThatStartsNoSequence) {
  // The two bytes E2 82 begin a three-byte character that `y` cuts short. They are one fault of 2
  // bytes to first_utf8_fault, but the lossy form writes one replacement character for each of
  // them.
  EXPECT_EQ(utf8_lossy("x\xE2\x82y"), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_EQ(utf8_code_points_lossy("a\xC3\xA9\xFF"), (std::vector<char32_t>{U'a', U'\u00E9', U'\uFFFD'}));
  std::string built;
  // One code point for each encoded length, from one byte to four.
  for (char32_t cp : {U'A', U'\u00E9', U'\u65E5', U'\U0001F3A5'}) append_utf8(built, cp);
  EXPECT_EQ(built, "A\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xA5");
}

TEST(Utf8Test, APrefixEndsOnAWholeCharacter) {
  const std::string text = "a\xC3\xA5\xE2\x80\xA6z";  // a, å (2 bytes), … (3 bytes), z
  // The limit counts bytes, not characters. With limit 5 the cut would fall inside the last byte
  // group of `…`, which fills bytes 3 to 5, so the prefix goes back to byte 3 and keeps `a` and
  // `å`.
  const struct {
    std::size_t limit;
    std::string_view want;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA5"}, {4, "a\xC3\xA5"}, {5, "a\xC3\xA5"},
               {6, "a\xC3\xA5\xE2\x80\xA6"}, {7, text}, {100, text}};
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(text, c.limit), c.want) << c.limit;
}

TEST(Utf8Test, CharacterStartsStepsAndCounts) {
  // "aé€😀": a one-, two-, three- and four-byte character.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::vector<std::size_t> starts;
  // The index runs up to and including the size, because the end of the text counts as a character
  // start: 1 + 2 + 3 + 4 bytes put it at 10.
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (is_utf8_char_start(text, i)) starts.push_back(i);
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 1, 3, 6, 10}));
  std::vector<std::size_t> steps;
  // This loop ends only because a step from the end goes beyond the size. A next_utf8_char that
  // stayed at 10 there would loop for ever.
  for (std::size_t i = 0; i <= text.size(); i = next_utf8_char(text, i)) steps.push_back(i);
  EXPECT_EQ(steps, (std::vector<std::size_t>{0, 1, 3, 6, 10}));
  EXPECT_EQ(next_utf8_char(text, 2), 3u) << "from inside a character, the next one's start";
  EXPECT_EQ(utf8_char_count(text), 4u);
  EXPECT_EQ(utf8_char_count(""), 0u);
}

TEST(Utf8Test, Utf16WithItsMark) {
  using namespace std::string_literals;
  // The inputs contain zero bytes, so they need the `s` suffix; a plain C string would stop at the
  // first one. The mark is a literal of its own because a following `a` would be read as another
  // hex digit. In the pair row the units are D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\xFF\xFE" "a\0\xE9\0"s, "a\xC3\xA9"},                      // little-endian
      {"\xFE\xFF" "\0a\x20\xAC"s, "a\xE2\x82\xAC"},                 // big-endian
      {"\xFF\xFE" "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},         // a surrogate pair
      {"\xFF\xFE"s, ""},                                          // the mark alone
      {"\xFF\xFE" "\x3D\xD8" "a\0"s, std::nullopt},                // a high surrogate alone
      {"\xFF\xFE" "\x00\xDE"s, std::nullopt},                     // a low surrogate alone
      {"\xFF\xFE" "a"s, std::nullopt},                             // an odd byte count
      {"a\0b\0"s, std::nullopt},                                   // no mark
      {"\xEF\xBB\xBF" "a"s, std::nullopt},                          // UTF-8's mark
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf16_with_bom_to_utf8(in), want) << testing::PrintToString(in);
}

TEST(Utf8Test, LetterCaseRules) {
  EXPECT_EQ(ascii_lower("MXF \xC3\x89"), "mxf \xC3\x89") << "only ASCII letters change";
  EXPECT_EQ(ascii_upper("eos_c300"), "EOS_C300");
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  // The ASCII comparison leaves É and é different, while lower_for_comparison below folds them
  // together.
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));
  const std::pair<std::string, std::string> folded[] = {
      {"CLIP.MOV", "clip.mov"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                  // ÉTÉ
      {"\xC3\x97", "\xC3\x97"},                                     // × stays
      {"\xC5\x81\xC3\x93" "D\xC5\xB9", "\xC5\x82\xC3\xB3" "d\xC5\xBA"},  // ŁÓDŹ
      {"\xCE\xA3\xCE\xA9", "\xCF\x83\xCF\x89"},                     // ΣΩ
      {"\xD0\x81\xD0\x96", "\xD1\x91\xD0\xB6"},                     // ЁЖ
      {"A\xFF" "B", "a\xFF" "b"},                                   // a bad byte stays, letters around it fold
  };
  for (const auto& [in, out] : folded) EXPECT_EQ(lower_for_comparison(in), out) << in;
}

TEST(FsTest, LooksThatNeverThrow) {
  test::TempDir dir;
  const fs::path file = dir.path() / "b.txt";
  std::ofstream(file) << "x";
  fs::create_directory(dir.path() / "a");
  // The link's target is not created, so following the link finds nothing although the link itself
  // exists.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_TRUE(is_dir(dir.path() / "a"));
  EXPECT_FALSE(is_dir(file));
  EXPECT_TRUE(is_file(file));
  EXPECT_FALSE(is_file(dir.path() / "a"));
  EXPECT_FALSE(path_exists(dir.path() / "dangling"));
  EXPECT_TRUE(path_exists_no_follow(dir.path() / "dangling"));
  // Looking below a regular file is an error to the system, not a plain absence, and still has to
  // come back as false.
  EXPECT_FALSE(is_dir(file / "below-a-file"));
  // A name of 5000 bytes is longer than the file system accepts, so the lookup itself fails.
  EXPECT_FALSE(path_exists(std::string(5000, 'x')));

  std::vector<std::string> names;
  for (const auto& p : list_dir_sorted(dir.path())) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b.txt", "dangling"}));
  EXPECT_TRUE(list_dir_sorted(dir.path() / "missing").empty());
  // The unsorted listing promises no order, so only its size is checked. The dangling link counts
  // as an entry.
  EXPECT_EQ(list_dir(dir.path()).size(), 3u);
}

TEST(IoTest, WholeReadsAndWrites) {
  test::TempDir dir;
  const fs::path file = dir.path() / "f";
  const std::string body(200000, 'z');
  {
    // The inner scope closes the writing descriptor before the file is opened again for reading.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(write_all(fd.get(), body.data(), body.size()));
  }
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<std::uint8_t> head(10);
  EXPECT_EQ(read_full(fd.get(), head.data(), head.size()), 10u);
  // read_full has moved the file offset by 10, so reading to the end returns the other 199990
  // bytes.
  EXPECT_EQ(read_to_end(fd.get()).value().size(), body.size() - 10);
  EXPECT_EQ(read_to_end(-1).error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(write_all(-1, "x", 1).error().message(), "Bad file descriptor");
  EXPECT_EQ(write_zero_error().message(), "failed to write whole buffer");
}

TEST(TimeTextTest, EachFormFromOneInstant) {
  using namespace std::chrono;
  const auto t = sys_days{2024y / May / 1} + 12h + 3min + 22s + 500ms;
  // The Z form and the pattern form drop the half second; the RFC 3339 form prints it as `.500`.
  EXPECT_EQ(format_utc_z(t), "2024-05-01T12:03:22Z");
  EXPECT_EQ(format_utc_rfc3339(t), "2024-05-01T12:03:22.500+00:00");
  EXPECT_EQ(format_utc(t, "%Y-%m-%d_%H%M%SZ"), "2024-05-01_120322Z");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(format_utc_rfc3339(sys_days{1969y / December / 31} + 23h + 59min + 59s + 250ms),
            "1969-12-31T23:59:59.250+00:00");
  EXPECT_TRUE(now_utc_rfc3339().ends_with("+00:00"));
}

TEST(VersionTest, NumbersOfTheOneVersionText) {
  // Parsing in a constant expression makes a wrong result fail the build instead of the run.
  constexpr auto v = version_numbers("12.3.45");
  static_assert(v.major == 12 && v.minor == 3 && v.patch == 45);
  const auto mine = version_numbers();
  // Putting the three numbers together again has to give the whole version text, so a suffix after
  // the patch number would fail here.
  EXPECT_EQ(fmt::format("{}.{}.{}", mine.major, mine.minor, mine.patch), kVersion);
}

}  // namespace
}  // namespace holvex::base
