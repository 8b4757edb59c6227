// Offload benchmark, on cards generated on the disk under the build folder: holvex's offload
// (run_offload with its listing, marker, folder choice, copies and ASC MHL, then the ingest
// session, as the offload job calls them) against
//   - the I/O floor: the same reads and writes without hashing, journal or renames;
//   - the careful manual way (cp -r to each destination, sync, xxhsum -H2 over the source
//     and both copies), as written (its hashes read the copies still in the page cache) and
//     cold (the cache is dropped before hashing, so it reads the storage as holvex does);
//   - the device floor: the bytes a verified offload must move through the device (the card
//     read once, each copy written and read back once), each kind at the best throughput
//     this run measured for the device (a buffered write + fsync, a buffered read after the
//     pages were dropped).
// On the large card the whole job (submit_job "backup" through the job queue) is also timed
// against the bare copy (copy_files_verified over the listing): job_vs_bench.
// Each way runs --repeat times (3 by default) in turns, so that a slow spell of the disk
// hits them alike; prints the medians, then the ratios and holvex's peak memory. --ways
// runs only some of them (holvex,probe: the offload against the device's floor, quickly,
// for runs of two builds one after the other).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup_queue.hpp"
#include "support.hpp"

#include "base/io.hpp"
#include "base/log.hpp"
#include "db/database.hpp"
#include "job_queue/offload_job.hpp"
#include "job_queue/queue.hpp"
#include "model/listing.hpp"
#include "offload/copy.hpp"
#include "offload/run.hpp"
#include "offload/session.hpp"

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
constexpr int kDestinations = 2;

struct NullSink : CopyProgressSink {
  void add_copied(std::uint64_t) override {}
  void add_verified(std::uint64_t) override {}
};

void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
}

// `count` files of `size` bytes in folders of 500, named like a camera's clips or frames.
void generate_files(const fs::path& card, const std::string& prefix, std::size_t count, std::size_t size,
                    std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path f = card / fmt::format("{}{:03}", prefix, i / 500) / fmt::format("A001C{:04}.mxf", i);
    fs::create_directories(f.parent_path());
    bench::write_random_file(f, size, rng);
  }
}

std::uint64_t tree_bytes(const fs::path& root) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

void clear(const std::vector<fs::path>& dests) {
  for (const auto& d : dests) fs::remove_all(d);
  ::sync();
}

// Peak resident memory of holvex's own work: the kernel's high-water mark is reset before
// each holvex way and read after it.
struct PeakMemory {
  double mib = 0;
  static void reset() { std::ofstream("/proc/self/clear_refs") << "5"; }
  void note() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) mib = std::max(mib, std::atof(line.c_str() + 6) / 1024.0);
  }
};
PeakMemory holvex_peak;

OffloadRequest offload_request(const fs::path& card, const std::vector<fs::path>& dests) {
  OffloadRequest r;
  r.source_root = card.string();
  for (const auto& d : dests) r.dest_dirs.push_back(d.string());
  r.layout = "{project}/{date}/{card}";
  r.layout_context = LayoutContext{"Bench", "2024-05-01", card.filename().string(), "", "", ""};
  r.card_fingerprint = "bench-" + card.filename().string();
  r.hash_algorithms = {"xxh128"};
  r.operator_name = "bench";
  return r;
}

void check(const OffloadResult& r) {
  if (!r.all_ok) die(fmt::format("offload incomplete: {} of {} files failed ({})", r.failed_file_count, r.file_count,
                                 r.failed_files.empty() ? "" : r.failed_files.front().error));
}

// The offload as the offload job runs it: run_offload, then the ingest session.
void holvex_offload(const fs::path& card, const std::vector<fs::path>& dests, const std::shared_ptr<db::Database>& db) {
  PeakMemory::reset();
  const auto req = offload_request(card, dests);
  auto r = run_offload(req, db, {}, std::make_shared<std::atomic<bool>>(false));
  if (!r) die(r.error().message());
  check(*r);
  const IngestCardInfo info{"bench", card.filename().string(), "Unknown", {}, {}, {}};
  auto session = db->with([&](db::Connection& c) { return record_ingest_session(c, req, *r, info, "2024-05-01T10:00:00+00:00"); });
  if (!session) die(session.error().message());
  holvex_peak.note();
}

// The bare copy: the copy engine over the listing, nothing around it.
void bare_copy(const fs::path& card, const std::vector<fs::path>& dests, const std::shared_ptr<db::Database>& db) {
  PeakMemory::reset();
  auto files = list_card_files(card);
  if (!files) die(files.error().message());
  CopyOptions options{{HashAlgorithm::Xxh128}, std::make_shared<std::atomic<bool>>(false), db, true};
  NullSink sink;
  CopyCallbacks callbacks{{}, [](std::size_t, FileCopyResult r) {
                            for (const auto& d : r.destinations)
                              if (d.status != CopyStatus::Copied || !d.verified) die("copy failed: " + d.error.value_or("?"));
                          }};
  auto done = copy_files_verified(*files, dests, options, sink, callbacks);
  if (!done) die(done.error().message());
  holvex_peak.note();
}

