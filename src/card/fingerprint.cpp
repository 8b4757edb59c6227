/*
 * Derives a stable identity for a card by feeding its properties into one running SHA-256. The
 * volume serial is preferred; without one, a depth-first walk of the card supplies a listing
 * digest instead, and name and capacity follow in both cases. The order of updates, the tags and
 * the sort are all part of the result, so changing one of them gives known cards new ids.
 */
#include "card/fingerprint.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/utf8.hpp"
#include "base/util.hpp"
#include "model/listing.hpp"
#include "platform/volumes.hpp"

namespace holvex::card {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kListingEntryLimit = 500;
constexpr unsigned kListingMaxListedDepth = 3;  // folders at depth 4 are named, never listed

// Good for one digest: hex() finalizes the context, so no update may follow it.
class Sha256 {
public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view s) { EVP_DigestUpdate(ctx_.get(), s.data(), s.size()); }
  // Shifting the bytes out fixes their order whatever the host: 0x0102 is hashed as 02 01 and six
  // zero bytes.
  void update_le64(std::uint64_t v) {
    std::array<unsigned char, 8> b{};
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
    EVP_DigestUpdate(ctx_.get(), b.data(), b.size());
  }
  std::string hex() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &len);
    return base::hex_encode(std::span<const std::uint8_t>(md.data(), len));
  }

private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Keeps the mount point out of the digest, so a card hashes alike wherever it is mounted: with
// root "/mnt/a/", "/mnt/a/DCIM/x" becomes "DCIM/x".
std::string relative_text(const fs::path& path, const fs::path& root) {
  const std::string p = path.string();
  std::string r = root.string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (p.size() > r.size() && p.compare(0, r.size(), r) == 0) {
    std::string rest = p.substr(r.size());
    if (!rest.empty() && rest.front() == '/' && r != "/") rest.erase(0, 1);
    return base::utf8_lossy(rest);
  }
  return base::utf8_lossy(p);
}

}  // namespace

std::optional<std::string> read_volume_serial(std::string_view mount_point, platform::VolumeSystem& volumes) {
  auto v = volumes.find(mount_point);
  if (!v) return std::nullopt;
  return v->serial;
}

std::string listing_digest(std::string_view mount_point) {
  const fs::path root{std::string(mount_point)};
  Sha256 l;
  // Last in, first out: with folders A and B in the root, both names are hashed first, then B's
  // entries, then A's.
  std::vector<std::pair<fs::path, unsigned>> stack;
  stack.emplace_back(root, 0);
  std::size_t taken = 0;
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened adds no entries, though its name is already hashed.
    if (ec) continue;
    std::vector<fs::path> entries;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting by raw name bytes makes the digest
    // repeatable.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const auto& p : entries) {
      if (taken >= kListingEntryLimit) break;
      const std::string name = base::path_to_utf8_lossy(p.filename());
      // Skipped before the count, so hidden and system entries use up none of the limit.
      if (name.starts_with(".") || model::is_skipped_system_entry(name)) continue;
      struct stat st{};
      // lstat describes a link itself, so links are hashed as entries and never walked into.
      if (::lstat(p.c_str(), &st) != 0) continue;  // unreadable entries drop out
      l.update(relative_text(p, root));
      if (S_ISDIR(st.st_mode)) {
        // Depth belongs to the entries of dir, those of the root being 0: a/b/c/d is at 3 and gets
        // listed, while a/b/c/d/e at 4 is only named.
        if (depth <= kListingMaxListedDepth) stack.emplace_back(p, depth + 1);
      } else {
        l.update_le64(static_cast<std::uint64_t>(st.st_size));
        // A time before 1970 is left out; path and size still count.
        if (st.st_mtim.tv_sec >= 0) l.update_le64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
      }
      ++taken;
    }
  }
  return l.hex();
}

std::string compute_card_fingerprint(const model::DriveInfo& drive, platform::VolumeSystem& volumes) {
  Sha256 d;
  if (auto serial = read_volume_serial(drive.mount_point, volumes)) {
    // The tag keeps a serial from hashing like a listing digest with the same text.
    d.update("vol:");
    d.update(*serial);
  } else {
    d.update("list:");
    d.update(listing_digest(drive.mount_point));
  }
  d.update(drive.name);
  d.update_le64(drive.total_bytes);
  return d.hex();
}

std::string sha256_parts(std::string_view a, std::string_view b, std::uint64_t n) {
  Sha256 d;
  d.update(a);
  d.update(b);
  d.update_le64(n);
  return d.hex();
}

std::string card_id_from_fingerprint(std::string_view fingerprint) {
  return "card-" + std::string(fingerprint.substr(0, std::min<std::size_t>(16, fingerprint.size())));
}

}  // namespace holvex::card
