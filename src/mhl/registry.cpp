/*
 * Looks up a job's progress by id, copying the record while the mutex is held, and renders it as
 * JSON.
 */
#include "mhl/registry.hpp"

namespace holvex::mhl {

ojson mhl_progress_to_json(const std::optional<MhlProgress>& p) { return base::write_field_value(p); }

std::optional<MhlProgress> MhlRegistry::progress(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = progress_.find(job_id);
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

}  // namespace holvex::mhl
