#include <gtest/gtest.h>

#include <fstream>

#include "base/log.hpp"
#include "support/temp_dir.hpp"

namespace holvex::base::log {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file the fatal dialog asks for keeps the start of a long run: at the size limit it is
// rotated to "holvex.log.1", never emptied.
TEST(LogFileTest, AFullFileIsRotatedNotEmptied) {
  test::TempDir dir;
  const fs::path file = dir.path() / "holvex.log";
  constexpr std::size_t kLimit = 1000;
  auto logger = std::make_shared<spdlog::logger>("log-file-test", make_file_sink(file, kLimit));
  logger->set_pattern("%v");
  logger->info("Start-up line");
  logger->warn("Crash context: job-a failed");
  for (int i = 0; i < 40; ++i) logger->info("line {:02} {}", i, std::string(30, 'x'));
  logger->flush();

  const std::string older = read_file(dir.path() / "holvex.log.1");
  const std::string newer = read_file(file);
  EXPECT_LE(older.size(), kLimit);
  EXPECT_LE(newer.size(), kLimit);
  EXPECT_NE(newer.find("line 39"), std::string::npos);
  EXPECT_EQ(newer.find("Start-up line"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "holvex.log.2")) << "one older file is kept";
  // Every line is in one of the two files or was rotated out with the oldest, in order.
  const std::string both = older + newer;
  EXPECT_NE(both.find("line 10"), std::string::npos);
  EXPECT_LT(both.find("line 20"), both.find("line 39"));

  // A file already over the limit at start is kept as the older one.
  logger.reset();
  const std::string before = read_file(file);
  std::ofstream(file, std::ios::app) << std::string(kLimit, 'y') << "\n";
  auto again = std::make_shared<spdlog::logger>("log-file-test-2", make_file_sink(file, kLimit));
  again->set_pattern("%v");
  again->info("after the restart");
  again->flush();
  EXPECT_EQ(read_file(dir.path() / "holvex.log.1"), before + std::string(kLimit, 'y') + "\n");
  EXPECT_EQ(read_file(file), "after the restart\n");
}

// The first lines of a run survive many later ones (they are in the older file until the
// current one fills up once more).
TEST(LogFileTest, TheStartOfARunSurvivesOneRotation) {
  test::TempDir dir;
  const fs::path file = dir.path() / "holvex.log";
  auto logger = std::make_shared<spdlog::logger>("log-file-test-3", make_file_sink(file, 200));
  logger->set_pattern("%v");
  logger->info("Start-up line");
  for (int i = 0; i < 6; ++i) logger->info("later line {} {}", i, std::string(20, 'z'));
  logger->flush();
  EXPECT_NE(read_file(dir.path() / "holvex.log.1").find("Start-up line"), std::string::npos);
}

}  // namespace
}  // namespace holvex::base::log
