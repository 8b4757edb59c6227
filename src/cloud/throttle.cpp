/*
 * Limits an upload's bandwidth with a token bucket counted in bytes, and turns computed waits into
 * durations that fit. Waiting goes through the caller's Sleeper, so the caller decides how a wait
 * can end. The bucket has no lock, so calls on one bucket must not overlap.
 */
#include "cloud/throttle.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"

namespace holvex::cloud {

void log_retry(int attempt, int retries, long wait_s, const AppError& error) {
  base::log::logger("holvex_lib::cloud::upload")
      ->warn("Retry {}/{}: waiting {}s before next attempt (error: {})", attempt, retries, wait_s, error.message());
}

std::chrono::nanoseconds seconds_to_wait(double seconds) {
  // About 292 years fits; a limit so low that it waits longer waits that long.
  constexpr double max_seconds = 9.0e9;
  // Written as a negation so that NaN gives no wait too.
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  const double s = std::min(seconds, max_seconds);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

ThrottleBucket::ThrottleBucket(const UploadThrottle& setting, MonoClock clock) : clock_(std::move(clock)) {
  // Megabits become bytes: 8 Mbps gives 1,000,000 bytes a second. Zero means no limit.
  bytes_per_sec_ = setting.enabled ? setting.max_mbps * 1'000'000.0 * 0.125 : 0.0;
  if (!std::isfinite(bytes_per_sec_)) bytes_per_sec_ = 0.0;
  tokens_ = bytes_per_sec_;
  last_refill_ = now();
}

std::chrono::steady_clock::time_point ThrottleBucket::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void ThrottleBucket::acquire(std::int64_t n, const Sleeper& sleep) {
  if (bytes_per_sec_ <= 0) return;
  const auto t = now();
  const double elapsed = std::chrono::duration<double>(t - last_refill_).count();
  last_refill_ = t;
  // Idle time earns at most one second's worth of tokens.
  tokens_ = std::min(bytes_per_sec_, tokens_ + elapsed * bytes_per_sec_);
  const double need = static_cast<double>(n);
  if (tokens_ >= need) {
    tokens_ -= need;
    return;
  }
  const double wait = (need - tokens_) / bytes_per_sec_;
  tokens_ = 0;
  sleep(seconds_to_wait(wait));
}

}  // namespace holvex::cloud
