#pragma once
// A native event declared once: its name and the type of its payload. Each layer lists the
// events it emits in its `events.hpp`; the front end's event map is generated from them.
//
//   inline constexpr base::Event<JobProgress> kJobProgress{"job-progress"};
//   base::emit(sink, kJobProgress, progress);
#include <string_view>

#include "base/events.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::base {

template <class P>
struct Event {
  using Payload = P;
  std::string_view name;
};

template <class P>
void emit(EventSink& sink, const Event<P>& event, const P& payload) {
  sink.emit(event.name, to_json_text(write_field_value(payload)));
}

}  // namespace holvex::base
