#pragma once
// Collects the messages one log source writes while the object lives.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"

namespace holvex::test {

namespace detail {

// One sink per source that stays on its logger for the rest of the process: captures come and
// go under its lock, so a thread still logging while a capture ends never meets a changing
// sink list (the logger's own list is not safe to change while others log).
class CaptureTap : public spdlog::sinks::base_sink<std::mutex> {
public:
  static std::shared_ptr<CaptureTap> of(const std::shared_ptr<spdlog::logger>& logger) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<CaptureTap>> taps;
    std::lock_guard lock(mu);
    auto& tap = taps[logger->name()];
    if (!tap) {
      tap = std::make_shared<CaptureTap>();
      logger->sinks().push_back(tap);
    }
    return tap;
  }
  void add(const spdlog::sink_ptr& s) {
    std::lock_guard lock(mutex_);
    targets_.push_back(s);
  }
  void remove(const spdlog::sink_ptr& s) {
    std::lock_guard lock(mutex_);
    std::erase(targets_, s);
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    for (auto& t : targets_) t->log(msg);
  }
  void flush_() override {}

private:
  std::vector<spdlog::sink_ptr> targets_;
};

}  // namespace detail

class LogCapture {
public:
  explicit LogCapture(const std::string& source)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        tap_(detail::CaptureTap::of(base::log::logger(source))) {
    tap_->add(sink_);
  }
  ~LogCapture() { tap_->remove(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& m : sink_->last_raw()) out.emplace_back(m.payload.data(), m.payload.size());
    return out;
  }
  bool has(const std::string& line) const {
    auto l = lines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<detail::CaptureTap> tap_;
};

}  // namespace holvex::test
