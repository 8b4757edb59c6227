#include "mhl/registry.hpp"

namespace holvex::mhl {

ojson mhl_progress_to_json(const std::optional<MhlProgress>& p) {
  if (!p) return nullptr;
  ojson o = ojson::object();
  o["job_id"] = p->job_id;
  o["current_file"] = p->current_file;
  o["files_completed"] = p->files_completed;
  o["total_files"] = p->total_files;
  o["bytes_hashed"] = p->bytes_hashed;
  o["total_bytes"] = p->total_bytes;
  return o;
}

std::optional<MhlProgress> MhlRegistry::progress(const std::string& job_id) const {
  std::lock_guard lock(mu_);
  auto it = progress_.find(job_id);
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

}  // namespace holvex::mhl
