/*
 * Checks how reported percentages become events, row values and checkpoints, and how free disk
 * space is measured and graded. For progress, a harness joins one stored job, a writer and a clock
 * that moves only when told, so a report's effect can be read back from the event sink and the
 * database at an exact time. The disk tests grade plain numbers first, then measure real paths,
 * one of them on a small mounted file system.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "card/disk_space.hpp"
#include "job_queue/fixture.hpp"
#include "job_queue/progress.hpp"
#include "support/scoped_mount.hpp"

namespace holvex::job_queue {
namespace {

using namespace std::chrono;
using testing::QueueEnv;
using testing::insert;
using testing::load;
using testing::make_job;

// Reports at given times; what reached the row, the events and the checkpoints.
struct ProgressRun {
  explicit ProgressRun(const std::string& type, std::int64_t bytes_total = 0) {
    job = make_job("p1", type, "{}");
    job.bytes_total = bytes_total;
    insert(*env.db, job);
    // The clock callback captures this and reads now, so the harness must stay where it was built;
    // the writer is the last member and so goes before the environment it uses.
    writer = std::make_unique<ProgressWriter>(env.app.events(), env.db, job, "/card/A001.mov", [this] { return now; });
  }
  void at(milliseconds t, double pct) {
    now = start + t;
    writer->report(pct);
  }
  std::vector<double> event_pcts() const {
    std::vector<double> out;
    for (const auto& e : env.sink->named("job-progress")) out.push_back(e.payload["progress_pct"].get<double>());
    return out;
  }
  QueueEnv env;
  Job job;
  steady_clock::time_point start = steady_clock::time_point() + hours(1);
  steady_clock::time_point now = start;
  std::unique_ptr<ProgressWriter> writer;
};

TEST(JobProgressCallback, CloseReportsAreDroppedAndAHundredAlwaysPasses) {
  ProgressRun run("transcode", 1000);
  run.at(milliseconds(10), 10.2);
  run.at(milliseconds(100), 10.5);
  run.at(milliseconds(200), 10.9);
  // 10.5 and 10.9 come within 200 ms and less than a point above 10.2, so neither reaches the
  // events or the row.
  EXPECT_EQ(run.event_pcts(), (std::vector<double>{10.2}));
  EXPECT_EQ(load(*run.env.db, "p1").progress_pct, 10.2);
  EXPECT_EQ(load(*run.env.db, "p1").checkpoint_json,
            "{\"progress_pct\":10.2,\"source_file\":\"/card/A001.mov\",\"type\":\"transcode\"}");
  run.at(milliseconds(300), 100.0);
  EXPECT_EQ(run.event_pcts(), (std::vector<double>{10.2, 100.0}));
  const Job row = load(*run.env.db, "p1");
  EXPECT_EQ(row.progress_pct, 100.0);
  EXPECT_EQ(row.bytes_processed, 1000);
  EXPECT_EQ(row.checkpoint_json, "{\"progress_pct\":100.0,\"source_file\":\"/card/A001.mov\",\"type\":\"transcode\"}");
  // After half a second even a small step is written.
  run.at(milliseconds(900), 100.2);
  EXPECT_EQ(run.event_pcts().size(), 3u);
  // A value the row cannot hold is not reported.
  run.at(milliseconds(2000), std::nan(""));
  // 1.1 s have passed since the last report, so the time gap would let this one through; being NaN
  // is what stops it.
  EXPECT_EQ(run.event_pcts().size(), 3u);
}

TEST(JobProgressCallback, CheckpointsEveryTenPointsOnlyForTheResumableKinds) {
  // The two other resumable kinds also store transcode as the checkpoint's type.
  struct Case {
    const char* type;
    std::optional<std::string> last_checkpoint;
  } cases[] = {
      {"transcode", "{\"progress_pct\":23.0,\"source_file\":\"/card/A001.mov\",\"type\":\"transcode\"}"},
      {"proxy", "{\"progress_pct\":23.0,\"source_file\":\"/card/A001.mov\",\"type\":\"transcode\"}"},
      {"rewrap", "{\"progress_pct\":23.0,\"source_file\":\"/card/A001.mov\",\"type\":\"transcode\"}"},
      {"audio_extract", std::nullopt},
      {"watermark", std::nullopt},
  };
  for (const auto& c : cases) {
    ProgressRun run(c.type);
    run.at(seconds(1), 5);
    EXPECT_FALSE(load(*run.env.db, "p1").checkpoint_json) << c.type;  // 5 is not ten above 0
    run.at(seconds(2), 12);
    run.at(seconds(3), 23);
    // 12 is twelve above 0 and 23 is eleven above 12, so both are checkpointed and the later one
    // stays; the events take no part in this rule and carry 5 as well.
    EXPECT_EQ(load(*run.env.db, "p1").checkpoint_json, c.last_checkpoint) << c.type;
    EXPECT_EQ(run.event_pcts(), (std::vector<double>{5, 12, 23})) << c.type;
  }
}

TEST(JobProgressCallback, BytesProcessedIsCutTowardZero) {
  // 33.3 percent of 1000 lands just under 333 in binary floating point, hence 332. The largest
  // int64 rounds up to 2^63 as a double, which no longer fits, so full progress has to give the
  // total itself; NaN counts as nothing done.
  struct Case {
    std::int64_t total;
    double pct;
    std::int64_t bytes;
  } cases[] = {
      {800, 12.5, 100},
      {1000, 33.3, 332},
      {0, 50, 0},
      {std::numeric_limits<std::int64_t>::max(), 100, std::numeric_limits<std::int64_t>::max()},
      {1000, std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ProgressWriter::bytes_for(c.total, c.pct), c.bytes) << c.total << " " << c.pct;
}

constexpr std::uint64_t GiB = 1073741824;

TEST(DiskSpace, ClassifiedByTheShortfallTheTenPercentAndTheOneGibMargin) {
  using L = card::DiskSpaceCheck::Level;
  // Low means enough for the job but under 1.1 times the need or under the need plus 1 GiB: 10.5
  // of 10 GiB misses the 11 GiB line. In the last row the need plus 1 GiB would pass 2^64, so a
  // wrapped sum would call one spare byte sufficient.
  struct Case {
    std::uint64_t available;
    std::uint64_t required;
    L level;
  } cases[] = {
      {10 * GiB + GiB / 2, 10 * GiB, L::Low},       // below 1.1 times
      {12 * GiB, 10 * GiB, L::Sufficient},
      {9 * GiB, 10 * GiB, L::Insufficient},
      {100'000'000 + GiB - 1, 100'000'000, L::Low},  // a byte short of the margin
      {100'000'000 + GiB, 100'000'000, L::Sufficient},
      {GiB, 0, L::Sufficient},
      {GiB - 1, 0, L::Low},
      {100, 200, L::Insufficient},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() / 2, L::Sufficient},
      {std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max() - 2, L::Low},
  };
  for (const auto& c : cases) {
    const auto check = card::classify_disk_space(c.available, c.required);
    EXPECT_EQ(check.level, c.level) << c.available << " / " << c.required;
    EXPECT_EQ(check.available, c.available);
    EXPECT_EQ(check.required, c.required);
  }
}

TEST(DiskSpace, AFolderNotCreatedYetIsMeasuredOnItsNearestExistingAncestor) {
  test::TempDir dir;
  const auto deep = dir.path() / "Project" / "Day1" / "A001";
  auto here = card::volume_space_for_path(dir.path().string());
  auto below = card::volume_space_for_path(deep.string());
  ASSERT_TRUE(here) << here.error().message();
  ASSERT_TRUE(below) << below.error().message();
  EXPECT_EQ(below->device, here->device);
  // None of the three folders exists, so the walk upwards ends at the temporary directory.
  EXPECT_EQ(below->measured_at, dir.path());
  EXPECT_GT(below->available, 0u);
  ASSERT_TRUE(card::disk_for_path(deep.string(), 0));

  auto none = card::disk_for_path("", 10);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "IO error: Could not determine disk for path: ");
}

TEST(DiskSpace, MeasuresTheFileSystemThePathIsOn) {
  test::TempDir dir;
  test::ScopedMount fs(dir.path() / "small", "tmpfs", "size=4m");
  if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // not-yet does not exist, so its nearest ancestor is the mount's root; measuring the temporary
  // directory above would give the other device.
  auto small = card::volume_space_for_path((dir.path() / "small" / "not-yet").string());
  auto outside = card::volume_space_for_path(dir.path().string());
  ASSERT_TRUE(small && outside);
  EXPECT_NE(small->device, outside->device);
  EXPECT_LE(small->available, 4u << 20);
  auto status = card::disk_for_path((dir.path() / "small").string(), 8u << 20);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->level, card::DiskSpaceCheck::Level::Insufficient);
}

}  // namespace
}  // namespace holvex::job_queue
