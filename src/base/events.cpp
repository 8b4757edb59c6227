/*
 * Passes named JSON payloads on to a list of sinks, or keeps them in a list for later reading.
 * Each class guards its list with its own mutex, and readers of recorded events get copies.
 */
#include "base/events.hpp"

#include <algorithm>

namespace holvex::base {

void EventHub::attach(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(mu_);
  sinks_.push_back(std::move(sink));
}

void EventHub::detach(const std::shared_ptr<EventSink>& sink) {
  std::lock_guard lock(mu_);
  std::erase(sinks_, sink);
}

void EventHub::emit(std::string_view name, const std::string& payload_json) {
  // The sinks run on a copy with mu_ released, so one may call attach or detach without deadlock.
  // The copied pointers keep a sink alive if it is detached meanwhile.
  std::vector<std::shared_ptr<EventSink>> sinks;
  {
    std::lock_guard lock(mu_);
    sinks = sinks_;
  }
  for (auto& s : sinks) s->emit(name, payload_json);
}

void RecordingSink::emit(std::string_view name, const std::string& payload_json) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(name), payload_json});
}

std::vector<RecordingSink::Event> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingSink::Event> RecordingSink::named(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

}  // namespace holvex::base