// The whole job: a "backup" job submitted to the queue, run by a worker with its progress
// events and row updates, the offload, the session and the result.
struct JobPath {
  bench::BackupQueue jobs;
  explicit JobPath(const std::shared_ptr<db::Database>& db) : jobs(db, 1) {}
  void run(const fs::path& card, const std::vector<fs::path>& dests) {
    PeakMemory::reset();
    const auto req = offload_request(card, dests);
    json payload = {{"source_root", *req.source_root},     {"dest_dirs", req.dest_dirs},
                    {"layout", *req.layout},               {"layout_context", {{"project", "Bench"}, {"date", "2024-05-01"}, {"card", card.filename().string()},
                                                           {"reel", ""}, {"camera", ""}, {"format", ""}}},
                    {"card_fingerprint", *req.card_fingerprint}, {"hash_algorithms", req.hash_algorithms},
                    {"verify", true}};
    jobs.wait(jobs.submit(payload));
    holvex_peak.note();
  }
};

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

// The device's best throughputs in this run, in bytes per second.
struct DeviceSpeed {
  double write = 0, read = 0;
};
DeviceSpeed device_best;

// One probe: `bytes` written buffered in 4 MiB blocks and flushed, then read back buffered
// after its pages were dropped.
void probe_device(const fs::path& file, std::uint64_t bytes) {
  AlignedBuffer buf;
  std::mt19937_64 rng(42);
  auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
  for (std::size_t k = 0; k < buf.size() / 8; ++k) words[k] = rng();
  const double w = timed([&] {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) die("cannot create " + file.string());
    for (std::uint64_t done = 0; done < bytes; done += buf.size())
      if (!write_all(fd.get(), buf.data(), buf.size())) die("probe write failed");
    if (::fsync(fd.get()) != 0) die("probe fsync failed");
  });
  {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  const double r = timed([&] {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      auto n = read_full(fd.get(), buf.data(), buf.size());
      if (!n) die("probe read failed");
      if (*n < buf.size()) break;
    }
  });
  fs::remove(file);
  device_best.write = std::max(device_best.write, static_cast<double>(bytes) / w);
  device_best.read = std::max(device_best.read, static_cast<double>(bytes) / r);
}

struct BenchCard {
  std::string name;
  fs::path root;
  std::uint64_t bytes = 0;
  std::map<std::string, double> times;  // way -> median seconds
};

// Each way runs `repeat` times, the ways taking turns; the median of each is kept.
void measure(BenchCard& card, const fs::path& work, const std::shared_ptr<db::Database>& db, int repeat,
             JobPath* job, const std::vector<std::string>& only_ways) {
  std::vector<fs::path> dests;
  for (int k = 1; k <= kDestinations; ++k) dests.push_back(work / fmt::format("dest{}", k));
  std::vector<std::pair<std::string, std::function<void()>>> ways = {
      {"floor", [&] { floor_copy(card.root, dests); }},
      {"holvex", [&] { holvex_offload(card.root, dests, db); }},
      {"manual", [&] { manual_copy(card.root, dests, false); }},
      {"manual_cold", [&] { manual_copy(card.root, dests, true); }},
      {"probe", [&] { probe_device(work / "probe.bin", std::min<std::uint64_t>(card.bytes, 1024 * MiB)); }},
  };
  if (job) {
    ways.emplace_back("bench", [&] { bare_copy(card.root, dests, db); });
    ways.emplace_back("job", [&] { job->run(card.root, dests); });
  }
  if (!only_ways.empty())
    std::erase_if(ways, [&](const auto& w) { return std::find(only_ways.begin(), only_ways.end(), w.first) == only_ways.end(); });
  std::map<std::string, std::vector<double>> runs;
  fs::create_directories(work);
  clear(dests);
  for (int r = 0; r < repeat; ++r) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      const auto& [name, way] = ways[(k + static_cast<std::size_t>(r)) % ways.size()];
      evict_pages(card.root);
      runs[name].push_back(timed(way));
      clear(dests);
    }
  }
  for (const auto& [name, v] : runs) {
    card.times[name] = median(v);
    std::string each;
    for (const double t : v) each += fmt::format("{}{:.3f}", each.empty() ? "" : ",", t);
    std::printf("%s_%s_runs=%s\n", card.name.c_str(), name.c_str(), each.c_str());
  }
}

double device_floor(const BenchCard& c) {
  const double n = kDestinations;
  const double b = static_cast<double>(c.bytes);
  return b / device_best.read + n * b / device_best.write + n * b / device_best.read;
}

}  // namespace

