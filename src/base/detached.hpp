#pragma once
// Work that may stick in the kernel (a look at a stalled mount) runs on a thread of its own,
// never on a pool: a caller waits for it only up to a deadline, and a thread left stuck holds
// neither a pool thread nor the program's exit.
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.hpp"

namespace holvex::base {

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

}  // namespace holvex::base
