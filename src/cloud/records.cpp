/*
 * Reads and writes the JSON forms of the cloud records and works out how an upload is cut into
 * parts. Both readers go through parse_strict, which refuses bad JSON and repeated known keys
 * before they check types and required fields; the writers follow the field tables of the records.
 * A provider's secret key is blanked on its way to the page, and credentials_keeping_secret puts
 * the stored one back when the text returns with it empty. Nothing here touches the database or
 * keeps changing state between calls.
 */
#include "cloud/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/util.hpp"

namespace holvex::cloud {

namespace {

// The JSON type of a value, never the value itself.
std::string type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    // Signed and unsigned are two storage forms of one JSON type, so the message does not tell
    // them apart.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A number where text belongs reads "invalid type: integer, expected a string".
AppError invalid(const json& v, std::string_view expected) {
  return AppError::Cloud("invalid type: {}, expected {}", type_name(v), expected);
}

// Parses one JSON text; refuses trailing content and a known field given twice in a record
// object (a top-level object, or an object of a top-level array).
Result<json> parse_strict(std::string_view text, const std::set<std::string, std::less<>>& known) {
  auto parsed = base::parse_json_text(text, AppError::Kind::Cloud);
  // The reader's fault names a place, never the input: a secret stays out of the message.
  if (!parsed) return fail(AppError::Cloud("invalid JSON: {}", parsed.error().detail()));
  const auto duplicate_in = [&](const json& record) -> std::optional<std::string> {
    // Repeats are filed under the address of the object's own map, so the lookup needs the parsed
    // value in place; a copy would have another address and find nothing.
    const auto it = parsed->repeated.find(record.get_ptr<const json::object_t*>());
    if (it == parsed->repeated.end()) return std::nullopt;
    // A repeated key outside `known` passes: with the credentials' keys, two "region" entries are
    // refused but two "note" entries are not.
    for (const auto& k : it->second)
      if (known.contains(k)) return k;
    return std::nullopt;
  };
  std::optional<std::string> duplicate;
  if (parsed->value.is_object()) duplicate = duplicate_in(parsed->value);
  else if (parsed->value.is_array())
    for (const auto& el : parsed->value)
      if (!duplicate && el.is_object()) duplicate = duplicate_in(el);
  if (duplicate) return fail(AppError::Cloud("duplicate field `{}`", *duplicate));
  return std::move(parsed->value);
}

// A null counts as a wrong type here, not as a missing field.
Result<std::string> req_string(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return fail(AppError::Cloud("missing field `{}`", key));
  if (!it->is_string()) return fail(invalid(*it, "a string"));
  return it->get<std::string>();
}

// Absent and null both become an empty optional, while an empty string stays a present value.
Result<std::optional<std::string>> opt_string(const json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(invalid(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

// Only builds the record and stores nothing. Fields not set here keep their defaults, so the
// status is "pending" and `parts_total` stays 0 until someone sets it.
CloudUpload new_cloud_upload(std::string_view provider_id, std::string_view local_path, std::string_view s3_key,
                             std::string_view bucket, std::int64_t file_size) {
  CloudUpload u;
  u.id = base::uuid_v4();
  u.provider_id = std::string(provider_id);
  u.local_path = std::string(local_path);
  u.s3_key = std::string(s3_key);
  u.bucket = std::string(bucket);
  u.file_size = file_size;
  u.created_at = base::now_utc_rfc3339();
  return u;
}

Result<CloudCredentials> parse_cloud_credentials(std::string_view text) {
  static const std::set<std::string, std::less<>> known = {"access_key", "secret_key", "region", "endpoint_url",
                                                           "force_path_style"};
  HOLVEX_TRY(auto v, parse_strict(text, known));
  if (!v.is_object()) return fail(invalid(v, "struct CloudCredentials"));
  CloudCredentials c;
  // Type errors first in key order of the record; then the required fields in declared order.
  const auto type_of = [&](const char* key, auto check, const char* expected) -> Result<void> {
    // An absent key passes this check; the required ones are looked for only after all types have
    // been seen.
    const auto it = v.find(key);
    if (it != v.end() && !check(*it)) return fail(invalid(*it, expected));
    return {};
  };
  // For `{"access_key":"a","region":5}` the error is the integer in `region`, not the missing
  // `secret_key`, because all five type checks come first.
  HOLVEX_TRY_VOID(type_of("access_key", [](const json& j) { return j.is_string(); }, "a string"));
  HOLVEX_TRY_VOID(type_of("secret_key", [](const json& j) { return j.is_string(); }, "a string"));
  HOLVEX_TRY_VOID(type_of("region", [](const json& j) { return j.is_string() || j.is_null(); }, "a string"));
  HOLVEX_TRY_VOID(type_of("endpoint_url", [](const json& j) { return j.is_string() || j.is_null(); }, "a string"));
  // Null is refused, unlike for the two optional texts above, since this field is required.
  HOLVEX_TRY_VOID(type_of("force_path_style", [](const json& j) { return j.is_boolean(); }, "a boolean"));
  HOLVEX_TRY(c.access_key, req_string(v, "access_key"));
  HOLVEX_TRY(c.secret_key, req_string(v, "secret_key"));
  const auto fps = v.find("force_path_style");
  if (fps == v.end()) return fail(AppError::Cloud("missing field `force_path_style`"));
  // The type check above has already refused anything but a boolean, so this read cannot throw.
  c.force_path_style = fps->get<bool>();
  HOLVEX_TRY(c.region, opt_string(v, "region"));
  HOLVEX_TRY(c.endpoint_url, opt_string(v, "endpoint_url"));
  return c;
}

// One bad element fails the whole text, so a caller never gets a partial list. The parts keep the
// order of the array, and an empty array gives an empty list.
Result<std::vector<CompletedPart>> deserialize_completed_parts(std::string_view text) {
  static const std::set<std::string, std::less<>> known = {"part_number", "e_tag"};
  HOLVEX_TRY(auto v, parse_strict(text, known));
  if (!v.is_array()) return fail(invalid(v, "a sequence"));
  std::vector<CompletedPart> out;
  out.reserve(v.size());
  for (const auto& el : v) {
    if (!el.is_object()) return fail(invalid(el, "struct CompletedPart"));
    const auto pn = el.find("part_number");
    if (pn == el.end()) return fail(AppError::Cloud("missing field `part_number`"));
    // A number written with a fraction is refused even when it is whole, such as 1.0.
    if (!pn->is_number_integer()) return fail(invalid(*pn, "i32"));
    // Unsigned values are compared as unsigned: 18446744073709551615 read as a signed 64-bit
    // number would turn into -1 and pass. 2147483647 is accepted, 2147483648 is not.
    const bool in_range = pn->is_number_unsigned()
                              ? pn->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int32_t>::max())
                              : (pn->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                 pn->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!in_range) return fail(AppError::Cloud("invalid value: integer out of range, expected i32"));
    CompletedPart p;
    p.part_number = static_cast<std::int32_t>(pn->get<std::int64_t>());
    HOLVEX_TRY(p.e_tag, req_string(el, "e_tag"));
    out.push_back(std::move(p));
  }
  return out;
}

std::string serialize_cloud_credentials(const CloudCredentials& c) { return to_json_text(base::write_fields(c)); }
// Writes a plain array of part objects, the form deserialize_completed_parts reads back.
std::string serialize_completed_parts(const std::vector<CompletedPart>& parts) {
  return to_json_text(base::write_field_value(parts));
}
ojson completed_part_to_json(const CompletedPart& p) { return base::write_fields(p); }
// Works on a copy, so the caller's record keeps its secret key. A `secret_set` already in the
// record is ignored and worked out anew.
CloudProvider provider_for_page(const CloudProvider& p) {
  CloudProvider out = p;
  out.secret_set = false;
  auto c = parse_cloud_credentials(p.credentials_json);
  if (!c) {
    // A text that cannot be parsed may still contain the secret with no field to blank, so all of
    // it is dropped.
    out.credentials_json.clear();
    return out;
  }
  // Must come before the clear below, which would make this false every time.
  out.secret_set = !c->secret_key.empty();
  c->secret_key.clear();
  // Written anew from the parsed record, so keys the record does not know are dropped as well.
  out.credentials_json = serialize_cloud_credentials(*c);
  return out;
}

Result<std::string> credentials_keeping_secret(std::string_view given, std::string_view stored) {
  auto c = parse_cloud_credentials(given);
  // Text that cannot be read is handed back unchanged as a success, just like text with its own
  // secret key. Success therefore does not mean the text parses; whoever reads it next gets that
  // error.
  if (!c || !c->secret_key.empty()) return std::string(given);
  auto old = parse_cloud_credentials(stored);
  // Stored text that cannot be read counts as having no secret key.
  if (!old || old->secret_key.empty())
    return fail(AppError::Cloud("The secret key is empty and the provider has none stored"));
  // Only the secret key comes from the stored text; access key, region, endpoint and path style
  // are those just given, even where they differ.
  c->secret_key = std::move(old->secret_key);
  return serialize_cloud_credentials(*c);
}

// Masks the provider first, so a caller can pass the stored record without its secret key reaching
// the JSON.
ojson cloud_provider_to_json(const CloudProvider& p) { return base::write_fields(provider_for_page(p)); }
ojson cloud_upload_to_json(const CloudUpload& u) { return base::write_fields(u); }
ojson upload_progress_to_json(const UploadProgress& p) { return base::write_fields(p); }
ojson upload_throttle_to_json(const UploadThrottle& t) { return base::write_fields(t); }
ojson offline_queue_item_to_json(const OfflineQueueItem& i) { return base::write_fields(i); }
ojson offline_queue_stats_to_json(const OfflineQueueStats& s) { return base::write_fields(s); }
ojson bucket_watch_to_json(const BucketWatch& w) { return base::write_fields(w); }

CloudCredentials gcs_endpoint_url(CloudCredentials c) {
  if (!c.endpoint_url) c.endpoint_url = std::string(gcs_interop_endpoint);
  if (!c.region) c.region = "auto";
  return c;
}

// Up to 83,886,080,000 bytes (10,000 parts of 8 MiB) the base size holds. For 100,000,000,000
// bytes the share per part is 10,000,000, which rounds up to 10 MiB (10,485,760) and gives 9,537
// parts.
std::int64_t part_size_for(std::int64_t file_size) {
  constexpr std::int64_t mib = 1024 * 1024;
  if (file_size <= kBasePartSize * kMaxParts) return kBasePartSize;
  // Both divisions round up: rounding down could leave a remainder that needs a part beyond the
  // limit.
  const std::int64_t per_part = (file_size + kMaxParts - 1) / kMaxParts;
  return (per_part + mib - 1) / mib * mib;
}

// An empty or negative size has no parts. A last, shorter part counts as a whole one: 20 MiB at 8
// MiB each is 2.5, so 3.
std::int32_t part_count_for(std::int64_t file_size) {
  if (file_size <= 0) return 0;
  const double n = std::ceil(static_cast<double>(file_size) / static_cast<double>(part_size_for(file_size)));
  // Casting a double outside the range of the integer type is undefined, so the value is capped
  // before the cast.
  if (n >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(n);
}

}  // namespace holvex::cloud
