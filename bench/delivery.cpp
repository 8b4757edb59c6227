// Storage delivery benchmark: a verified delivery (copy while hashing, flush, read back,
// rename, manifest) of 2 GiB against the manual way, `cp` of the files and `sha256sum` of
// the copies, in one run each on files generated under the build folder. The source's
// pages are dropped before each way, so both read the disk. Prints the times and their
// ratio.
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "support.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "enterprise/builtins/storage.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using holvex::bench::die;
using holvex::bench::evict_pages;
using holvex::bench::shell_quoted;
using holvex::bench::timed;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

void generate(const fs::path& dir, std::size_t count, std::size_t size) {
  fs::create_directories(dir);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < count; ++i) bench::write_random_file(dir / fmt::format("A001C{:03}.mov", i), size, rng);
}

}  // namespace

int main(int argc, char** argv) {
  base::log::console_to_stderr();
  double gib = 2.0;
  fs::path dir = fs::canonical("/proc/self/exe").parent_path() / "bench-delivery-data";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gib" && i + 1 < argc) gib = std::atof(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else die("usage: holvex-bench-delivery [--gib G] [--dir FOLDER]");
  }
  if (!(gib > 0)) die("--gib must be positive");
  const fs::path src = dir / "card", ours = dir / "delivered", manual = dir / "manual";
  fs::remove_all(dir);
  const std::size_t count = 4;
  const std::size_t size = static_cast<std::size_t>(gib * 1024 * MiB / count) / 4096 * 4096;
  generate(src, count, size);
  if (struct statfs sf; ::statfs(dir.c_str(), &sf) == 0 && sf.f_type == 0x01021994)
    std::fprintf(stderr, "bench-delivery: warning: %s is on tmpfs; the figures do not reflect a disk\n",
                 dir.c_str());

  json sources = json::array();
  for (std::size_t i = 0; i < count; ++i) sources.push_back((src / fmt::format("A001C{:03}.mov", i)).string());
  const json payload = {{"destination_path", ours.string()}, {"source_paths", sources}, {"verify_checksum", true}};

  evict_pages(src);
  const double t_ours = timed([&] {
    auto r = enterprise::deliver_to_storage("file_delivery", "storage.nfs", payload, nullptr);
    if (!r) die(r.error().message());
  });
  evict_pages(src);
  fs::create_directories(manual);
  const double t_manual = timed([&] {
    std::string cp = "cp";
    for (const auto& s : sources) cp += " " + shell_quoted(s.get<std::string>());
    cp += " " + shell_quoted(manual);
    if (std::system(cp.c_str()) != 0) die("cp failed");
    if (std::system(fmt::format("sha256sum {}/* > /dev/null", shell_quoted(manual)).c_str()) != 0) die("sha256sum failed");
  });
  std::printf("files=%zu file_mib=%.1f\n", count, static_cast<double>(size) / MiB);
  std::printf("delivery_s=%.3f\ncp_sha256sum_s=%.3f\n", t_ours, t_manual);
  std::printf("delivery_vs_cp_sha256sum=%.2f\n", t_ours / t_manual);
  fs::remove_all(dir);
  return 0;
}
