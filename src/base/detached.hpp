#pragma once
// Work that may stick in the kernel (a look at a stalled mount) runs on a thread of its own,
// never on a pool: a caller waits for it only up to a deadline, and a thread left stuck holds
// neither a pool thread nor the program's exit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/runtime.hpp"

namespace holvex::base {

// Waits for `answer` up to `deadline`, or less once the program's exit has begun (it is
// looked at every 100 ms meanwhile): true when it is ready.
template <class R>
bool wait_unless_exiting(const std::shared_future<R>& answer, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (program_exiting()) return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    const auto slice = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100));
    if (answer.wait_for(slice) == std::future_status::ready) return true;
  }
}

// Starts `f` on a detached thread; the future gives its result (or its exception). Fails only
// when no thread can be started.
template <class F>
auto spawn_detached(F&& f) -> Result<std::shared_future<std::invoke_result_t<std::decay_t<F>>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  auto promise = std::make_shared<std::promise<R>>();
  std::shared_future<R> answer = promise->get_future().share();
  try {
    std::thread([promise, f = std::forward<F>(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return fail(AppError::Internal("failed to start a thread: {}", e.what()));
  }
  return answer;
}

// Runs `work` on a thread of its own and waits for its answer until `cancel` is raised
// (looked at every 50 ms): then none, and the work goes on alone, so a write stuck in a
// stalled file system holds its own thread, never the caller. `work` must own what it uses.
// Without a flag, or when no thread can be started, it runs on the calling thread.
template <class F>
auto run_unless_cancelled(F&& work, const std::atomic<bool>* cancel)
    -> std::optional<std::invoke_result_t<std::decay_t<F>&>> {
  if (!cancel) return work();
  if (cancel->load(std::memory_order_acquire)) return std::nullopt;
  auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(work));
  auto started = spawn_detached([owned] { return (*owned)(); });
  if (!started) return (*owned)();
  while (started->wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (cancel->load(std::memory_order_acquire)) return std::nullopt;
  return started->get();
}

// Looks at something that may stall (a path, a volume), each waited for up to a deadline. A
// look that gave no answer is left behind on its thread, keyed by what it looks at: a later
// look at the same thing waits for that one (up to the deadline) before it starts its own, so
// a stalled thing holds one stuck thread, not one per look. Keep one for the program's life
// (never destroyed, as a stuck look may end after exit has begun).
template <class R>
class LeftBehindLooks {
public:
  // `look`'s answer within `deadline` (twice that when one left behind on `key` answers just
  // in time); none when it gave none in time, the one left behind is still stuck, no thread
  // could be started, or the program's exit began meanwhile. What `look` throws is thrown here.
  template <class F>
  std::optional<R> answer(const std::string& key, F&& look, std::chrono::milliseconds deadline) {
    std::shared_future<R> stuck;
    {
      std::lock_guard lock(mu_);
      if (auto it = stuck_.find(key); it != stuck_.end()) stuck = it->second;
    }
    // Waited for outside the lock: looks at other things go on meanwhile.
    if (stuck.valid()) {
      if (!wait_unless_exiting(stuck, deadline)) return std::nullopt;
      std::lock_guard lock(mu_);
      if (auto it = stuck_.find(key); it != stuck_.end() && it->second.wait_for(std::chrono::seconds(0)) ==
                                                                std::future_status::ready)
        stuck_.erase(it);
    }
    auto started = spawn_detached(std::forward<F>(look));
    if (!started) return std::nullopt;
    if (!wait_unless_exiting(*started, deadline)) {
      std::lock_guard lock(mu_);
      stuck_.insert_or_assign(key, *started);
      return std::nullopt;
    }
    return started->get();
  }

private:
  std::mutex mu_;
  std::map<std::string, std::shared_future<R>> stuck_;
};

}  // namespace holvex::base
