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

QcSeverity worst(QcSeverity a, QcSeverity b) { return static_cast<int>(a) >= static_cast<int>(b) ? a : b; }

ojson to_json(const QcCheckConfig& c) {
  return ojson{{"check_id", c.check_id}, {"enabled", c.enabled}, {"params", to_ordered(c.params)}};
}

ojson to_json(const QcProfile& p) {
  ojson checks = ojson::array();
  for (const auto& c : p.checks) checks.push_back(to_json(c));
  return ojson{{"id", p.id}, {"name", p.name}, {"description", p.description}, {"checks", std::move(checks)}};
}

ojson to_json(const QcCheckResult& r) {
  return ojson{{"check_id", r.check_id},
               {"check_name", r.check_name},
               {"severity", to_string(r.severity)},
               {"message", r.message},
               {"details", json_opt(r.details)}};
}

ojson results_to_json(const std::vector<QcCheckResult>& results) {
  ojson out = ojson::array();
  for (const auto& r : results) out.push_back(to_json(r));
  return out;
}

ojson to_json(const QcResult& r) {
  return ojson{{"id", r.id},
               {"clip_id", r.clip_id},
               {"card_id", r.card_id},
               {"profile_id", r.profile_id},
               {"overall_status", to_string(r.overall_status)},
               {"results", results_to_json(r.results)},
               {"started_at", r.started_at},
               {"completed_at", r.completed_at}};
}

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
