#pragma once
// An Ed25519 key pair made for one test by the openssl program (no key is ever committed),
// signing files as the trust gate checks them: over the SHA-256 digest of the bytes.
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace holvex::test {

class SigningKey {
public:
  SigningKey();
  // The public key as 64 lower-case hexadecimal digits.
  const std::string& public_hex() const { return public_hex_; }
  // The signature of the file's SHA-256 digest, as 128 lower-case hexadecimal digits.
  std::string sign_file(const std::filesystem::path& file) const;
  // Writes sign_file(file) to "<file>.sig" and returns that path.
  std::filesystem::path write_signature(const std::filesystem::path& file) const;
  // A signature over the bytes themselves instead of their digest (a common mistake).
  std::string sign_bytes_directly(const std::filesystem::path& file) const;

private:
  TempDir dir_{"holvex-key"};
  std::filesystem::path private_pem_;
  std::string public_hex_;
};

}  // namespace holvex::test
