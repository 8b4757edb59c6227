#pragma once
// One offload: checks, plan, folder choice and markers, the verified copy of every file to
// every destination, the per-destination summary and the ASC MHL generations.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "mhl/ascmhl_generation.hpp"
#include "offload/copy.hpp"
#include "offload/request.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::offload {

struct OffloadProgress;
// Called on the thread that runs the offload; must not fail.
using ProgressCallback = std::function<void(const OffloadProgress&)>;

struct OffloadProgress : CopyProgressSink {
  static constexpr std::chrono::milliseconds kInterval{250};

  std::optional<std::string> current_file;
  std::uint64_t bytes_copied = 0;
  std::uint64_t bytes_verified = 0;
  std::uint64_t copy_total = 0;
  std::uint64_t verify_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  // Set for the last report only, after the ASC MHL step: the result's warnings.
  std::vector<std::string> warnings;
  std::chrono::steady_clock::time_point last_emit{};
  ProgressCallback callback;

  void emit();
  // Emits when at least kInterval passed since the last emission.
  void emit_if_due();
  void add_copied(std::uint64_t n) override;
  void add_verified(std::uint64_t n) override;
};

struct RejectedSource {
  std::string source;
  std::string reason;
};

struct SourcePlan {
  std::vector<model::CardFile> files;
  std::vector<RejectedSource> rejected;
};

// Explicit source files: each must be a regular file (links refused); names that collide
// below a destination (ignoring case) are refused rather than overwritten.
SourcePlan plan_source_files(const std::vector<std::string>& sources,
                             const std::optional<std::filesystem::path>& base = std::nullopt);

// "content-" + SHA-256 over names, sizes and modification times, for cards without a
// fingerprint.
std::string content_fingerprint(const std::vector<model::CardFile>& files);

Result<base::HashAlgorithm> parse_hash_algorithm(std::string_view name);

std::vector<mhl::AscMhlFile> build_ascmhl_files(const std::vector<FileCopyResult>& results,
                                                const std::vector<model::CardFile>& files);

using base::resolve_nearest_existing;

// Whether two destination folders are one folder or one lies inside the other, compared
// component by component through their nearest existing ancestors.
bool destinations_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The card fingerprint a run of the request uses when the request names it (the card's
// fingerprint, else its id); none when the run would make one from the card's files.
std::optional<std::string> request_fingerprint(const OffloadRequest& request);

// Whether two offloads whose destinations overlap may still run at the same time: each
// copies a known card into a layout folder, the cards differ, both folders lie at one depth,
// and every pair of their destinations that overlaps is one folder. Their folder choice then
// keeps them apart (claim_free_destination_folder). Runs of one card, runs into a
// destination itself, and folders that could lie inside one another wait for each other.
bool offloads_write_apart(const OffloadRequest& a, const OffloadRequest& b);

// Asked once the files are planned and before anything is written to a destination, with
// the bytes each destination is to receive (the planned files' sizes); its error ends the
// run with that error.
using SpaceCheck = std::function<Result<void>(std::uint64_t bytes_per_destination)>;

// Runs one offload. The error ends the run (refused request, failed set-up step, or
// cancellation). When the run had planned its files before it ended, `partial` (if
// given) receives what was done up to then, so the caller can record a session that
// says the offload did not finish.
Result<OffloadResult> run_offload(const OffloadRequest& request, std::shared_ptr<db::Database> journal,
                                  const ProgressCallback& progress, std::shared_ptr<std::atomic<bool>> cancel,
                                  std::optional<OffloadResult>* partial = nullptr, const SpaceCheck& check_space = {});

}  // namespace holvex::offload
