/*
 * Keeps one process-wide list of holder ids behind a mutex: each HandOffHolder adds a fresh UUID
 * when built and removes it when destroyed, and live_hand_off_holders_json turns the list into
 * JSON text under the same lock.
 */
#include "render_farm/hand_offs.hpp"

#include <algorithm>
#include <mutex>

#include "base/json.hpp"
#include "base/util.hpp"

namespace holvex::render_farm {

namespace {

struct Live {
  std::mutex mu;
  std::vector<std::string> ids;
};

Live& live() {
  static Live l;
  return l;
}

}  // namespace

HandOffHolder::HandOffHolder() : id_(base::uuid_v4()) {
  std::lock_guard lock(live().mu);
  live().ids.push_back(id_);
}

HandOffHolder::~HandOffHolder() {
  std::lock_guard lock(live().mu);
  std::erase(live().ids, id_);
}

std::string live_hand_off_holders_json() {
  std::lock_guard lock(live().mu);
  json out = json::array();
  for (const auto& id : live().ids) out.push_back(id);
  return to_json_text(out);
}

}  // namespace holvex::render_farm
