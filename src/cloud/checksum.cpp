/*
 * Turns bytes into the MD5 forms an S3 upload compares, and rebuilds a resumed upload's digests
 * from its file. One helper does the hashing behind the hex, Base64, multipart and per-part
 * results. The rehash goes through the file part by part, feeding one running digest and leaving
 * one hex MD5 per part in file order, the order in which the multipart ETag takes them.
 */
#include "cloud/checksum.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto/base64.hpp"

namespace holvex::cloud {

namespace {

std::string md5_of(std::string_view bytes) {
  base::MultiHasher h{base::HashAlgorithm::Md5};
  h.update(bytes);
  return std::move(h).finish().front().hex;
}

}  // namespace

std::string md5_hex(std::string_view bytes) { return md5_of(bytes); }

std::string md5_base64(std::string_view bytes) {
  const std::string hex = md5_of(bytes);
  std::vector<std::uint8_t> raw;
  raw.reserve(16);
  // Two hex digits make one byte, so "5d41" gives 0x5d and 0x41; the full 32 digits give 16 bytes.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return crypto::base64_encode(raw);
}

bool etag_matches_md5(std::string_view e_tag, std::string_view md5) {
  if (e_tag.size() >= 2 && e_tag.front() == '"' && e_tag.back() == '"') e_tag = e_tag.substr(1, e_tag.size() - 2);
  // A multipart ETag has "-" and a count after its 32 digits, so it never equals a plain MD5.
  if (e_tag.size() != md5.size()) return false;
  for (std::size_t i = 0; i < md5.size(); ++i) {
    char a = e_tag[i];
    // Only the ETag is folded to lower case; md5 must already be lower-case hex.
    if (a >= 'A' && a <= 'F') a = static_cast<char>(a - 'A' + 'a');
    if (a != md5[i]) return false;
  }
  return true;
}

std::string multipart_etag(const std::vector<std::string>& part_md5_hex) {
  if (part_md5_hex.empty()) return md5_of({});
  std::string raw;
  raw.reserve(part_md5_hex.size() * 16);
  for (const auto& hex : part_md5_hex)
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return md5_of(raw) + "-" + std::to_string(part_md5_hex.size());
}

Result<void> rehash_uploaded_prefix(int fd, base::MultiHasher& digest, std::int64_t count, std::int64_t part_size,
                                    std::vector<std::string>& part_md5) {
  std::string buffer(static_cast<std::size_t>(part_size), '\0');
  std::int64_t remaining = count;
  while (remaining > 0) {
    // With 12 bytes left and parts of 5, the blocks are 5, 5 and 2. part_size must be above zero,
    // or remaining never shrinks.
    const std::size_t want = static_cast<std::size_t>(std::min(remaining, part_size));
    std::size_t have = 0;
    while (have < want) {
      // A read may return less than asked; hashing before the block is full would shift the part
      // boundaries.
      const ssize_t n = ::read(fd, buffer.data() + have, want - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::Io("{}", std::strerror(errno)));
      }
      if (n == 0) return fail(AppError::Io("early eof"));
      have += static_cast<std::size_t>(n);
    }
    const std::string_view block(buffer.data(), want);
    digest.update(block);
    part_md5.push_back(md5_of(block));
    remaining -= static_cast<std::int64_t>(want);
  }
  return {};
}

}  // namespace holvex::cloud
