#pragma once
// Log lines that a host on the network can make the farm repeat, kept from wiping the log.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace holvex::render_farm {

// At most one line in ten seconds.
class RateLimited {
public:
  bool due() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (now < next_) return false;
    next_ = now + std::chrono::seconds(10);
    return true;
  }

private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point next_{};
};

// At most `lines` lines per address and window; the lines left out are counted. The addresses
// named are bounded: past `addresses`, new ones share one entry (named by kOthers). A host of
// many addresses (aliases on the LAN, or adverts naming any address) so writes a few dozen
// lines a window, not a line for each address, which would wipe the log all the same.
class AddressLogLimit {
public:
  static constexpr const char* kOthers = "*";
  explicit AddressLogLimit(std::chrono::milliseconds window, std::size_t lines = 1, std::size_t addresses = 16)
      : window_(window), lines_(lines), max_addresses_(std::max<std::size_t>(1, addresses)) {}

  // When the line is to be written: the address it is counted under and how many were left out
  // before it. Nothing when it is left out.
  std::optional<std::pair<std::string, std::size_t>> admit(const std::string& address) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    std::string key = address;
    auto it = by_address_.find(key);
    if (it == by_address_.end() && by_address_.size() >= max_addresses_) {
      for (auto i = by_address_.begin(); i != by_address_.end();)
        if (i->first != kOthers && now - i->second.since >= window_ && i->second.left_out == 0) i = by_address_.erase(i);
        else ++i;
      if (by_address_.size() >= max_addresses_) key = kOthers;
      it = by_address_.find(key);
    }
    if (it != by_address_.end() && now - it->second.since < window_) {
      if (it->second.written < lines_) {
        ++it->second.written;
        return std::pair{key, std::size_t{0}};
      }
      ++it->second.left_out;
      return std::nullopt;
    }
    const std::size_t earlier = it != by_address_.end() ? it->second.left_out : 0;
    by_address_[key] = Entry{now, 1, 0};
    return std::pair{key, earlier};
  }

  // The addresses whose window has passed with lines left out, and how many (every address when
  // `all`); they start afresh.
  std::vector<std::pair<std::string, std::size_t>> take_counts(bool all) {
    std::vector<std::pair<std::string, std::size_t>> out;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    for (auto it = by_address_.begin(); it != by_address_.end();) {
      if (all || now - it->second.since >= window_) {
        if (it->second.left_out) out.emplace_back(it->first, it->second.left_out);
        it = by_address_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

private:
  struct Entry {
    std::chrono::steady_clock::time_point since;
    std::size_t written = 0;
    std::size_t left_out = 0;
  };
  std::chrono::milliseconds window_;
  std::size_t lines_;
  std::size_t max_addresses_;
  std::mutex mu_;
  std::map<std::string, Entry> by_address_;
};

}  // namespace holvex::render_farm
