#pragma once
// The BXF document posted to a broadcast traffic or automation system: a schedule of events,
// one as-run event or one content description, in a fixed envelope.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/time.hpp"

namespace holvex::enterprise {

inline constexpr std::string_view kBxfNamespace = "http://smpte-ra.org/schemas/2021/2023/BXF";

struct BxfProfileSettings {
  std::string endpoint_url;
  std::string bxf_origin_id = "HOLVEX";
  std::string bxf_destination_id;
  std::optional<std::string> content_id_prefix;
  std::optional<std::string> auth_token;  // the bearer credential; never copied into a result
};

struct BxfScheduleEntry {
  std::string event_id;
  std::string start_time;  // free text, passed on unchecked
  double duration_seconds = 0;
  std::string title;
  std::string content_id;
};

struct BxfDispatchRequest {
  std::optional<std::string> connector_id;
  std::optional<std::string> connector_key;
  std::optional<std::string> profile_id;
  std::string message_type;
  std::string asset_id;
  std::string title;
  std::optional<std::string> description;
  std::optional<double> duration_seconds;
  std::optional<std::string> media_location;
  std::optional<std::string> content_type;
  std::vector<BxfScheduleEntry> schedule_entries;
  json metadata;
};

inline auto json_record(std::type_identity<BxfProfileSettings>) {
  using S = BxfProfileSettings;
  auto r = base::json_record_desc("BxfProfileSettings", base::json_field_or_default("endpoint_url", &S::endpoint_url),
                                  base::json_field_or_default("bxf_origin_id", &S::bxf_origin_id),
                                  base::json_field_or_default("bxf_destination_id", &S::bxf_destination_id),
                                  base::json_field_or_default("content_id_prefix", &S::content_id_prefix),
                                  base::json_field_or_default("auth_token", &S::auth_token));
  r.initial = [] { return BxfProfileSettings{}; };
  return r;
}

inline auto json_record(std::type_identity<BxfScheduleEntry>) {
  using E = BxfScheduleEntry;
  return base::json_record_desc("BxfScheduleEntry", base::json_field_or_default("event_id", &E::event_id),
                                base::json_field_or_default("start_time", &E::start_time),
                                base::json_field_or_default("duration_seconds", &E::duration_seconds),
                                base::json_field_or_default("title", &E::title),
                                base::json_field_or_default("content_id", &E::content_id));
}

inline auto json_record(std::type_identity<BxfDispatchRequest>) {
  using R = BxfDispatchRequest;
  return base::json_record_desc(
      "BxfDispatchRequest", base::json_field_or_default("connector_id", &R::connector_id),
      base::json_field_or_default("connector_key", &R::connector_key),
      base::json_field_or_default("profile_id", &R::profile_id),
      base::json_field_or_default("message_type", &R::message_type), base::json_field_or_default("asset_id", &R::asset_id),
      base::json_field_or_default("title", &R::title), base::json_field_or_default("description", &R::description),
      base::json_field_or_default("duration_seconds", &R::duration_seconds),
      base::json_field_or_default("media_location", &R::media_location),
      base::json_field_or_default("content_type", &R::content_type),
      base::json_field_or_default("schedule_entries", &R::schedule_entries),
      base::json_field_or_default("metadata", &R::metadata));
}

// What a document takes from outside: the time and a fresh message id (a test fixes both).
struct BxfStamps {
  std::function<base::Clock::time_point()> now;
  std::function<std::string()> message_id;
  static BxfStamps system();
};

// Seconds as "HH:MM:SS:FF" at 25 frames per second, halves rounded away from zero; hours
// are not wrapped, a negative duration keeps its sign in every field ("00:00:-1:-5").
std::string bxf_duration_timecode(double seconds);

// The declaration, the root with `xmlns` and `dateTime`, the header and the body unchanged.
std::string wrap_bxf_envelope(const BxfProfileSettings& settings, std::string_view body, const BxfStamps& stamps);

// The whole document; `message_type` "schedule", "as_run"/"asavrun" or any other (content).
std::string build_bxf_message(const BxfDispatchRequest& request, const BxfProfileSettings& settings,
                              const BxfStamps& stamps = BxfStamps::system());

// The trimmed text of the first non-blank "<MessageId>", "<ContentId>" or "<HouseNumber>"
// element in a receiver's answer.
std::optional<std::string> find_bxf_external_id(std::string_view body);

}  // namespace holvex::enterprise
