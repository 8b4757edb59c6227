#pragma once
// Native events to the front end: named, with a JSON payload, broadcast to every window.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace holvex::base {

class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const std::string& payload_json) = 0;
};

// Fans each event out to every attached sink (the window, the harness, test recorders).
class EventHub : public EventSink {
public:
  void attach(std::shared_ptr<EventSink> sink);
  void detach(const std::shared_ptr<EventSink>& sink);
  void emit(std::string_view name, const std::string& payload_json) override;

private:
  std::mutex mu_;
  std::vector<std::shared_ptr<EventSink>> sinks_;
};

// Keeps every event it sees, for tests.
class RecordingSink : public EventSink {
public:
  struct Event {
    std::string name;
    std::string payload;
  };
  void emit(std::string_view name, const std::string& payload_json) override;
  std::vector<Event> events() const;
  std::vector<Event> named(std::string_view name) const;
  void clear();

private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace holvex::base
