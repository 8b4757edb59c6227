#pragma once
// The shared asynchronous runtime: a multi-threaded scheduler with timers, and a blocking
// pool for file walks, parsing and child processes.
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace holvex::core {

class Runtime {
public:
  // 0 picks a default: the processor count for the scheduler, 32 for the blocking pool.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }

  // Runs `f` as a task on the scheduler; no handle is kept.
  template <class F>
  void spawn(F&& f) {
    asio::post(io_, std::forward<F>(f));
  }

  // Runs `f` on the blocking pool; the future gives its result.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return fut;
  }

  // Runs `f` on the scheduler and waits for it from a plain thread.
  template <class F>
  auto block_on(F&& f) -> std::invoke_result_t<std::decay_t<F>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    asio::post(io_, [task] { (*task)(); });
    return fut.get();
  }

  void shutdown();

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// One thread that runs posted work in order (the bridge's command thread).
class SerialExecutor {
public:
  SerialExecutor();
  ~SerialExecutor();
  template <class F>
  void post(F&& f) {
    asio::post(io_, std::forward<F>(f));
  }
  bool on_this_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  void stop();

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace holvex::core
