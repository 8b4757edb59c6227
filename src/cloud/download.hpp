#pragma once
// One object of a bucket into a local file, streamed through a 1 MiB buffer into a
// temporary file beside the destination that replaces it only once complete.
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "cloud/s3_client.hpp"

namespace holvex::cloud {

// `abandoned`, when given, is asked before the rename: true once nobody waits for the file any
// more (its caller was told the download failed), and then the file that was there stays.
Result<std::uint64_t> download_object_to_file(const S3Client& client, const std::string& bucket,
                                              const std::string& key, const std::string& local_dest,
                                              const std::function<bool()>& abandoned = {});

}  // namespace holvex::cloud
