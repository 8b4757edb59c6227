// Offload benchmark: copy_file_verified against the I/O floor and the careful manual way
// (cp -r to each destination, sync, xxhsum -H2 over the source and both copies), on
// cards generated on the disk under the build folder. The manual way runs twice: as
// written (its hashes read the copies still in the page cache) and cold (the cache is
// dropped before hashing, so it reads the storage as the read-back of holvex does).
// Each way runs --repeat times (3 by default) in turns; prints the medians, then ratios.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support.hpp"

#include "base/io.hpp"
#include "base/log.hpp"
#include "db/database.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using namespace holvex::offload;
using namespace holvex::base;
using namespace holvex::model;
using holvex::bench::die;
using holvex::bench::evict_pages;
using holvex::bench::median;
using holvex::bench::shell_quoted;
using holvex::bench::timed;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

struct NullSink : CopyProgressSink {
  void add_copied(std::uint64_t) override {}
  void add_verified(std::uint64_t) override {}
};

void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
}

void generate_card(const fs::path& card, std::size_t count, std::size_t size, std::uint64_t seed) {
  fs::create_directories(card);
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path f = card / fmt::format("CLIP{:03}", i / 500) / fmt::format("A001C{:04}.mxf", i);
    fs::create_directories(f.parent_path());
    bench::write_random_file(f, size, rng);
  }
}

void clear(const std::vector<fs::path>& dests) {
  for (const auto& d : dests) fs::remove_all(d);
  ::sync();
}

void holvex_copy(const fs::path& card, const std::vector<fs::path>& dests, const std::shared_ptr<db::Database>& db) {
  auto files = list_card_files(card);
  if (!files) die(files.error().message());
  CopyOptions options{{HashAlgorithm::Xxh128}, std::make_shared<std::atomic<bool>>(false), db, true};
  NullSink sink;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const CardFile* next = i + 1 < files->size() ? &(*files)[i + 1] : nullptr;
    auto r = copy_file_verified((*files)[i], dests, options, sink, next);
    if (!r) die(r.error().message());
    for (const auto& d : r->destinations)
      if (d.status != CopyStatus::Copied || !d.verified) die("copy failed: " + d.error.value_or("?"));
  }
}

// The same I/O without hashing, journaling or renaming: read the card once, write both
// copies, flush them, read both back unbuffered.
void floor_copy(const fs::path& card, const std::vector<fs::path>& dests) {
  auto files = list_card_files(card);
  if (!files) die(files.error().message());
  AlignedBuffer buf;
  std::vector<AlignedBuffer> read_back(dests.size());
  for (const auto& f : *files) {
    std::vector<UniqueFd> outs;
    std::vector<fs::path> paths;
    for (const auto& d : dests) {
      paths.push_back(d / f.relative_native);
      fs::create_directories(paths.back().parent_path());
      outs.emplace_back(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!outs.back()) die("cannot create " + paths.back().string());
    }
    UniqueFd in(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
    for (;;) {
      const auto got = read_full(in.get(), buf.data(), buf.size());
      if (!got) die("read failed");
      const std::size_t n = *got;
      if (n == 0) break;
      for (auto& o : outs)
        if (::write(o.get(), buf.data(), n) != static_cast<ssize_t>(n)) die("write failed");
      if (n < buf.size()) break;
    }
    for (auto& o : outs) ::fsync(o.get());
    outs.clear();
    std::vector<std::thread> readers;
    for (std::size_t k = 0; k < paths.size(); ++k) {
      readers.emplace_back([&p = paths[k], &rb = read_back[k]] {
        UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC));
        if (!fd) die("O_DIRECT open failed");
        while (::read(fd.get(), rb.data(), rb.size()) == static_cast<ssize_t>(rb.size())) {
        }
      });
    }
    for (auto& t : readers) t.join();
  }
}

// The careful manual way: copy to each destination, sync, hash the source and both copies.
// With `cold`, the page cache is dropped before hashing, so the hashes read the storage as
// the read-back of holvex does (otherwise they read the copies still in memory).
void manual_copy(const fs::path& card, const std::vector<fs::path>& dests, bool cold) {
  for (const auto& d : dests) run_shell("cp -r " + shell_quoted(card) + " " + shell_quoted(d));
  run_shell("sync");
  if (cold) {
    evict_pages(card);
    for (const auto& d : dests) evict_pages(d);
  }
  run_shell("find " + shell_quoted(card) + " -type f -print0 | xargs -0 xxhsum -H2 > /dev/null");
  for (const auto& d : dests) run_shell("find " + shell_quoted(d) + " -type f -print0 | xargs -0 xxhsum -H2 > /dev/null");
}

