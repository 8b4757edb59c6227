// Transfer manifest benchmark: the file entries of a package (each file's size and SHA-256,
// as the LTO, Aspera and MASV hand-offs build them) over 2 GiB of files, against
// `sha256sum` of the same files, in one run. Both read warm files (a first read fills the
// page cache); each side runs twice and its faster round counts.
//   scripts/bench transfer_manifest [--size-mib 2048] [--files 8]
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support.hpp"
#include "enterprise/builtins/transfer/kit.hpp"

namespace fs = std::filesystem;
using namespace holvex;
using bench::Clock;
using bench::die;
using bench::seconds_since;

namespace {

double time_sha256sum(const std::vector<std::string>& files) {
  std::string cmd = "sha256sum";
  for (const auto& f : files) cmd += " " + bench::shell_quoted(f);
  cmd += " > /dev/null";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("sha256sum failed");
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t size_mib = 2048;
  int file_count = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") size_mib = std::atoll(argv[i + 1]);
    else if (a == "--files") file_count = std::atoi(argv[i + 1]);
    else die("unknown option " + a);
  }
  if (size_mib <= 0 || file_count <= 0) die("sizes must be positive");
  const fs::path dir = fs::temp_directory_path() / ("holvex-bench-manifest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> files;
  const std::int64_t each = size_mib * (1 << 20) / file_count;
  for (int i = 0; i < file_count; ++i) {
    const auto p = dir / ("A001C" + std::to_string(100 + i) + ".mov");
    std::mt19937_64 rng(88172645463325252ull + static_cast<std::uint64_t>(i));
    bench::write_random_file(p, static_cast<std::size_t>(each), rng);
    files.push_back(p.string());
  }
  time_sha256sum(files);  // fills the page cache

  double manifest_s = 1e300, sha256sum_s = 1e300;
  for (int round = 0; round < 2; ++round) {
    const auto t0 = Clock::now();
    auto entries = enterprise::collect_file_manifest_entries(files);
    const double t = seconds_since(t0);
    if (!entries) die(entries.error().message());
    manifest_s = std::min(manifest_s, t);
    sha256sum_s = std::min(sha256sum_s, time_sha256sum(files));
  }
  fs::remove_all(dir);
  std::printf("size_mib=%lld files=%d\n", static_cast<long long>(size_mib), file_count);
  std::printf("manifest_s=%.3f\nsha256sum_s=%.3f\n", manifest_s, sha256sum_s);
  std::printf("manifest_vs_sha256sum=%.3f (target <= 1.05)\n", manifest_s / sha256sum_s);
  return 0;
}
