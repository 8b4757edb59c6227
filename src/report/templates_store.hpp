#pragma once
// Report templates the user keeps in `report_templates`; generation reads a row's
// template_html when a template id is asked for, the other columns are kept as given.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "db/database.hpp"

namespace holvex::report {

struct ReportTemplate {
  std::string id;
  std::string name;
  std::string description;
  bool is_default = false;
  std::string template_html;
  std::optional<std::string> logo_path;
  std::string css_overrides;
  std::string fields_json = "[]";
  std::string created_at;
  std::string updated_at;
};

inline constexpr auto fields_of(std::type_identity<ReportTemplate>) {
  using R = ReportTemplate;
  return base::fields<R>("ReportTemplate",
      base::field("id", &R::id),
      base::field("name", &R::name),
      base::field("description", &R::description),
      base::field("is_default", &R::is_default),
      base::field("template_html", &R::template_html),
      base::field("logo_path", &R::logo_path),
      base::field("css_overrides", &R::css_overrides),
      base::field("fields_json", &R::fields_json),
      base::field("created_at", &R::created_at),
      base::field("updated_at", &R::updated_at));
}
inline constexpr std::string_view db_table(std::type_identity<ReportTemplate>) { return "report_templates"; }

ojson to_json(const ReportTemplate& t);
Result<ReportTemplate> report_template_from_row(const db::Row& r);

// By name, in SQLite's byte order. The caller holds the Database lock in each.
Result<std::vector<ReportTemplate>> list_report_templates(db::Connection& c);
// Values of `value` taken by JSON type, defaults otherwise ("Untitled", "[]", …).
Result<ReportTemplate> create_report_template(db::Connection& c, const json& value);
struct TemplateUpdate {
  std::string sql;
  std::vector<std::string> params;  // the id last
};
// The UPDATE for the string members name, description, template_html, css_overrides.
TemplateUpdate report_template_update(const std::string& id, const json& updates, const std::string& now);
Result<ReportTemplate> update_report_template(db::Connection& c, const std::string& id, const json& updates);
Result<void> delete_report_template(db::Connection& c, const std::string& id);

}  // namespace holvex::report
