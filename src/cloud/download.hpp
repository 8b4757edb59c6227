#pragma once
// One object of a bucket into a local file, streamed through a 1 MiB buffer into a
// temporary file beside the destination that replaces it only once complete.
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "cloud/s3_client.hpp"

namespace holvex::cloud {

Result<std::uint64_t> download_object_to_file(const S3Client& client, const std::string& bucket,
                                              const std::string& key, const std::string& local_dest);

}  // namespace holvex::cloud
