#pragma once
// One upload's bandwidth limit (a token bucket holding at most one second's worth) and the
// retry of a failed part with doubling waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.hpp"
#include "cloud/records.hpp"

namespace holvex::cloud {

using Sleeper = std::function<void(std::chrono::nanoseconds)>;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// The engine's one setting, read by every running upload.
struct ThrottleCell {
  std::mutex mu;
  UploadThrottle value;
  UploadThrottle get() {
    std::lock_guard lock(mu);
    return value;
  }
  void set(UploadThrottle t) {
    std::lock_guard lock(mu);
    value = t;
  }
};

class ThrottleBucket {
public:
  ThrottleBucket(const UploadThrottle& setting, MonoClock clock = {});
  // Returns when `n` bytes may go; waits through `sleep` when the bucket holds too little.
  void acquire(std::int64_t n, const Sleeper& sleep);
  double bytes_per_sec() const { return bytes_per_sec_; }

private:
  std::chrono::steady_clock::time_point now() const;
  double bytes_per_sec_ = 0;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_refill_;
  MonoClock clock_;
};

// A wait of that many seconds as a duration, capped so no value overflows.
std::chrono::nanoseconds seconds_to_wait(double seconds);

// The warning before each wait: "Retry <a>/<retries>: waiting <s>s before next attempt (error: …)".
void log_retry(int attempt, int retries, long wait_s, const AppError& error);

// At most `retries` + 1 attempts; after failed attempt a (from 0) waits min(2^a, 60) s.
// A raised `stop` ends the retries after the failed attempt.
template <class T>
Result<T> retry_with_backoff(int retries, const std::function<Result<T>()>& op, const Sleeper& sleep,
                             const std::function<bool()>& stop = {}) {
  for (int a = 0;; ++a) {
    auto r = op();
    if (r || a >= retries || (stop && stop())) return r;
    const long wait = a >= 6 ? 60L : std::min(60L, 1L << a);
    log_retry(a + 1, retries, wait, r.error());
    sleep(std::chrono::seconds(wait));
  }
}

}  // namespace holvex::cloud
