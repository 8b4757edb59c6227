// Two cards into one destination (two card readers, one RAID): two "backup" jobs through the
// job queue with two workers, submitted together, against the same two jobs one after the
// other. Each way runs --repeat times (3 by default) in turns, from a cold page cache; prints
// the medians and parallel_vs_serial. By default the cards and the destination share the
// disk under --dir; --cards and --raid put each card and the destination where the run says
// (two card readers and a RAID: separate devices).
#include <sys/vfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup_queue.hpp"
#include "support.hpp"

#include "base/log.hpp"
#include "db/database.hpp"
#include "job_queue/offload_job.hpp"
#include "job_queue/queue.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using holvex::bench::die;
using holvex::bench::evict_pages;
using holvex::bench::median;
using holvex::bench::timed;

namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// A camera card: a few large clips and folders of small frames.
void generate_card(const fs::path& card, std::size_t clips, std::size_t frames, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < clips; ++i) {
    const fs::path f = card / "CLIP" / fmt::format("A001C{:04}.mxf", i);
    fs::create_directories(f.parent_path());
    bench::write_random_file(f, 64 * MiB, rng);
  }
  for (std::size_t i = 0; i < frames; ++i) {
    const fs::path f = card / fmt::format("FRAMES{:03}", i / 500) / fmt::format("F{:06}.dng", i);
    fs::create_directories(f.parent_path());
    bench::write_random_file(f, 512 * KiB, rng);
  }
}

// One card's job into the destination, in the layout folder of its name.
json card_payload(const fs::path& card, const fs::path& dest) {
  const std::string name = card.filename().string();
  return {{"source_root", card.string()},
          {"dest_dirs", {dest.string()}},
          {"layout", "{project}/{date}/{card}"},
          {"layout_context", {{"project", "Bench"}, {"date", "2024-05-01"}, {"card", name},
                              {"reel", ""}, {"camera", ""}, {"format", ""}}},
          {"card_fingerprint", "bench-" + name},
          {"hash_algorithms", {"xxh128"}},
          {"verify", true}};
}

}  // namespace

int main(int argc, char** argv) {
  base::log::console_to_stderr();
  double scale = 1.0;
  int repeat = 3;
  fs::path dir = fs::canonical("/proc/self/exe").parent_path() / "bench-two-cards-data";
  std::vector<fs::path> card_dirs;
  std::optional<fs::path> raid_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (a == "--cards" && i + 2 < argc) card_dirs = {argv[i + 1], argv[i + 2]}, i += 2;
    else if (a == "--raid" && i + 1 < argc) raid_dir = argv[++i];
    else die("usage: holvex-bench-two-cards [--scale S] [--repeat N] [--dir FOLDER] [--cards FOLDER FOLDER] [--raid FOLDER]");
  }
  if (!(scale > 0)) die("--scale must be positive");
  if (repeat < 1) die("--repeat must be at least 1");
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct statfs sfs;
  if (::statfs(dir.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994)
    std::fprintf(stderr, "bench-two-cards: warning: %s is on tmpfs; the figures do not reflect a disk\n", dir.c_str());

  auto scaled = [&](std::size_t n) { return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(n) * scale)); };
  const std::size_t clips = scaled(8), frames = scaled(1000);
  const fs::path cards[] = {(card_dirs.empty() ? dir : card_dirs[0]) / "A001", (card_dirs.empty() ? dir : card_dirs[1]) / "B001"};
  for (const auto& c : cards) fs::remove_all(c);
  generate_card(cards[0], clips, frames, 1);
  generate_card(cards[1], clips, frames, 2);
  const fs::path raid = raid_dir.value_or(dir) / "raid";
  fs::remove_all(raid);

  auto db = db::Database::open(dir / "holvex.db");
  if (!db) die(db.error().message());
  bench::BackupQueue q(*db, 2);

  std::printf("cards=2 clips_per_card=%zu clip_mib=64 frames_per_card=%zu frame_kib=512\n", clips, frames);
  std::printf("cores=%u of nproc=%u\n", bench::usable_cores(), std::thread::hardware_concurrency());
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) == 3) std::printf("load_before=%.2f,%.2f,%.2f\n", load[0], load[1], load[2]);

  const std::pair<std::string, std::function<void()>> ways[] = {
      {"serial", [&] {
         q.wait(q.submit(card_payload(cards[0], raid)));
         q.wait(q.submit(card_payload(cards[1], raid)));
       }},
      {"parallel", [&] {
         {
           std::lock_guard lock(q.events.mu);
           q.events.most_at_once = 0;
         }
         const auto a = q.submit(card_payload(cards[0], raid));
         const auto b = q.submit(card_payload(cards[1], raid));
         q.wait(a);
         q.wait(b);
         std::lock_guard lock(q.events.mu);
         if (q.events.most_at_once < 2) die("the two offloads did not run at the same time");
       }},
  };
  std::map<std::string, std::vector<double>> runs;
  for (int r = 0; r < repeat; ++r) {
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& [name, way] = ways[(k + static_cast<std::size_t>(r)) % 2];
      for (const auto& c : cards) evict_pages(c);
      runs[name].push_back(timed(way));
      fs::remove_all(raid);
      ::sync();
    }
  }
  if (::getloadavg(load, 3) == 3) std::printf("load_after=%.2f,%.2f,%.2f\n", load[0], load[1], load[2]);
  const double serial = median(runs["serial"]), parallel = median(runs["parallel"]);
  std::printf("serial_s=%.3f\nparallel_s=%.3f\nparallel_vs_serial=%.2f\n", serial, parallel, parallel / serial);
  q.queue.reset();
  for (const auto& c : cards) fs::remove_all(c);
  fs::remove_all(dir);
  return 0;
}
