#pragma once
// Read-only bytes kept alive by whoever owns them: a body handed on without a copy (a 4K
// frame is 33 MB, and a fresh buffer per request costs its allocation and page faults).
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace holvex::base {

class SharedBytes {
public:
  SharedBytes() = default;
  // Takes the text over.
  explicit SharedBytes(std::string text) { *this = std::move(text); }
  SharedBytes& operator=(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    data_ = owned->data();
    size_ = owned->size();
    owner_ = std::move(owned);
    return *this;
  }
  // `size` bytes at `data`, which stay unchanged while `owner` lives.
  SharedBytes(std::shared_ptr<const void> owner, const void* data, std::size_t size)
      : owner_(std::move(owner)), data_(static_cast<const char*>(data)), size_(size) {}
  SharedBytes(const SharedBytes&) = default;
  SharedBytes& operator=(const SharedBytes&) = default;
  // A moved-from value is empty, never a view of bytes it no longer keeps.
  SharedBytes(SharedBytes&& o) noexcept
      : owner_(std::move(o.owner_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    owner_ = std::move(o.owner_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  char operator[](std::size_t i) const { return data_[i]; }
  std::string_view view() const { return {data_, size_}; }
  // What keeps the bytes: whoever holds a copy of it may read them.
  const std::shared_ptr<const void>& owner() const { return owner_; }

  friend bool operator==(const SharedBytes& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.view() == b.view(); }

private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace holvex::base
