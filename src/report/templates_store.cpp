/*
 * Stores report templates as rows of report_templates, over a connection the caller supplies.
 * Reading goes through generic helpers instantiated for ReportTemplate, while the INSERT spells
 * out its columns by hand, so a new column has to be added there too. Creating fills gaps in the
 * caller's JSON with defaults; updating changes just the members present and then reads the row
 * back. Values reach SQL as bound parameters, not as text.
 */
#include "report/templates_store.hpp"

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/util.hpp"
#include "db/record.hpp"
#include "report/queries.hpp"

namespace holvex::report {

namespace {

const std::string& template_select() {
  static const std::string sql = db::select_sql<ReportTemplate>();
  return sql;
}

// A member of the wrong type, null included, counts as absent: {"name": 5} gives the same result
// as {}. Any T other than bool passes through the string test.
template <class T>
std::optional<T> member_of(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else {
    if (!it->is_string()) return std::nullopt;
  }
  return it->get<T>();
}

}  // namespace

ojson to_json(const ReportTemplate& t) { return base::write_fields(t); }

Result<ReportTemplate> report_template_from_row(const db::Row& r) { return db::read_row<ReportTemplate>(r); }

Result<std::vector<ReportTemplate>> list_report_templates(db::Connection& c) {
  HOLVEX_TRY(auto rows, c.query(template_select() + " ORDER BY name"));
  std::vector<ReportTemplate> out;
  for (const auto& row : rows) {
    // The first row that cannot be read ends the listing with its error, so a caller doesn't get a
    // silently shortened list.
    HOLVEX_TRY(auto t, report_template_from_row(row));
    out.push_back(std::move(t));
  }
  return out;
}

Result<ReportTemplate> create_report_template(db::Connection& c, const json& v) {
  ReportTemplate t;
  // One clock reading fills both columns, so a row never edited has equal times.
  t.created_at = t.updated_at = base::format_utc_rfc3339(base::Clock::now());
  t.id = base::uuid_v4();
  // The default stands in for a missing or non-string name only; an empty string is kept as given.
  t.name = member_of<std::string>(v, "name").value_or("Untitled");
  t.description = member_of<std::string>(v, "description").value_or("");
  t.is_default = member_of<bool>(v, "is_default").value_or(false);
  t.template_html = member_of<std::string>(v, "template_html").value_or("");
  t.logo_path = member_of<std::string>(v, "logo_path");
  t.css_overrides = member_of<std::string>(v, "css_overrides").value_or("");
  t.fields_json = member_of<std::string>(v, "fields_json").value_or("[]");
  // The values are bound by position, so their order must follow the column list.
  HOLVEX_TRY_VOID(c.execute("INSERT INTO report_templates (id, name, description, is_default, template_html, "
                            "logo_path, css_overrides, fields_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                            "?5, ?6, ?7, ?8, ?9, ?10)",
                            {t.id, t.name, t.description, t.is_default, t.template_html, t.logo_path, t.css_overrides,
                             t.fields_json, t.created_at, t.updated_at}));
  return t;
}

// For {"name": "A", "css_overrides": "b"} the SQL sets name = ?1, css_overrides = ?2, updated_at =
// ?3 where id = ?4, with params A, b, now, id. Column names come from the fixed list, never from
// the keys of `updates`.
TemplateUpdate report_template_update(const std::string& id, const json& updates, const std::string& now) {
  TemplateUpdate u;
  std::vector<std::string> sets;
  for (const char* key : {"name", "description", "template_html", "css_overrides"}) {
    if (auto value = member_of<std::string>(updates, key)) {
      // Pushed before the placeholder is formatted, since SQLite numbers parameters from 1 and
      // size() is then the right number.
      u.params.push_back(*value);
      sets.push_back(fmt::format("{} = ?{}", key, u.params.size()));
    }
  }
  // Set even when no member matched, which keeps the SET list from being empty.
  u.params.push_back(now);
  sets.push_back(fmt::format("updated_at = ?{}", u.params.size()));
  u.params.push_back(id);
  u.sql = fmt::format("UPDATE report_templates SET {} WHERE id = ?{}", fmt::join(sets, ", "), u.params.size());
  return u;
}

Result<ReportTemplate> update_report_template(db::Connection& c, const std::string& id, const json& updates) {
  const TemplateUpdate u = report_template_update(id, updates, base::format_utc_rfc3339(base::Clock::now()));
  const std::vector<db::Param> params(u.params.begin(), u.params.end());
  HOLVEX_TRY_VOID(c.execute(u.sql, params));
  // An UPDATE that matches no row is no error in SQL; reading back also returns the columns left
  // untouched.
  auto row = c.query_one(template_select() + " WHERE id = ?1", {id});
  if (!row) return fail(AppError::Report("Template not found after update: {}", row.error().detail()));
  auto t = report_template_from_row(*row);
  if (!t) return fail(AppError::Report("Template not found after update: {}", t.error().detail()));
  return t;
}

Result<void> delete_report_template(db::Connection& c, const std::string& id) {
  // Deleting an unknown id succeeds, as a DELETE matching no row is no error.
  HOLVEX_TRY_VOID(c.execute("DELETE FROM report_templates WHERE id = ?1", {id}));
  return {};
}

}  // namespace holvex::report
