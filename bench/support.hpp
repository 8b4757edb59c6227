#pragma once
// What every benchmark program uses: its stop on a failed step, the time since a start and
// the median of its turns; and for those that copy files: generated files, a cold page cache
// and shell quoting.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/io.hpp"

namespace holvex::bench {

using Clock = std::chrono::steady_clock;

// "<program>: <msg>" on standard error, and the run ends with status 1.
[[noreturn]] inline void die(const std::string& msg) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, msg.c_str());
  std::exit(1);
}

// The processors this process may run on (a taskset pin counts), not the machine's.
inline unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

inline double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The middle value; the mean of the two middle ones for an even count.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The seconds one call of `f` takes.
template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return seconds_since(t0);
}

// A path as one word of a shell line (the benchmarks' folders hold no quote).
inline std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A file of `size` bytes drawn from `rng`, created or truncated.
inline void write_random_file(const std::filesystem::path& f, std::size_t size, std::mt19937_64& rng) {
  base::AlignedBuffer buf;
  base::UniqueFd fd(::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) die("cannot create " + f.string());
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(size - done, buf.size());
    auto* words = reinterpret_cast<std::uint64_t*>(buf.data());
    for (std::size_t k = 0; k < n / 8; ++k) words[k] = rng();
    if (::write(fd.get(), buf.data(), n) != static_cast<ssize_t>(n)) die("write failed");
    done += n;
  }
}

// Writes everything back, then drops the pages of every file below `dir`, so the next read
// comes from the disk.
inline void evict_pages(const std::filesystem::path& dir) {
  ::sync();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    base::UniqueFd fd(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }
}

}  // namespace holvex::bench
