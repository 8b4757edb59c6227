/*
 * Stands in for the discovery responder in tests. FakeBackend writes each registration, text
 * update and browse queue into a shared FakeResponder, so what it recorded stays readable after
 * one backend is dropped and another is made. A test sets a failure text to have the matching call
 * return that error, or takes the queue to push events such as those resolved_peer builds. One
 * mutex guards the record against the loop and the test using it at once.
 */
#pragma once
// A responder of the test's own: records what the loop registers and lets the test play
// browse events to it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "render_farm/discovery.hpp"

namespace holvex::render_farm::test {

struct FakeResponder {
  std::mutex mu;
  std::optional<std::string> fail_start, fail_register, fail_browse, fail_update;
  // Takes the lock because update_txt reads the field under it, so a test can switch the failure
  // on, or off with nullopt, while a loop runs.
  void set_fail_update(std::optional<std::string> why) {
    std::lock_guard lock(mu);
    fail_update = std::move(why);
  }
  std::string daemon_host;
  std::vector<ServiceRecord> registered;
  std::vector<TxtList> txt_updates;
  std::shared_ptr<BrowseQueue> queue;
  int starts = 0;
  int shutdowns = 0;

  std::shared_ptr<BrowseQueue> current_queue() {
    std::lock_guard lock(mu);
    return queue;
  }
  // What peers would see now: the newest update, else the text of the last registration, else an
  // empty list.
  TxtList last_txt() {
    std::lock_guard lock(mu);
    if (!txt_updates.empty()) return txt_updates.back();
    return registered.empty() ? TxtList{} : registered.back().txt;
  }
};

class FakeBackend : public DiscoveryBackend {
public:
  explicit FakeBackend(std::shared_ptr<FakeResponder> r) : r_(std::move(r)) {}
  BackendResult start() override {
    std::lock_guard lock(r_->mu);
    // Counted before the failure check, so a start that fails counts too.
    ++r_->starts;
    if (r_->fail_start) return std::unexpected(*r_->fail_start);
    return {};
  }
  std::string daemon_host_name() override {
    std::lock_guard lock(r_->mu);
    return r_->daemon_host;
  }
  BackendResult register_service(const ServiceRecord& record) override {
    std::lock_guard lock(r_->mu);
    if (r_->fail_register) return std::unexpected(*r_->fail_register);
    r_->registered.push_back(record);
    return {};
  }
  BackendResult update_txt(const TxtList& txt) override {
    std::lock_guard lock(r_->mu);
    if (r_->fail_update) return std::unexpected(*r_->fail_update);
    r_->txt_updates.push_back(txt);
    return {};
  }
  BackendResult browse(std::shared_ptr<BrowseQueue> queue) override {
    std::lock_guard lock(r_->mu);
    if (r_->fail_browse) return std::unexpected(*r_->fail_browse);
    r_->queue = std::move(queue);
    return {};
  }
  BackendResult shutdown() override {
    std::lock_guard lock(r_->mu);
    ++r_->shutdowns;
    // From here current_queue returns null until another browse hands one over.
    r_->queue.reset();
    return {};
  }

private:
  std::shared_ptr<FakeResponder> r_;
};

inline std::string txt_value(const TxtList& txt, const std::string& key) {
  for (const auto& [k, v] : txt)
    if (k == key) return v;
  // Tells an absent key from one present but empty, as active_ingests is by default in
  // resolved_peer.
  return "<missing>";
}

// A resolved peer as a responder reports it.
inline BrowseEvent resolved_peer(const std::string& fullname, const std::string& id, const std::string& role,
                                 const std::string& ingests = "", const std::string& cluster = "holvex-farm") {
  BrowseEvent e;
  e.kind = BrowseEvent::Kind::Resolved;
  e.fullname = fullname;
  e.host_name = "peer-b.local.";
  e.addresses = {"10.0.0.2"};
  e.port = 9847;
  e.txt = {{"instance_id", id}, {"cluster_name", cluster}, {"port", "9847"}, {"role", role},
           {"active_ingests", ingests}};
  return e;
}

}  // namespace holvex::render_farm::test
