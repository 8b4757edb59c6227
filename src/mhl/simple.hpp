#pragma once
// Simple MHL hash lists: the 1.1 "hashlist" form and the 2.0 "mhl" form, written into a
// folder with "_mhl_chain.json" beside them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/version.hpp"

namespace holvex::mhl {

// The exact canonical texts "md5", "sha256", "xxh128" (as lists and requests write them).
std::optional<base::HashAlgorithm> hash_algorithm_from_text(std::string_view name);

enum class MhlVersion { V1, V2 };

struct MhlGenerateRequest {
  std::string session_id;
  std::string base_dir;
  std::vector<std::string> file_paths;
  std::vector<base::HashAlgorithm> algorithms;
  MhlVersion version = MhlVersion::V2;
  std::string dest_dir;
};

// From the bridge's normalised object form (fields already checked).
MhlGenerateRequest mhl_generate_request_from_json(const json& v);

struct MhlListEntry {
  std::string file;
  std::vector<base::FileHash> digests;
  std::uint64_t size = 0;
};

struct MhlList {
  std::vector<MhlListEntry> entries;
  std::string creation_date;
  std::string creator_name;
  MhlVersion version = MhlVersion::V2;
};

// "Holvex v0.2.1".
inline const std::string kMhlCreatorName = std::string("Holvex v") + base::kVersion;

std::string render_mhl_xml(const MhlList& list);
// Names the list "holvex_YYYYmmdd_HHMMSS.mhl" (UTC), or with "_2", "_3" ... when that name
// is taken, and creates it without replacing anything. Returns the full path.
Result<std::string> write_mhl_list(const MhlList& list, const std::filesystem::path& folder);
// The whole generation; returns the written list's full path.
Result<std::string> generate_mhl_list(const MhlGenerateRequest& request);

}  // namespace holvex::mhl
