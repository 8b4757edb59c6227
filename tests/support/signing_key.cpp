/*
 * Makes an Ed25519 key pair and signatures by running the openssl program, passing data through
 * files in the key's temporary folder. The constructor must succeed first, as each signature reads
 * the private key it wrote. Signing reuses fixed file names there, so calls on one object must not
 * overlap.
 */
#include "support/signing_key.hpp"

#include <stdexcept>

#include "base/util.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"

namespace holvex::test {

namespace fs = std::filesystem;

namespace {

void openssl(const std::vector<std::string>& args) {
  auto out = platform::run_process("openssl", args);
  if (!out) throw std::runtime_error("openssl did not start: " + out.error().message());
  if (out->exit_code != 0) throw std::runtime_error("openssl failed: " + out->stderr_text);
}

}  // namespace

SigningKey::SigningKey() : private_pem_(dir_.path() / "key.pem") {
  openssl({"genpkey", "-algorithm", "ed25519", "-out", private_pem_.string()});
  const fs::path der = dir_.path() / "public.der";
  openssl({"pkey", "-in", private_pem_.string(), "-pubout", "-outform", "DER", "-out", der.string()});
  // The DER form ends with the 32 raw key bytes.
  const std::string bytes = read_file(der);
  // The key is cut from the end: a 44-byte file gives bytes 12 to 43, which become 64 hexadecimal
  // digits.
  if (bytes.size() < 32) throw std::runtime_error("unexpected public key form");
  public_hex_ = base::hex_encode(std::string_view(bytes).substr(bytes.size() - 32));
}

std::string SigningKey::sign_file(const fs::path& file) const {
  const fs::path digest = dir_.path() / "digest.bin";
  const fs::path sig = dir_.path() / "sig.bin";
  openssl({"dgst", "-sha256", "-binary", "-out", digest.string(), file.string()});
  // Ed25519 signs a whole message, so -rawin hands over the 32 digest bytes as that message.
  openssl({"pkeyutl", "-sign", "-rawin", "-inkey", private_pem_.string(), "-in", digest.string(), "-out", sig.string()});
  return base::hex_encode(read_file(sig));
}

fs::path SigningKey::write_signature(const fs::path& file) const {
  fs::path p = file;
  // Appending keeps the old extension: "a.bin" becomes "a.bin.sig".
  p += ".sig";
  write_file(p, sign_file(file));
  return p;
}

std::string SigningKey::sign_bytes_directly(const fs::path& file) const {
  const fs::path sig = dir_.path() / "sig-direct.bin";
  openssl({"pkeyutl", "-sign", "-rawin", "-inkey", private_pem_.string(), "-in", file.string(), "-out", sig.string()});
  return base::hex_encode(read_file(sig));
}

}  // namespace holvex::test
