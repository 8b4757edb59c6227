#pragma once
// The MHL commands' shared service: progress records of MHL jobs by job id. Nothing
// records progress yet, so every look-up finds none.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::mhl {

struct MhlProgress {
  std::string job_id;
  std::string current_file;
  std::uint64_t files_completed = 0;
  std::uint64_t total_files = 0;
  std::uint64_t bytes_hashed = 0;
  std::uint64_t total_bytes = 0;
};
inline constexpr auto fields_of(std::type_identity<MhlProgress>) {
  using R = MhlProgress;
  return base::fields<R>(
      "MhlProgress", base::field("job_id", &R::job_id), base::field("current_file", &R::current_file),
      base::field("files_completed", &R::files_completed), base::field("total_files", &R::total_files),
      base::field("bytes_hashed", &R::bytes_hashed), base::field("total_bytes", &R::total_bytes));
}

ojson mhl_progress_to_json(const std::optional<MhlProgress>& p);

class MhlRegistry {
public:
  static constexpr const char* service_name = "MhlRegistry";

  std::optional<MhlProgress> progress(const std::string& job_id) const;

private:
  mutable std::mutex mu_;
  std::map<std::string, MhlProgress> progress_;
};

}  // namespace holvex::mhl
