#pragma once
// Verification of files against a simple MHL list (the 1.1 and 2.0 forms).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

namespace holvex::mhl {

enum class MhlFileStatus { Pass, Fail, Missing, Error };

struct MhlFileResult {
  std::string file_path;
  MhlFileStatus status = MhlFileStatus::Pass;
  std::optional<std::string> expected_hash;
  std::optional<std::string> actual_hash;
  std::string algorithm;
  std::optional<std::string> error;
};

struct MhlVerifyResult {
  std::string mhl_path;
  std::uint64_t total_files = 0;
  std::uint64_t verified = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t missing = 0;
  std::vector<std::string> errors;
  std::vector<MhlFileResult> file_results;
};

ojson mhl_verify_result_to_json(const MhlVerifyResult& r);

// Called after each listed file with (files done, files listed).
using MhlVerifyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Re-hashes every listed file below `base_dir` with the first algorithm listed for it.
// A list that cannot be read, is not one of the two forms, or lists hash entries of which
// none can be used is an MHL error.
Result<MhlVerifyResult> verify_mhl_file(const std::filesystem::path& mhl_path, const std::filesystem::path& base_dir,
                                        const MhlVerifyProgress& progress = {});

// The "mhl_verify" job: payload {"mhl_path", "base_dir"}; the result is the verification
// in its JSON form. `progress` receives the percentage of listed files done.
Result<ojson> run_mhl_verify_job(const json& payload, const std::function<void(double percent)>& progress);

}  // namespace holvex::mhl
