/*
 * Pins down the small helpers that much else can lean on: error texts, UTC times, path resolving,
 * hex, percent encoding, UUIDs and UTF-8 repair. Most tests run a table of inputs against exact
 * expected strings, so a change of wording or rounding shows up here. The tests share no state and
 * can run in any order; only the path test touches the disk, in a temporary folder of its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/error.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "support/temp_dir.hpp"

namespace holvex {
namespace {

using K = AppError::Kind;

TEST(AppErrorTest, EveryKindDisplaysItsPrefixAndDetail) {
  const std::pair<K, const char*> cases[] = {
      {K::Io, "IO error: "},
      {K::Xml, "XML error: "},
      {K::Ffmpeg, "FFmpeg error: "},
      {K::Eject, "Eject error: "},
      {K::NotFound, "Not found: "},
      {K::Internal, "Internal error: "},
      {K::Decoder, "Decoder error: "},
      {K::HwAccel, "HW accel error: "},
      {K::Player, "Player error: "},
      {K::Lut, "LUT error: "},
      {K::Audio, "Audio error: "},
      {K::Subclip, "Subclip error: "},
      {K::Group, "Group error: "},
      {K::Metadata, "Metadata error: "},
      {K::Plugin, "Plugin error: "},
      {K::Database, "Database error: "},
      {K::JobQueue, "Job queue error: "},
      {K::Processing, "Processing error: "},
      {K::Mhl, "MHL error: "},
      {K::Qc, "QC error: "},
      {K::Report, "Report error: "},
      {K::RenderFarm, "Render farm error: "},
      {K::WriteProtect, "Write protect error: "},
      {K::AdminRequired, "Administrator rights required: "},
      {K::Workflow, "Workflow error: "},
      {K::Cloud, "Cloud error: "},
      {K::Cancelled, ""},
  };
  // A new kind stops the build until it gets a row here. Only the counts are compared, so a kind
  // listed twice in place of another would not be noticed.
  static_assert(std::size(cases) == AppError::kKindCount);
  for (const auto& [kind, prefix] : cases) {
    EXPECT_EQ(format_app_error(AppError(kind, "detail")), std::string(prefix) + "detail");
    EXPECT_EQ(format_app_error(AppError(kind, "")), prefix) << "empty detail keeps the prefix";
  }
  EXPECT_EQ(AppError::Cancelled("Offload cancelled").message(), "Offload cancelled");
  EXPECT_EQ(AppError::Database("Query returned no rows").message(), "Database error: Query returned no rows");
}

TEST(UtilTest, Iso8601Times) {
  using namespace std::chrono;
  // Times before 1970 are clamped to the epoch, and fractions of a second are cut off, not
  // rounded: 23:59:59.999 stays 23:59:59. The other dates cover a leap day in 2000 and the step
  // into March of 2100, which has none.
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{} - seconds(5), "1970-01-01T00:00:00Z"},
      {sys_days{2000y / February / 29} + 23h + 59min + 59s + 999ms, "2000-02-29T23:59:59Z"},
      {sys_days{2024y / December / 31} + 12h, "2024-12-31T12:00:00Z"},
      {sys_days{2100y / March / 1}, "2100-03-01T00:00:00Z"},
  };
  for (const auto& [tp, text] : cases) EXPECT_EQ(base::format_utc_z(tp), text);
  const auto now = base::now_utc_z();
  // Ten characters of date, the T, eight of time and the Z make 20.
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
}

TEST(UtilTest, ResolveUserPath) {
  test::TempDir dir;
  // The name "b..c" holds two dots without being a parent step, so the traversal check must look
  // at whole path components.
  std::filesystem::create_directories(dir.path() / "a" / "b..c");
  // The temporary folder may itself be reached through a link, so the expected path has to be
  // resolved as well.
  const auto canon = std::filesystem::canonical(dir.path());

  auto r = base::resolve_user_path((dir.path() / "a" / "." / "b..c").string());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, canon / "a" / "b..c");

  // This path leads back into the same folder and exists, yet it is refused: any ".." component is
  // enough.
  const std::string traversal = (dir.path() / "a" / ".." / "a").string();
  auto t = base::resolve_user_path(traversal);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "IO error: Path traversal not allowed: " + traversal);
  // Refused before the file system is asked, even when the target does not exist.
  auto t2 = base::resolve_user_path("../nowhere/at/all");
  ASSERT_FALSE(t2);
  EXPECT_EQ(t2.error().detail(), "Path traversal not allowed: ../nowhere/at/all");

  const std::string missing = (dir.path() / "missing").string();
  auto m = base::resolve_user_path(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), K::Io);
  // Only the start is compared, because the system's own reason follows it.
  EXPECT_TRUE(m.error().detail().starts_with("Failed to resolve path '" + missing + "': ")) << m.error().detail();
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(UtilTest, Hex) {
  auto d = base::hex_decode("0aFF");
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<std::uint8_t>{0x0a, 0xff}));
  // All three characters are valid digits, so it is the odd length that is refused; "zz" has an
  // even length and fails on its digits.
  EXPECT_EQ(base::hex_decode("abc").error().message(), "Internal error: Invalid hex length");
  EXPECT_EQ(base::hex_decode("zz").error().message(),
            "Internal error: Hex decode error: invalid digit found in string");
  EXPECT_TRUE(base::hex_decode("")->empty());
  const std::uint8_t bytes[] = {0x00, 0xab};
  EXPECT_EQ(base::hex_encode(std::span(bytes)), "00ab");
  EXPECT_EQ(base::hex_encode(std::span<const std::uint8_t>{}), "");
  // Each edge of the three digit ranges, and the characters just outside them.
  const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}};
  for (const auto& [c, value] : digits) EXPECT_EQ(base::hex_digit_value(c), value) << c;
  // '/' and ':' enclose the digits, '`' and 'g' the lower-case letters, '@' and 'G' the upper-case
  // ones. The byte 0xff is negative where char is signed and must still give -1.
  for (char c : std::string_view("/:`g@G \xff")) EXPECT_EQ(base::hex_digit_value(c), -1) << static_cast<int>(c);
}

TEST(UtilTest, PercentEncoding) {
  // Encoding works byte by byte, so the two bytes of é become %C3%A9. The row with a NUL gives its
  // length explicitly, since the literal would otherwise end at its first byte.
  const struct {
    std::string_view text;
    bool keep_slash;
    std::string_view encoded;
  } cases[] = {
      {"st 1/a", false, "st%201%2Fa"},
      {"st 1/a", true, "st%201/a"},
      {"A-z.0_9~", false, "A-z.0_9~"},
      {"é&=", false, "%C3%A9%26%3D"},
      {std::string_view("\0\x7f\xff", 3), false, "%00%7F%FF"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::percent_encode(c.text, c.keep_slash), c.encoded) << c.text;
}

TEST(UtilTest, Uuids) {
  const auto a = base::uuid_v4();
  EXPECT_EQ(a.size(), 36u);
  // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen come
  // before it.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, base::uuid_v4());
  // The RFC 4122 example: DNS namespace, "python.org".
  EXPECT_EQ(base::uuid_v5("6ba7b810-9dad-11d1-80b4-00c04fd430c8", "python.org"),
            "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(UtilTest, LossyUtf8) {
  EXPECT_EQ(base::utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(base::utf8_lossy("a\xff"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  // These three bytes would encode a surrogate, which UTF-8 forbids; each byte is replaced
  // separately, giving three replacement characters instead of one.
  EXPECT_EQ(base::utf8_lossy("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace holvex
