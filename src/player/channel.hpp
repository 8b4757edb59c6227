#pragma once
// Multi-producer channels between the player's threads: unbounded or bounded, with blocking
// send, receive with a time limit, and disconnection once every sender or the receiver is gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace holvex::player {

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable readable;  // a value came, or the last sender left
  std::condition_variable writable;  // room came, or the receiver left
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
struct ChannelPair {
  Sender<T> sender;
  Receiver<T> receiver;
};

// capacity 0 makes an unbounded channel.
template <class T>
ChannelPair<T> make_channel(std::size_t capacity = 0);

enum class RecvStatus { Value, Timeout, Disconnected };

template <class T>
class Sender {
public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while a bounded channel is full. False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!core_) return false;
    std::unique_lock lock(core_->mu);
    core_->writable.wait(
        lock, [&] { return !core_->receiver_alive || core_->capacity == 0 || core_->queue.size() < core_->capacity; });
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(value));
    core_->readable.notify_one();
    return true;
  }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      if (--core_->senders == 0) core_->readable.notify_all();
    }
    core_.reset();
  }

private:
  friend ChannelPair<T> make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for a value; none once the channel is empty and every sender is gone.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->readable.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Waits at most `timeout`.
  RecvStatus recv_for(std::chrono::milliseconds timeout, std::optional<T>& out) {
    std::unique_lock lock(core_->mu);
    if (!core_->readable.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; }))
      return RecvStatus::Timeout;
    out = take(lock);
    return out ? RecvStatus::Value : RecvStatus::Disconnected;
  }

  // Does not wait.
  RecvStatus try_recv(std::optional<T>& out) {
    std::unique_lock lock(core_->mu);
    out = take(lock);
    if (out) return RecvStatus::Value;
    return core_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
  }

  // Drops the receiving end: queued values go, and blocked senders are released.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      core_->queue.clear();
      core_->writable.notify_all();
    }
    core_.reset();
  }

private:
  friend ChannelPair<T> make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front()));
    core_->queue.pop_front();
    core_->writable.notify_one();
    return v;
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
ChannelPair<T> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return ChannelPair<T>{Sender<T>(core), Receiver<T>(core)};
}

}  // namespace holvex::player
