#pragma once
// Emitting an event with a JSON payload: records keep their declared key order, ad-hoc json
// payloads come out sorted.
#include <string_view>

#include "base/events.hpp"
#include "base/json.hpp"

namespace holvex::base {

inline void emit(EventSink& sink, std::string_view name, const ojson& payload) {
  sink.emit(name, to_json_text(payload));
}
inline void emit(EventSink& sink, std::string_view name, const json& payload) {
  sink.emit(name, to_json_text(payload));
}

}  // namespace holvex::base
