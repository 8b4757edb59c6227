/*
 * Renders a request as BXF XML text and finds an id in a reply. The message type picks one of
 * three bodies, which the envelope then wraps with its header. Small helpers append line by line
 * to one string, and most text is escaped before it reaches them. Time and message id come through
 * the stamps passed in, so fixed stamps give repeatable output.
 */
#include "enterprise/builtins/transfer/bxf_message.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/util.hpp"
#include "enterprise/builtins/common.hpp"

namespace holvex::enterprise {

namespace {

// The value is written as given, so request text must be escaped by the caller. The indent comes
// from padding an empty string to that width.
void value_line(std::string& out, int indent, std::string_view tag, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{:{}}<{}>{}</{}>\n", "", indent, tag, value, tag);
}

// Also writes closing tags, when the name is passed with a leading slash. Nothing checks that tags
// pair up; the caller's order does that.
void tag_line(std::string& out, int indent, std::string_view tag) {
  fmt::format_to(std::back_inserter(out), "{:{}}<{}>\n", "", indent, tag);
}

// Unlike value_line this escapes the id itself, so pass it raw or it is escaped twice.
void house_number_line(std::string& out, int indent, std::string_view id) {
  fmt::format_to(std::back_inserter(out), "{:{}}<ContentId><HouseNumber>{}</HouseNumber></ContentId>\n", "", indent,
                 base::xml_escape(id));
}

// With no entries the result is just the opening and closing Schedule tags.
std::string schedule_body(const BxfDispatchRequest& r) {
  std::string out;
  tag_line(out, 4, "Schedule");
  for (const auto& e : r.schedule_entries) {
    tag_line(out, 4, "ScheduleEvent");
    value_line(out, 6, "EventId", base::xml_escape(e.event_id));
    value_line(out, 6, "StartDateTime", base::xml_escape(e.start_time));
    value_line(out, 6, "Duration", bxf_duration_timecode(e.duration_seconds));
    tag_line(out, 6, "Content");
    house_number_line(out, 8, e.content_id);
    value_line(out, 8, "Name", base::xml_escape(e.title));
    tag_line(out, 6, "/Content");
    tag_line(out, 4, "/ScheduleEvent");
  }
  tag_line(out, 4, "/Schedule");
  return out;
}

// The start time is the moment of building, read separately from the envelope's own time, so the
// two can differ slightly. A missing duration is written as zero.
std::string as_run_body(const BxfDispatchRequest& r, const BxfStamps& stamps) {
  std::string out;
  tag_line(out, 4, "AsRun");
  tag_line(out, 6, "AsRunEvent");
  value_line(out, 8, "EventId", base::xml_escape(r.asset_id));
  value_line(out, 8, "StartDateTime", base::format_utc_z(stamps.now()));
  value_line(out, 8, "Duration", bxf_duration_timecode(r.duration_seconds.value_or(0)));
  tag_line(out, 8, "Content");
  house_number_line(out, 10, r.asset_id);
  value_line(out, 10, "Name", base::xml_escape(r.title));
  tag_line(out, 8, "/Content");
  value_line(out, 8, "Status", "PLAYED");
  tag_line(out, 6, "/AsRunEvent");
  tag_line(out, 4, "/AsRun");
  return out;
}

std::string content_body(const BxfDispatchRequest& r, const BxfProfileSettings& s) {
  // Prefix "HV" and asset "A1" give "HV:A1"; without a prefix the id stays "A1". The other two
  // bodies do not apply the prefix.
  const std::string id = s.content_id_prefix ? *s.content_id_prefix + ":" + r.asset_id : r.asset_id;
  std::string out;
  tag_line(out, 4, "Content");
  tag_line(out, 6, "ContentId");
  value_line(out, 8, "HouseNumber", base::xml_escape(id));
  tag_line(out, 6, "/ContentId");
  value_line(out, 6, "Name", base::xml_escape(r.title));
  // An absent description or media location still gets its element, with empty content.
  value_line(out, 6, "Description", base::xml_escape(r.description.value_or("")));
  value_line(out, 6, "ContentType", base::xml_escape(r.content_type.value_or("Primary")));
  tag_line(out, 6, "Media");
  value_line(out, 8, "MediaLocation", base::xml_escape(r.media_location.value_or("")));
  value_line(out, 8, "Duration", bxf_duration_timecode(r.duration_seconds.value_or(0)));
  tag_line(out, 6, "/Media");
  tag_line(out, 4, "/Content");
  return out;
}

}  // namespace

BxfStamps BxfStamps::system() {
  return {[] { return base::Clock::now(); }, [] { return base::uuid_v4(); }};
}

// Counts at 25 frames a second: 1500 frames to the minute, 90000 to the hour. 3661.5 seconds are
// 91537.5 frames, rounded to 91538, which reads 01:01:01:13. Hours do not wrap at 24, so 90000
// seconds give 25:00:00:00.
std::string bxf_duration_timecode(double seconds) {
  const double frames = std::round(seconds * 25.0);
  std::int64_t n = 0;
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
  // settled first. The upper literal rounds to 2^63 as a double, the first value that no longer
  // fits, hence the "or equal".
  if (std::isnan(frames)) n = 0;
  else if (frames >= 9223372036854775807.0) n = std::numeric_limits<std::int64_t>::max();
  else if (frames <= -9223372036854775808.0) n = std::numeric_limits<std::int64_t>::min();
  else n = static_cast<std::int64_t>(frames);
  return fmt::format("{:02}:{:02}:{:02}:{:02}", n / 90000, (n / 1500) % 60, (n / 25) % 60, n % 25);
}

// The body goes in unescaped, so it must already be XML and end with a newline. The finished
// message has no newline after its last tag.
std::string wrap_bxf_envelope(const BxfProfileSettings& settings, std::string_view body, const BxfStamps& stamps) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  fmt::format_to(std::back_inserter(out), "<BxfMessage xmlns=\"{}\" dateTime=\"{}\">\n", kBxfNamespace,
                 base::format_utc_z(stamps.now()));
  tag_line(out, 2, "BxfHeader");
  value_line(out, 4, "OriginId", base::xml_escape(settings.bxf_origin_id));
  value_line(out, 4, "DestinationId", base::xml_escape(settings.bxf_destination_id));
  value_line(out, 4, "MessageId", stamps.message_id());
  tag_line(out, 2, "/BxfHeader");
  tag_line(out, 2, "BxfData");
  out += body;
  tag_line(out, 2, "/BxfData");
  out += "</BxfMessage>";
  return out;
}

