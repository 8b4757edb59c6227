/*
 * Writes the QC records as JSON and reads a profile back. Writing follows the field lists declared
 * with the records, while reading asks for each key by name, so renaming a profile key means
 * changing both.
 */
#include "qc/records.hpp"

namespace holvex::qc {

std::string_view to_string(QcSeverity s) {
  switch (s) {
    case QcSeverity::Pass: return "pass";
    case QcSeverity::Warn: return "warn";
    case QcSeverity::Fail: return "fail";
  }
  return "fail";
}

// The enum's declaration order is the ranking: worst(Warn, Pass) compares 1 with 0 and gives Warn.
// Reordering the enumerators would change every verdict.
QcSeverity worst(QcSeverity a, QcSeverity b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

ojson to_json(const QcCheckConfig& c) { return base::write_fields(c); }
ojson to_json(const QcProfile& p) { return base::write_fields(p); }
ojson to_json(const QcCheckResult& r) { return base::write_fields(r); }
ojson results_to_json(const std::vector<QcCheckResult>& results) { return base::write_field_value(results); }
ojson to_json(const QcResult& r) { return base::write_fields(r); }
ojson to_json(const QcResultRow& r) { return base::write_fields(r); }

QcProfile qc_profile_from_json(const json& v) {
  QcProfile p;
  p.id = v.at("id").get<std::string>();
  p.name = v.at("name").get<std::string>();
  p.description = v.at("description").get<std::string>();
  for (const auto& c : v.at("checks")) {
    p.checks.push_back(QcCheckConfig{c.at("check_id").get<std::string>(), c.at("enabled").get<bool>(), c.at("params")});
  }
  return p;
}

}  // namespace holvex::qc
