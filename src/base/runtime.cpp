/*
 * Runs work on three kinds of thread: workers sharing one asio io_context, a separate pool for
 * blocking tasks, and a thread of its own for each SerialExecutor. Blocking tasks are counted from
 * posting to their end, which is what the idle wait relies on. A BlockingShare adds no threads; it
 * limits how many of its tasks are in the pool at once and queues the others itself.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace holvex::base {

struct Runtime::Impl {
  explicit Impl(unsigned blocking_threads)
      : guard(asio::make_work_guard(io)), blocking(blocking_threads ? blocking_threads : 32) {}
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do; it refers to io, so it must be
  // declared after it.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  bool stopped = false;
  // The blocking pool's tasks given and not yet ended.
  std::mutex busy_mu;
  std::condition_variable idle;
  std::size_t busy = 0;
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {
  // hardware_concurrency() may return 0 when the count is unknown, and the floor of 2 covers that
  // too.
  unsigned n = worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency());
  impl_->threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return impl_->io; }

void Runtime::post_io(Task task) { asio::post(impl_->io, std::move(task)); }

namespace {
thread_local bool t_on_blocking_pool = false;
std::atomic<bool> g_program_exiting{false};
}  // namespace

void begin_program_exit() { g_program_exiting.store(true); }
bool program_exiting() { return g_program_exiting.load(); }
void reset_program_exit() { g_program_exiting.store(false); }

bool Runtime::on_blocking_pool() { return t_on_blocking_pool; }

void Runtime::post_blocking(Task task) {
  // The pool's threads run nothing but these tasks, so the mark stays set once it is.
  {
    std::lock_guard lock(impl_->busy_mu);
    // Counted before the post, so blocking_idle_within() cannot see zero while a task is queued
    // but not started.
    ++impl_->busy;
  }
  asio::post(impl_->blocking, [impl = impl_.get(), task = std::move(task)]() mutable {
    t_on_blocking_pool = true;
    struct Ended {
      Impl* impl;
      ~Ended() {
        std::lock_guard lock(impl->busy_mu);
        if (--impl->busy == 0) impl->idle.notify_all();
      }
    } ended{impl};
    task();
  });
}

bool Runtime::blocking_idle_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->busy_mu);
  return impl_->idle.wait_for(lock, limit, [&] { return impl_->busy == 0; });
}

// Each posted task holds this state by shared_ptr, so queued work goes on after its BlockingShare
// is gone. The Runtime is a plain pointer and must outlive that work.
struct BlockingShare::State {
  Runtime* runtime;
  unsigned limit;
  mutable std::mutex mu;
  std::size_t running = 0;
  std::deque<Task> waiting;
};

// A finished task hands its slot to the next one waiting, so `running` falls only when the queue
// is empty. With a limit of 2 and tasks A, B and C posted, C waits; when A ends, C takes its place
// and `running` stays 2. The next task is posted before the current one is counted as ended, so
// the pool does not look idle between them.
void BlockingShare::run(const std::shared_ptr<State>& state, Task task) {
  state->runtime->post_blocking([state, task = std::move(task)]() mutable {
    task();
    Task next;
    {
      std::lock_guard lock(state->mu);
      if (state->waiting.empty()) {
        --state->running;
        return;
      }
      next = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
    run(state, std::move(next));
  });
}

BlockingShare::BlockingShare(Runtime& runtime, unsigned limit)
    : state_(std::make_shared<State>(&runtime, std::max(1u, limit))) {}

void BlockingShare::post(Task task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->running >= state_->limit) {
      state_->waiting.push_back(std::move(task));
      return;
    }
    ++state_->running;
  }
  run(state_, std::move(task));
}

std::size_t BlockingShare::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

std::size_t BlockingShare::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

// Work still queued in either place is dropped, while tasks already running are waited for. The
// workers are joined first, so their handlers can no longer post to the blocking pool when it
// stops. It must not be called from a worker, which cannot join itself.
void Runtime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->blocking.stop();
  impl_->blocking.join();
}

struct SerialExecutor::Impl {
  Impl() : guard(asio::make_work_guard(io)) {}
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

SerialExecutor::SerialExecutor() : impl_(std::make_unique<Impl>()) {
  // A single thread runs this io_context, so tasks run one at a time, in the order posted.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

SerialExecutor::~SerialExecutor() { stop(); }

bool SerialExecutor::on_this_thread() const { return std::this_thread::get_id() == impl_->thread.get_id(); }

void SerialExecutor::post_task(Task task) { asio::post(impl_->io, std::move(task)); }

void SerialExecutor::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->thread.joinable() && !on_this_thread()) impl_->thread.join();
  else if (impl_->thread.joinable()) impl_->thread.detach();
}

}  // namespace holvex::base
