#pragma once
// The offload job's payload (`OffloadRequest`) and what a run hands back (`OffloadResult`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "offload/copy.hpp"
#include "offload/layout.hpp"

namespace holvex::offload {

struct OffloadRequest {
  std::optional<std::string> source_root;
  std::vector<std::string> source_files;
  std::vector<std::string> dest_dirs;
  std::optional<std::string> layout;
  std::optional<LayoutContext> layout_context;
  std::optional<std::string> card_id;
  std::optional<std::string> card_fingerprint;
  std::vector<std::string> hash_algorithms;
  bool verify = true;
  std::optional<std::string> operator_name;  // JSON key "operator"
  std::optional<bool> write_mhl;
};

struct DestinationResult {
  std::string dest_dir;
  std::string root;
  std::optional<std::string> mhl_path;
  std::optional<std::string> error;
  std::uint64_t files_ok = 0;
  std::uint64_t files_failed = 0;
  std::uint64_t files_resumed = 0;
  bool ok = false;
  // The card's folder passed over on this destination because its ASC MHL history is
  // damaged, and what is wrong with it; `root` is the folder used instead.
  std::optional<std::string> passed_over;
  std::optional<std::string> passed_over_reason;
};

// The sentence that tells why the folder was passed over (in the result's warnings, the
// ingest session's notes and the eject guard's reason).
std::string passed_over_text(const DestinationResult& d);

struct FailedFile {
  std::string rel;
  std::string error;
  std::optional<std::string> dest_root;
};

struct OffloadResult {
  std::vector<DestinationResult> destinations;
  std::vector<FailedFile> failed_files;
  std::vector<FileCopyResult> file_results;  // never written to JSON
  std::optional<std::string> folder;
  std::optional<std::string> source_root;
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  std::uint64_t failed_file_count = 0;
  bool all_ok = false;
  bool verified = false;
  // What the user must know although every file arrived: a destination whose ASC MHL
  // generation could not be written, copies not read back. Written only when not empty.
  std::vector<std::string> warnings;
};

// "xxh128" alone.
std::vector<std::string> default_hash_algorithms();

// Reads the object form (by key) or the positional array form (fields in declaration
// order, possibly fewer than eleven). A fault is a JobQueue error with the reader's message.
Result<OffloadRequest> parse_offload_request(const json& value);
// The same from payload text; unlike a parsed value, text can carry a repeated key, which
// is refused ("duplicate field `dest_dirs`").
Result<OffloadRequest> parse_offload_request_text(std::string_view text);

// Every object's keys come out in ascending byte order; absent values are null.
json serialize_offload_result(const OffloadResult& result);

}  // namespace holvex::offload