struct Times {
  double holvex, floor, manual, manual_cold;
};

// Each way runs `repeat` times, the ways taking turns so that a slow spell of the disk
// hits them alike; the median of each is kept.
Times measure(const fs::path& work, const fs::path& card, const std::shared_ptr<db::Database>& db, int repeat) {
  const std::vector<fs::path> dests = {work / "dest1", work / "dest2"};
  std::vector<double> runs[4];
  const std::function<void()> ways[4] = {
      [&] { floor_copy(card, dests); },
      [&] { holvex_copy(card, dests, db); },
      [&] { manual_copy(card, dests, false); },
      [&] { manual_copy(card, dests, true); },
  };
  clear(dests);
  for (int r = 0; r < repeat; ++r) {
    for (int k = 0; k < 4; ++k) {
      const int w = (k + r) % 4;
      evict_pages(card);
      runs[w].push_back(timed(ways[w]));
      clear(dests);
    }
  }
  return Times{median(runs[1]), median(runs[0]), median(runs[2]), median(runs[3])};
}

}  // namespace

int main(int argc, char** argv) {
  base::log::console_to_stderr();
  double scale = 1.0;
  bool journal = true;  // the offload job always journals; --no-journal shows what that costs
  std::string only;     // "large" or "small": one card only, for profiling
  int repeat = 3;
  fs::path dir = fs::canonical("/proc/self/exe").parent_path() / "bench-offload-data";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--no-journal") journal = false;
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else die("usage: holvex-bench-offload [--scale S] [--repeat N] [--dir FOLDER] [--no-journal] [--only large|small]");
  }
  if (!(scale > 0)) die("--scale must be positive");
  if (repeat < 1) die("--repeat must be at least 1");
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct statfs sfs;
  if (::statfs(dir.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994)
    std::fprintf(stderr, "bench-offload: warning: %s is on tmpfs; the figures do not reflect a disk\n",
                 dir.c_str());

  const std::size_t large_count = 8, large_size = static_cast<std::size_t>(256 * MiB * scale) / 4096 * 4096;
  const std::size_t small_count = std::max<std::size_t>(1, static_cast<std::size_t>(2000 * scale));
  const std::size_t small_size = 512 * 1024;

  auto opened = db::Database::open(dir / "holvex.db");
  if (!opened) die(opened.error().message());
  const std::shared_ptr<db::Database> db = journal ? *opened : nullptr;

  const bool do_large = only.empty() || only == "large", do_small = only.empty() || only == "small";
  if (!do_large && !do_small) die("--only takes large or small");
  if (do_large) generate_card(dir / "card_large", large_count, large_size, 1);
  if (do_small) generate_card(dir / "card_small", small_count, small_size, 2);

  std::printf("large_files=%zu large_file_mib=%.1f small_files=%zu small_file_kib=%zu\n", large_count,
              static_cast<double>(large_size) / MiB, small_count, small_size / 1024);
  std::vector<std::pair<std::string, Times>> results;
  if (do_large) results.emplace_back("large", measure(dir / "large", dir / "card_large", db, repeat));
  if (do_small) results.emplace_back("small", measure(dir / "small", dir / "card_small", db, repeat));
  for (const auto& [name, t] : results)
    std::printf("%s_holvex_s=%.3f\n%s_floor_s=%.3f\n%s_manual_s=%.3f\n%s_manual_cold_s=%.3f\n", name.c_str(),
                t.holvex, name.c_str(), t.floor, name.c_str(), t.manual, name.c_str(), t.manual_cold);
  for (const auto& [name, t] : results) {
    std::printf("%s_vs_floor=%.2f\n", name.c_str(), t.holvex / t.floor);
    std::printf("%s_vs_manual=%.2f\n", name.c_str(), t.holvex / t.manual);
    std::printf("%s_vs_manual_cold=%.2f\n", name.c_str(), t.holvex / t.manual_cold);
  }

  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak_rss_mib=%.1f\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  fs::remove_all(dir);
  return 0;
}
