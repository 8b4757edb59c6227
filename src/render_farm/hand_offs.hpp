#pragma once
// A job a coordinator hands to this station is stored in its own queue with the mark of the
// farm state holding it (`jobs.farm_holder`). The local queue claims such a row only while
// that holder lives in this process: after a restart none does, so start-up recovery settles
// the row and the coordinator's next hand-off is the only run of the job.
#include <string>
#include <vector>

namespace holvex::render_farm {

// One holder of handed jobs, live from its construction to its destruction.
class HandOffHolder {
public:
  HandOffHolder();
  ~HandOffHolder();
  HandOffHolder(const HandOffHolder&) = delete;
  HandOffHolder& operator=(const HandOffHolder&) = delete;
  const std::string& id() const { return id_; }

private:
  std::string id_;
};

// The holders live in this process, as a JSON array of their ids.
std::string live_hand_off_holders_json();

}  // namespace holvex::render_farm
