#pragma once
// Verification of files against a simple MHL list (the 1.1 and 2.0 forms).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

namespace holvex::mhl {

enum class MhlFileStatus { Pass, Fail, Missing, Error };
std::string_view status_text(MhlFileStatus s);  // "pass", "fail", "missing", "error"
inline ojson field_json(MhlFileStatus s) { return std::string(status_text(s)); }
inline constexpr std::string_view ts_type(std::type_identity<MhlFileStatus>) {
  return "\"pass\" | \"fail\" | \"missing\" | \"error\"";
}

struct MhlFileResult {
  std::string file_path;
  MhlFileStatus status = MhlFileStatus::Pass;
  std::optional<std::string> expected_hash;
  std::optional<std::string> actual_hash;
  std::string algorithm;
  std::optional<std::string> error;
};
inline constexpr auto fields_of(std::type_identity<MhlFileResult>) {
  using R = MhlFileResult;
  return base::fields<R>("MhlFileResult", base::field("file_path", &R::file_path), base::field("status", &R::status),
                         base::field("expected_hash", &R::expected_hash), base::field("actual_hash", &R::actual_hash),
                         base::field("algorithm", &R::algorithm), base::field("error", &R::error));
}

struct MhlVerifyResult {
  std::string mhl_path;
  std::uint64_t total_files = 0;
  std::uint64_t verified = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t missing = 0;
  std::vector<std::string> errors;
  std::vector<MhlFileResult> file_results;
  // Files below the base folder the list does not name ("/"-joined, relative).
  std::vector<std::string> unlisted;
};
inline constexpr auto fields_of(std::type_identity<MhlVerifyResult>) {
  using R = MhlVerifyResult;
  return base::fields<R>("MhlVerifyResult", base::field("mhl_path", &R::mhl_path),
                         base::field("total_files", &R::total_files), base::field("verified", &R::verified),
                         base::field("mismatches", &R::mismatches), base::field("missing", &R::missing),
                         base::field("errors", &R::errors), base::field("file_results", &R::file_results),
                         base::field("unlisted", &R::unlisted));
}

ojson mhl_verify_result_to_json(const MhlVerifyResult& r);
// The "mhl_verify" job's result: the same form led by what failed ("mismatches", "missing",
// "passed", "summary"), so a job that found damage says so at a glance.
ojson mhl_verify_job_result(const MhlVerifyResult& r);

// Called after each listed file with (files done, files listed).
using MhlVerifyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Checks every listed file below `base_dir`: it must resolve inside the base folder and be a
// regular file (others are entries in error, never read), its size and every hash the list
// carries must match. Files of the base folder the list does not name are reported. A list
// that cannot be read, is not one of the two forms, or lists hash entries of which none can
// be used is an MHL error. Once `cancel` is set it stops within a read of 1 MiB with the
// Cancelled error "MHL verification cancelled".
Result<MhlVerifyResult> verify_mhl_file(const std::filesystem::path& mhl_path, const std::filesystem::path& base_dir,
                                        const MhlVerifyProgress& progress = {},
                                        const std::atomic<bool>* cancel = nullptr);

// The "mhl_verify" job: payload {"mhl_path", "base_dir"}; the result is
// mhl_verify_job_result. `progress` receives the percentage of listed files done.
Result<ojson> run_mhl_verify_job(const json& payload, const std::function<void(double percent)>& progress,
                                 const std::atomic<bool>* cancel = nullptr);

}  // namespace holvex::mhl
