#pragma once
#include <memory>
#include <string>
#include <string_view>

namespace holvex::mhl {

// The C4 identifier of the bytes: "c4" and the SHA-512 digest in base58, padded with
// "1" to 88 characters (90 in all).
std::string c4_id(std::string_view bytes);

// The same over bytes given piece by piece (a file written as it is composed).
class C4Hasher {
public:
  C4Hasher();
  ~C4Hasher();
  C4Hasher(C4Hasher&&) noexcept;
  C4Hasher& operator=(C4Hasher&&) noexcept;
  void update(std::string_view bytes);
  // The identifier of everything given; the hasher is spent afterwards.
  std::string finish() &&;

private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace holvex::mhl
