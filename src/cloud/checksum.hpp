#pragma once
// The upload's running SHA-256 rebuilt over the bytes a resumed run carries over, with the
// MD5 of each carried part (compared with the ETags the storage lists for them).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"

namespace holvex::cloud {

// Reads exactly `count` bytes from the file's current position (`fd`) into `digest`, in
// blocks of `part_size`; the lower-case hex MD5 of each block goes to `part_md5`. A short
// file is the error "early eof"; a read error is the system's text. Errors are of the IO
// kind; their detail is what callers show.
Result<void> rehash_uploaded_prefix(int fd, base::MultiHasher& digest, std::int64_t count, std::int64_t part_size,
                                    std::vector<std::string>& part_md5);

// Base64 of the MD5 of `bytes`, as Content-MD5 carries it; and the hex form.
std::string md5_base64(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// True when an ETag (quotes and case aside) is the hex MD5 given.
bool etag_matches_md5(std::string_view e_tag, std::string_view md5_hex);

// The ETag S3 gives an object completed from these parts (their hex MD5s, in order): the MD5
// of the parts' binary MD5s, then "-" and the count. No part: the MD5 of no bytes.
std::string multipart_etag(const std::vector<std::string>& part_md5_hex);

}  // namespace holvex::cloud
