/*
 * Looks up embedded files by exact, case-sensitive path and inflates their gzip data in memory.
 */
#include "shell/assets.hpp"

#include <zlib.h>

namespace holvex::shell {

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const auto& a : embedded_assets())
    if (path == a.path) return &a;
  return nullptr;
}

Result<std::string> gunzip(std::span<const unsigned char> data) {
  // Zeroed so that zlib uses its default allocators.
  z_stream zs{};
  // 16 + MAX_WBITS: gzip header and trailer, checked.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail(AppError::Internal("zlib: cannot start inflating"));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  // All input is supplied up front, so when it runs out before the stream's end, inflate can make
  // no progress and returns Z_BUF_ERROR, which ends the loop.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "truncated data" : "corrupt data");
      inflateEnd(&zs);
      return fail(AppError::Internal("Embedded asset could not be decompressed: {}", why));
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace holvex::shell
