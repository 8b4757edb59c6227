#pragma once
// The gate every native library passes before it is opened: refused, opened where it lies,
// or checked against its detached Ed25519 signature (over the SHA-256 digest of its bytes)
// and handed back as a verified copy in the plug-in cache folder, so that the file opened
// holds exactly the bytes that were checked.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace holvex::plugin {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// A library is held in memory whole to be checked and staged (and downloaded so to be
// installed): one larger than this is refused. Its signature file is a line of hex digits.
inline constexpr std::uint64_t kMaxLibraryBytes = 512ull << 20;
inline constexpr std::uint64_t kMaxSignatureBytes = 64ull << 10;

struct TrustMode {
  enum class Kind : std::uint8_t { RequireSignature, AllowUnsigned, Disabled };
  Kind kind = Kind::Disabled;
  Ed25519PublicKey key{};  // RequireSignature only

  static TrustMode require_signature(const Ed25519PublicKey& key) { return {Kind::RequireSignature, key}; }
  static TrustMode allow_unsigned() { return {Kind::AllowUnsigned, {}}; }
  static TrustMode disabled() { return {Kind::Disabled, {}}; }
};

// The build's mode: RequireSignature with the CMake key HOLVEX_PLUGIN_PUBLIC_KEY; without
// one, AllowUnsigned only in a build configured with HOLVEX_ALLOW_UNSIGNED_PLUGINS, else
// Disabled.
TrustMode build_trust_mode();
// The process's mode: the build's, unless the test harness replaced it before first use.
TrustMode trust_mode();
// RequireSignature with a key of 64 hexadecimal digits, for the rest of the process. Only
// the headless harness and the window started for automation call this (HOLVEX_TEST_PLUGIN_KEY).
Result<void> use_test_plugin_key(std::string_view hex);

// A 32-byte key from 64 hexadecimal digits (Internal errors of the hex decoder, or a
// Plugin error for another length).
Result<Ed25519PublicKey> parse_public_key_hex(std::string_view hex);

// The folder of verified copies: set once (later calls are ignored); while unset,
// "holvex-plugin-cache" under the system's temporary folder.
void set_plugin_cache_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> plugin_cache_dir();
std::filesystem::path effective_plugin_cache_dir();

// The library's path with ".sig" appended to its whole name.
std::filesystem::path signature_path(const std::filesystem::path& library);

// The path to open for `library` under the process's trust mode and cache folder.
Result<std::filesystem::path> stage_plugin_library(const std::filesystem::path& library);
Result<std::filesystem::path> verify_and_stage_library(const std::filesystem::path& library,
                                                      const std::filesystem::path& cache_dir, const TrustMode& mode);

// The signature text (128 hexadecimal digits, white space around them ignored) checked as
// an Ed25519 signature of the SHA-256 digest of `bytes`.
Result<void> verify_plugin_signature(const Ed25519PublicKey& key, std::string_view bytes,
                                     std::string_view signature_text);

// The key as an Ed25519 point (RFC 8032): a Plugin error "signature error: Cannot decompress
// Edwards point" when the 32 bytes encode none.
Result<void> check_ed25519_public_key(const Ed25519PublicKey& key);

// The name of a staged copy: the first 32 lower-case hexadecimal digits of the SHA-256
// digest, then "." and the library's extension when it has one.
std::string staged_file_name(std::string_view bytes, const std::filesystem::path& library);

}  // namespace holvex::plugin
