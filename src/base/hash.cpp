/*
 * Hashes a byte stream with several algorithms in one pass, and whole files on top of that. A
 * MultiHasher holds one library state per requested algorithm; update feeds the same bytes to each
 * state present, and finish turns them into hex digests in a fixed order and drops the states.
 * hash_file checks what it opened, then loops over read, update and progress until the end of the
 * file. A finished or moved-from hasher ignores updates and yields an empty list.
 */
#include "base/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>
#include <xxhash.h>

#include "base/io.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"

namespace holvex::base {

std::string_view hash_algorithm_name(HashAlgorithm a) {
  switch (a) {
    case HashAlgorithm::Md5: return "md5";
    case HashAlgorithm::Sha256: return "sha256";
    case HashAlgorithm::Xxh128: return "xxh128";
  }
  return "xxh128";
}

namespace {
struct EvpFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct XxhFree {
  // XXH3_createState hands out specially aligned memory, which must go back through XXH3_freeState
  // and not through plain delete or free.
  void operator()(XXH3_state_t* s) const { XXH3_freeState(s); }
};
using EvpPtr = std::unique_ptr<EVP_MD_CTX, EvpFree>;

EvpPtr new_digest(const EVP_MD* md) {
  EvpPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
  return ctx;
}

std::string finish_digest(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  // len is the digest's real size, not the buffer's: 16 bytes of md5 give 32 hex digits, 32 bytes
  // of sha256 give 64.
  return base::hex_encode(std::span<const std::uint8_t>(out, len));
}
}  // namespace

// A null pointer means the algorithm was not asked for, so update and finish test each one before
// use.
struct MultiHasher::State {
  EvpPtr md5;
  EvpPtr sha256;
  std::unique_ptr<XXH3_state_t, XxhFree> xxh;
};

MultiHasher::MultiHasher(std::span<const HashAlgorithm> algorithms) : s_(std::make_unique<State>()) {
  for (auto a : algorithms) {
    switch (a) {
      case HashAlgorithm::Md5:
        if (!s_->md5) s_->md5 = new_digest(EVP_md5());
        break;
      case HashAlgorithm::Sha256:
        if (!s_->sha256) s_->sha256 = new_digest(EVP_sha256());
        break;
      case HashAlgorithm::Xxh128:
        if (!s_->xxh) {
          s_->xxh.reset(XXH3_createState());
          if (!s_->xxh || XXH3_128bits_reset(s_->xxh.get()) == XXH_ERROR) throw std::bad_alloc();
        }
        break;
    }
  }
}

// Defaulted here and not in the header because unique_ptr needs State to be complete to destroy
// it.
MultiHasher::~MultiHasher() = default;
MultiHasher::MultiHasher(MultiHasher&&) noexcept = default;
MultiHasher& MultiHasher::operator=(MultiHasher&&) noexcept = default;

void MultiHasher::update(std::span<const std::uint8_t> bytes) {
  if (!s_ || bytes.empty()) return;
  if (s_->md5) EVP_DigestUpdate(s_->md5.get(), bytes.data(), bytes.size());
  if (s_->sha256) EVP_DigestUpdate(s_->sha256.get(), bytes.data(), bytes.size());
  if (s_->xxh) XXH3_128bits_update(s_->xxh.get(), bytes.data(), bytes.size());
}

std::vector<FileHash> MultiHasher::finish() && {
  std::vector<FileHash> out;
  if (!s_) return out;
  if (s_->md5) out.push_back({HashAlgorithm::Md5, finish_digest(s_->md5.get())});
  if (s_->sha256) out.push_back({HashAlgorithm::Sha256, finish_digest(s_->sha256.get())});
  if (s_->xxh) {
    // Canonical form: big-endian, high 64 bits first.
    XXH128_canonical_t canon;
    XXH128_canonicalFromHash(&canon, XXH3_128bits_digest(s_->xxh.get()));
    out.push_back(
        {HashAlgorithm::Xxh128, base::hex_encode(std::span<const std::uint8_t>(canon.digest, sizeof(canon.digest)))});
  }
  // A second finish then meets a null s_ and returns an empty list instead of finalizing spent
  // contexts.
  s_.reset();
  return out;
}

Result<std::vector<FileHash>> hash_file(const std::filesystem::path& path, std::span<const HashAlgorithm> algorithms,
                                        const HashProgress& progress, const std::atomic<bool>* stop) {
  // Never blocking on the open of a FIFO, and no FIFO, socket or device: its read would block
  // or never end. (A folder fails at its first read.)
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail(AppError::Mhl("Failed to open {}: {}", base::path_to_utf8_lossy(path), os_error_text(errno)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    return fail(AppError::Mhl("Failed to open {}: {}", base::path_to_utf8_lossy(path), os_error_text(errno)));
  // The type comes from the open descriptor, not the path, so it describes the very file that is
  // read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return fail(AppError::Mhl("Failed to open {}: not a regular file", base::path_to_utf8_lossy(path)));
  // O_NONBLOCK was only wanted for the open; with it cleared, a read waits for data instead of
  // answering EAGAIN.
  if (const int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  MultiHasher hasher(algorithms);
  std::vector<std::uint8_t> buf(1024 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    // Tested before each read, also after an interrupted one. An empty file ends without a
    // progress call.
    if (stop && stop->load()) return fail(AppError::Cancelled("cancelled"));
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::Mhl("Read error on {}: {}", base::path_to_utf8_lossy(path), os_error_text(errno)));
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    if (progress) progress(total);
  }
  return std::move(hasher).finish();
}

}  // namespace holvex::base