int main(int argc, char** argv) {
  base::log::console_to_stderr();
  double scale = 1.0;
  bool journal = true;  // the offload job always journals; --no-journal shows what that costs
  std::string only;     // "large", "small" or "mixed": one card only, for profiling
  std::vector<std::string> only_ways;  // --ways holvex,probe: only these, for head-to-head runs
  int repeat = 3;
  fs::path dir = fs::canonical("/proc/self/exe").parent_path() / "bench-offload-data";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--scale" && i + 1 < argc) scale = std::atof(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--no-journal") journal = false;
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--repeat" && i + 1 < argc) repeat = std::atoi(argv[++i]);
    else if (a == "--ways" && i + 1 < argc) {
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        only_ways.push_back(list.substr(at, comma - at));
        const std::string known[] = {"floor", "holvex", "manual", "manual_cold", "probe", "bench", "job"};
        if (std::find(std::begin(known), std::end(known), only_ways.back()) == std::end(known))
          die("--ways takes floor, holvex, manual, manual_cold, probe, bench and job, separated by commas");
        at = comma + 1;
      }
    }
    else
      die("usage: holvex-bench-offload [--scale S] [--repeat N] [--dir FOLDER] [--no-journal] "
          "[--only large|small|mixed] [--ways floor,holvex,manual,manual_cold,probe,bench,job]");
  }
  if (!(scale > 0)) die("--scale must be positive");
  if (repeat < 1) die("--repeat must be at least 1");
  if (!only.empty() && only != "large" && only != "small" && only != "mixed") die("--only takes large, small or mixed");
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct statfs sfs;
  if (::statfs(dir.c_str(), &sfs) == 0 && sfs.f_type == 0x01021994)
    std::fprintf(stderr, "bench-offload: warning: %s is on tmpfs; the figures do not reflect a disk\n",
                 dir.c_str());

  auto scaled = [&](std::size_t n) { return std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(n) * scale)); };
  const std::size_t large_count = 8, large_size = static_cast<std::size_t>(256 * MiB * scale) / 4096 * 4096;
  const std::size_t small_count = scaled(2000), small_size = 512 * 1024;
  const std::size_t clip_count = scaled(20), clip_size = 64 * MiB, frame_count = scaled(2000), frame_size = 256 * 1024;

  auto opened = db::Database::open(dir / "holvex.db");
  if (!opened) die(opened.error().message());
  const std::shared_ptr<db::Database> db = journal ? *opened : nullptr;
  const std::shared_ptr<db::Database> session_db = *opened;  // the session is always recorded

  std::vector<BenchCard> cards;
  if (only.empty() || only == "large") {
    cards.push_back({"large", dir / "card_large", 0, {}});
    generate_files(cards.back().root, "CLIP", large_count, large_size, 1);
  }
  if (only.empty() || only == "small") {
    cards.push_back({"small", dir / "card_small", 0, {}});
    generate_files(cards.back().root, "CLIP", small_count, small_size, 2);
  }
  if (only.empty() || only == "mixed") {
    // A raw camera card with its proxies: clips beside folders of frames.
    cards.push_back({"mixed", dir / "card_mixed", 0, {}});
    generate_files(cards.back().root, "CLIP", clip_count, clip_size, 3);
    generate_files(cards.back().root, "FRAMES", frame_count, frame_size, 4);
  }
  for (auto& c : cards) c.bytes = tree_bytes(c.root);

  std::printf("large_files=%zu large_file_mib=%.1f small_files=%zu small_file_kib=%zu mixed_clips=%zu mixed_frames=%zu\n",
              large_count, static_cast<double>(large_size) / MiB, small_count, small_size / 1024, clip_count,
              frame_count);
  std::printf("nproc=%u\n", std::thread::hardware_concurrency());
  {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load_before=%.2f,%.2f,%.2f\n", load[0], load[1], load[2]);
  }
  std::optional<JobPath> job;
  for (auto& c : cards) {
    if (c.name == "large") job.emplace(session_db);
    measure(c, dir / c.name, db ? db : session_db, repeat, c.name == "large" ? &*job : nullptr, only_ways);
    job.reset();
  }
  {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) == 3) std::printf("load_after=%.2f,%.2f,%.2f\n", load[0], load[1], load[2]);
  }
  std::printf("device_write_mb_s=%.0f\ndevice_read_mb_s=%.0f\n", device_best.write / 1e6, device_best.read / 1e6);
  for (const auto& c : cards) {
    for (const char* way : {"holvex", "floor", "manual", "manual_cold"})
      if (c.times.contains(way)) std::printf("%s_%s_s=%.3f\n", c.name.c_str(), way, c.times.at(way));
    if (device_best.write > 0) std::printf("%s_device_floor_s=%.3f\n", c.name.c_str(), device_floor(c));
  }
  for (const auto& c : cards) {
    // Also without the holvex way: --ways bench,job times only these two.
    if (c.times.contains("job") && c.times.contains("bench")) {
      std::printf("job_s=%.3f\nbench_s=%.3f\n", c.times.at("job"), c.times.at("bench"));
      std::printf("job_vs_bench=%.3f\n", c.times.at("job") / c.times.at("bench"));
    }
    if (!c.times.contains("holvex")) continue;
    const double h = c.times.at("holvex");
    for (const char* way : {"floor", "manual", "manual_cold"})
      if (c.times.contains(way)) std::printf("%s_vs_%s=%.2f\n", c.name.c_str(), way, h / c.times.at(way));
    if (device_best.write > 0) std::printf("%s_vs_device_floor=%.2f\n", c.name.c_str(), h / device_floor(c));
  }
  std::printf("peak_rss_mib=%.1f\n", holvex_peak.mib);
  fs::remove_all(dir);
  return 0;
}