std::string build_bxf_message(const BxfDispatchRequest& request, const BxfProfileSettings& settings,
                              const BxfStamps& stamps) {
  std::string body;
  // The match is exact and case-sensitive, and a type matching none of these names is rendered as
  // content instead of being refused here.
  if (request.message_type == "schedule") body = schedule_body(request);
  else if (request.message_type == "as_run" || request.message_type == "asavrun") body = as_run_body(request, stamps);
  else body = content_body(request, settings);
  return wrap_bxf_envelope(settings, body, stamps);
}

// Tags are tried in order of preference, not of position: a usable MessageId wins over a
// HouseNumber that stands before it. Only the first occurrence of each tag is read; if it is
// unclosed or blank, the next tag is tried. An opening tag with attributes or a namespace prefix
// does not match.
std::optional<std::string> find_bxf_external_id(std::string_view body) {
  for (std::string_view open : {"<MessageId>", "<ContentId>", "<HouseNumber>"}) {
    const auto start = body.find(open);
    if (start == std::string_view::npos) continue;
    const std::string close = "</" + std::string(open.substr(1));
    const auto from = start + open.size();
    const auto end = body.find(close, from);
    if (end == std::string_view::npos) continue;
    const std::string_view inner = body.substr(from, end - from);
    if (std::string id = trim_white_space(inner); !id.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace holvex::enterprise
