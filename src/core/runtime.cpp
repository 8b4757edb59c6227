/*
 * Starts and stops the scheduler threads, the blocking pool and the one-thread executor. Work
 * guards keep run() from returning while no work is queued; stopping the context abandons handlers
 * that have not started.
 */
#include "core/runtime.hpp"

#include <algorithm>

namespace holvex::core {

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : guard_(asio::make_work_guard(io_)),
      blocking_(blocking_threads ? blocking_threads : 32) {
  // hardware_concurrency() may report 0, so the default is at least two threads.
  unsigned n = worker_threads ? worker_threads : std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  // The destructor calls this again after an explicit shutdown.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  blocking_.stop();
  blocking_.join();
}

SerialExecutor::SerialExecutor() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

SerialExecutor::~SerialExecutor() { stop(); }

void SerialExecutor::stop() {
  guard_.reset();
  io_.stop();
  if (thread_.joinable() && !on_this_thread()) thread_.join();
  else if (thread_.joinable()) thread_.detach();
}

}  // namespace holvex::core
