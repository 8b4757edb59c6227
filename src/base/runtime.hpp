#pragma once
// The shared asynchronous runtime: a multi-threaded scheduler with timers, and a blocking
// pool for file walks, parsing and child processes. Asio stays behind this header: code
// that needs the scheduler's io_context (timers) includes Asio itself.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace asio {
class io_context;
}

namespace holvex::base {

using Task = std::move_only_function<void()>;

class Runtime {
public:
  // 0 picks a default: the processor count for the scheduler, 32 for the blocking pool.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io();

  // Runs `f` as a task on the scheduler; no handle is kept.
  template <class F>
  void spawn(F&& f) {
    post_io(Task(std::forward<F>(f)));
  }

  // Runs `f` on the blocking pool; the future gives its result.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post_blocking([task] { (*task)(); });
    return fut;
  }

  // Runs `f` on the blocking pool and waits for its result; on a pool thread it runs at
  // once, so work already on the pool never waits for a free pool thread.
  template <class F>
  auto run_blocking(F&& f) -> std::invoke_result_t<std::decay_t<F>> {
    if (on_blocking_pool()) return std::forward<F>(f)();
    return spawn_blocking(std::forward<F>(f)).get();
  }

  // True on a thread of any runtime's blocking pool.
  static bool on_blocking_pool();

  // Runs `f` on the scheduler and waits for it from a plain thread.
  template <class F>
  auto block_on(F&& f) -> std::invoke_result_t<std::decay_t<F>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post_io([task] { (*task)(); });
    return fut.get();
  }

  // True once no task given to the blocking pool is left (waiting up to `limit`): an exit does
  // not wait longer for one stuck in the kernel (a look at a mount that stopped answering).
  bool blocking_idle_within(std::chrono::milliseconds limit);

  void shutdown();

private:
  friend class BlockingShare;
  void post_io(Task task);
  void post_blocking(Task task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A share of the blocking pool: at most `limit` of its tasks run at once, the rest wait their
// turn in order, so waits of one kind (peers that never answer) always leave the pool room
// for the others. Tasks given to it after the runtime's shutdown never run.
class BlockingShare {
public:
  BlockingShare(Runtime& runtime, unsigned limit);

  template <class F>
  auto spawn(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post(Task([task] { (*task)(); }));
    return fut;
  }
  // Its tasks running now, and those waiting for their turn.
  std::size_t running() const;
  std::size_t waiting() const;

  struct State;

private:
  void post(Task task);
  // Runs one task of the share, then hands its place to the next one waiting.
  static void run(const std::shared_ptr<State>& state, Task task);
  std::shared_ptr<State> state_;
};

// From the start of the program's exit on, its waits on the outside give up: a request in
// flight ends, a look left behind is no longer waited for, so the exit takes seconds.
void begin_program_exit();
bool program_exiting();
// Undoes it: for a process that goes on after its exit handling ran (a test of it).
void reset_program_exit();

// One thread that runs posted work in order (the bridge's command thread).
class SerialExecutor {
public:
  SerialExecutor();
  ~SerialExecutor();
  template <class F>
  void post(F&& f) {
    post_task(Task(std::forward<F>(f)));
  }
  bool on_this_thread() const;
  void stop();

private:
  void post_task(Task task);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace holvex::base
