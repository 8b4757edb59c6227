#pragma once
// QC records: a profile of check configurations, the verdict of one check and of one run,
// and the stored row of qc_results, with their JSON forms.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::qc {

enum class QcSeverity { Pass, Warn, Fail };

std::string_view to_string(QcSeverity s);
inline ojson field_json(QcSeverity s) { return std::string(to_string(s)); }
inline constexpr std::string_view ts_type(std::type_identity<QcSeverity>) { return "\"pass\" | \"warn\" | \"fail\""; }
// The worse of the two ("fail" outranks "warn", which outranks "pass").
QcSeverity worst(QcSeverity a, QcSeverity b);

struct QcCheckConfig {
  std::string check_id;
  bool enabled = false;
  // Whatever value arrived, kept as it came; objects keep their keys in byte order.
  json params = json::object();

  bool operator==(const QcCheckConfig&) const = default;
};
inline constexpr auto fields_of(std::type_identity<QcCheckConfig>) {
  using R = QcCheckConfig;
  return base::fields<R>("QcCheckConfig", base::field("check_id", &R::check_id), base::field("enabled", &R::enabled),
                         base::field("params", &R::params));
}

struct QcProfile {
  std::string id;
  std::string name;
  std::string description;
  std::vector<QcCheckConfig> checks;

  bool operator==(const QcProfile&) const = default;
};
inline constexpr auto fields_of(std::type_identity<QcProfile>) {
  using R = QcProfile;
  return base::fields<R>("QcProfile", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("description", &R::description), base::field("checks", &R::checks));
}

struct QcCheckResult {
  std::string check_id;
  std::string check_name;
  QcSeverity severity = QcSeverity::Pass;
  std::string message;
  std::optional<std::string> details;

  bool operator==(const QcCheckResult&) const = default;
};
inline constexpr auto fields_of(std::type_identity<QcCheckResult>) {
  using R = QcCheckResult;
  return base::fields<R>("QcCheckResult", base::field("check_id", &R::check_id),
                         base::field("check_name", &R::check_name), base::field("severity", &R::severity),
                         base::field("message", &R::message), base::field("details", &R::details));
}

struct QcResult {
  std::string id;
  std::string clip_id;
  std::string card_id;
  std::string profile_id;
  QcSeverity overall_status = QcSeverity::Pass;
  std::vector<QcCheckResult> results;
  std::string started_at;
  std::string completed_at;
};
inline constexpr auto fields_of(std::type_identity<QcResult>) {
  using R = QcResult;
  return base::fields<R>("QcResult", base::field("id", &R::id), base::field("clip_id", &R::clip_id),
                         base::field("card_id", &R::card_id), base::field("profile_id", &R::profile_id),
                         base::field("overall_status", &R::overall_status), base::field("results", &R::results),
                         base::field("started_at", &R::started_at), base::field("completed_at", &R::completed_at));
}

// One row of qc_results as its readers load it; results_json is never parsed.
struct QcResultRow {
  std::string id;
  std::string clip_id;
  std::string card_id;
  std::string profile_id;
  std::string overall_status;
  std::string results_json;
  std::string started_at;
  std::string completed_at;
};

inline constexpr auto fields_of(std::type_identity<QcResultRow>) {
  using R = QcResultRow;
  return base::fields<R>("QcResultRow",
      base::field("id", &R::id),
      base::field("clip_id", &R::clip_id),
      base::field("card_id", &R::card_id),
      base::field("profile_id", &R::profile_id),
      base::field("overall_status", &R::overall_status),
      base::field("results_json", &R::results_json),
      base::field("started_at", &R::started_at),
      base::field("completed_at", &R::completed_at));
}
inline constexpr std::string_view db_table(std::type_identity<QcResultRow>) { return "qc_results"; }

ojson to_json(const QcCheckConfig& c);
ojson to_json(const QcProfile& p);
ojson to_json(const QcCheckResult& r);
ojson to_json(const QcResult& r);
ojson to_json(const QcResultRow& r);
// The `results` list alone, as qc_results.results_json holds it.
ojson results_to_json(const std::vector<QcCheckResult>& results);

// A profile from the value the bridge's reader has checked (the keys present, of the
// declared types); the reader's own messages come from there.
QcProfile qc_profile_from_json(const json& v);

}  // namespace holvex::qc
