/*
 * Turns an offload job's JSON payload into an `OffloadRequest` and an `OffloadResult` back into
 * JSON. One record description names the fields for both parse functions, which differ only in
 * whether they start from a parsed value or from text. On the way out, the result is copied key by
 * key, with its destinations and failed files as nested arrays.
 */
#include "offload/request.hpp"

#include <fmt/format.h>

#include "base/json_reader.hpp"

namespace holvex::offload {

namespace {

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

constexpr base::JsonReadOptions kReadOptions{AppError::Kind::JobQueue};

}  // namespace

// Every field may be missing, in either form (found by the reader through the argument type).
static auto json_record(std::type_identity<OffloadRequest>) {
  using R = OffloadRequest;
  // The order here is also the positional array form's order, so moving or inserting a field
  // changes what existing arrays mean; a new one belongs at the end.
  auto r = base::json_record_desc(
      "OffloadRequest", base::json_field_or_default("source_root", &R::source_root),
      base::json_field_or_default("source_files", &R::source_files),
      base::json_field_or_default("dest_dirs", &R::dest_dirs), base::json_field_or_default("layout", &R::layout),
      base::json_field_or_default("layout_context", &R::layout_context),
      base::json_field_or_default("card_id", &R::card_id),
      base::json_field_or_default("card_fingerprint", &R::card_fingerprint),
      base::json_field_or_default("hash_algorithms", &R::hash_algorithms),
      base::json_field_or_default("verify", &R::verify), base::json_field_or_default("operator", &R::operator_name),
      base::json_field_or_default("write_mhl", &R::write_mhl));
  // A plain `OffloadRequest` starts with no hash algorithms, while `verify` already starts as true
  // in the struct; so only the list needs filling here.
  r.initial = [] {
    OffloadRequest req;
    req.hash_algorithms = default_hash_algorithms();
    return req;
  };
  return r;
}

std::vector<std::string> default_hash_algorithms() { return {"xxh128"}; }

Result<OffloadRequest> parse_offload_request(const json& value) {
  return base::read_json_value<OffloadRequest>(value, kReadOptions);
}

Result<OffloadRequest> parse_offload_request_text(std::string_view text) {
  // Malformed text returns here, with the same error kind that the record reader uses below.
  HOLVEX_TRY(auto parsed, base::parse_json_text(text, kReadOptions.kind));
  return base::read_json_value<OffloadRequest>(parsed, kReadOptions);
}

std::string passed_over_text(const DestinationResult& d) {
  return fmt::format("the folder {} was passed over because its ASC MHL history is damaged ({}); the card was "
                     "offloaded into {} instead",
                     d.passed_over.value_or(""), d.passed_over_reason.value_or(""), d.root);
}

json serialize_offload_result(const OffloadResult& r) {
  json out = json::object();
  out["all_ok"] = r.all_ok;
  out["verified"] = r.verified;
  out["folder"] = opt_text(r.folder);
  out["source_root"] = opt_text(r.source_root);
  out["total_bytes"] = r.total_bytes;
  out["file_count"] = r.file_count;
  // Starting from an array keeps an empty list as [] where a default json would be null.
  json dests = json::array();
  for (const auto& d : r.destinations) {
    json o = json::object();
    o["dest_dir"] = d.dest_dir;
    o["root"] = d.root;
    o["ok"] = d.ok;
    o["files_ok"] = d.files_ok;
    o["files_failed"] = d.files_failed;
    o["files_resumed"] = d.files_resumed;
    o["mhl_path"] = opt_text(d.mhl_path);
    o["error"] = opt_text(d.error);
    // Both keys appear together or not at all, unlike the optional fields above, which are written
    // as null.
    if (d.passed_over) {
      o["passed_over"] = *d.passed_over;
      o["passed_over_reason"] = d.passed_over_reason.value_or("");
    }
    dests.push_back(std::move(o));
  }
  out["destinations"] = std::move(dests);
  json failed = json::array();
  for (const auto& f : r.failed_files) {
    json o = json::object();
    o["rel"] = f.rel;
    o["dest_root"] = opt_text(f.dest_root);
    o["error"] = f.error;
    failed.push_back(std::move(o));
  }
  out["failed_files"] = std::move(failed);
  // Counts files, not entries of the list above: one file that failed on two destinations counts 1
  // but has two entries, and `summarise` stops listing further files once 200 entries are reached
  // while still counting them.
  out["failed_file_count"] = r.failed_file_count;
  if (!r.warnings.empty()) out["warnings"] = r.warnings;
  return out;
}

}  // namespace holvex::offload
