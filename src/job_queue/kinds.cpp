/*
 * Two mutex-guarded maps serve the queue: one from job type to body, one from running job id to
 * cancel flag. A Registration shares its flag with the map entry, so signal can raise it from
 * another thread until release takes the entry out.
 */
#include "job_queue/kinds.hpp"

namespace holvex::job_queue {

void JobKindRegistry::add(std::string job_type, JobKind kind) {
  std::unique_lock lock(mu_);
  kinds_.insert_or_assign(std::move(job_type), std::move(kind));
}

// Answers a copy, so the body can run with no lock held and a later add cannot change it midway.
std::optional<JobKind> JobKindRegistry::find(std::string_view job_type) const {
  std::shared_lock lock(mu_);
  auto it = kinds_.find(job_type);
  if (it == kinds_.end()) return std::nullopt;
  return it->second;
}

CancelRegistry::Registration& CancelRegistry::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    release();
    // Emptying the source's owner keeps its destructor from removing the entry that now belongs
    // here.
    owner_ = std::exchange(o.owner_, nullptr);
    id_ = std::move(o.id_);
    flag_ = std::move(o.flag_);
  }
  return *this;
}

// A second call does nothing, and flag_ is kept so flag() stays readable afterwards.
void CancelRegistry::Registration::release() {
  if (owner_) owner_->remove(id_, flag_);
  owner_ = nullptr;
}

CancelRegistry::Registration CancelRegistry::add(const std::string& job_id, bool stoppable) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(job_id, Entry{flag, stoppable});
  // Holds a bare pointer to this registry, which must therefore outlive the registration.
  return Registration(this, job_id, flag);
}

CancelRegistry::Signal CancelRegistry::signal(std::string_view job_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(job_id);
  if (it == entries_.end()) return Signal::NotRunning;
  if (!it->second.stoppable) return Signal::CannotStop;
  it->second.flag->store(true);
  return Signal::Raised;
}

bool CancelRegistry::contains(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  return entries_.contains(job_id);
}

void CancelRegistry::remove(const std::string& id, const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  // A later registration under the same id keeps its own flag.
  if (it != entries_.end() && it->second.flag == flag) entries_.erase(it);
}

}  // namespace holvex::job_queue
