/*
 * Keeps operator-defined metadata schemas, their fields and the values clips hold for those fields
 * in three tables, and checks the values against the fields. Rows are turned into records by small
 * readers that the get, list and update functions share. Export, import and the built-in templates
 * are built on the same insert and list functions, so they store and read fields exactly as single
 * edits do. Validation reads a schema's fields and a clip's values, then judges each field on its
 * own without writing anything. Field options travel as a JSON array in one text column, and an
 * absent list is kept distinct from an empty one.
 */
#include "metadata/schema.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

#include "base/json_reader.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "db/record.hpp"

namespace holvex::metadata {

namespace {

// Run after a field is inserted or updated, so that the schema's updated_at also moves when only
// its fields change.
constexpr const char* kTouchSchema = "UPDATE metadata_schemas SET updated_at = ?1 WHERE id = ?2";
const std::string kSelectSchema = db::select_sql<MetadataSchema>();
// field_of reads these columns by position, 0 for id to 7 for default_value, so a change of order
// here must be made there too. The closing line break separates the list from the FROM that
// callers append.
constexpr const char* kSelectField =
    "SELECT id, schema_id, name, field_type, required, sort_order, options_json, default_value\n";
// The reading statements go through the connection's statement cache.

AppError schema_not_found(const std::string& id) { return AppError::NotFound("Schema not found: {}", id); }
AppError field_not_found(const std::string& id) { return AppError::NotFound("Field not found: {}", id); }

Result<MetadataSchema> schema_of(const db::Row& row) { return db::read_row<MetadataSchema>(row); }

// Fails on a column that cannot be read as its type, but is lenient about content: an unknown
// field type becomes Text, and options that are not a JSON array of strings become no options.
Result<SchemaField> field_of(const db::Row& row) {
  SchemaField f;
  HOLVEX_TRY(f.id, row.text(0));
  HOLVEX_TRY(f.schema_id, row.text(1));
  HOLVEX_TRY(f.name, row.text(2));
  HOLVEX_TRY(const auto type, row.text(3));
  f.field_type = field_type_from_text(type);
  HOLVEX_TRY(const auto required, row.i64(4));
  f.required = required != 0;
  HOLVEX_TRY(const auto sort, row.i64(5));
  // The column is read as 64 bits, so the range is checked before the cast. A stored 3000000000 is
  // answered as a Database error instead of wrapping to a negative position.
  if (sort < std::numeric_limits<std::int32_t>::min() || sort > std::numeric_limits<std::int32_t>::max())
    return fail(AppError::Database("sort_order {} does not fit 32 bits", sort));
  f.sort_order = static_cast<std::int32_t>(sort);
  HOLVEX_TRY(const auto options, row.opt_text(6));
  f.options = parse_field_options(options);
  HOLVEX_TRY(f.default_value, row.opt_text(7));
  return f;
}

Result<ClipFieldValue> value_of(const db::Row& row) { return db::read_row<ClipFieldValue>(row); }

// No list is stored as NULL and an empty list as "[]". The difference matters in
// check_field_value, where no list lets a Dropdown take any value and an empty list refuses every
// non-empty one.
std::optional<std::string> options_text(const std::optional<std::vector<std::string>>& options) {
  if (!options) return std::nullopt;
  return to_json_text(json(*options));
}

}  // namespace

// These names are what the field_type column holds and what field_type_from_text matches, so
// renaming one would make rows already stored under the old name read back as Text.
std::string serialize_field_type(FieldType t) {
  switch (t) {
    case FieldType::Text: return "Text";
    case FieldType::Dropdown: return "Dropdown";
    case FieldType::MultiSelect: return "MultiSelect";
    case FieldType::Date: return "Date";
    case FieldType::Number: return "Number";
  }
  return "Text";
}

// Matching is exact, so "dropdown" gives Text. Text itself is left out of the loop because it is
// the fallback anyway.
FieldType field_type_from_text(std::string_view text) {
  for (auto t : {FieldType::Dropdown, FieldType::MultiSelect, FieldType::Date, FieldType::Number})
    if (text == serialize_field_type(t)) return t;
  return FieldType::Text;
}

std::optional<std::vector<std::string>> parse_string_array(std::string_view text) {
  // Text that does not parse becomes a JSON null, so the array test below turns it away together
  // with valid JSON of another kind.
  const json v = base::json_value_or_none(text).value_or(json());
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One element of another type rejects the whole text: ["A", 1] gives nullopt, not a list with
    // just "A". An empty array gives an empty list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<std::vector<std::string>> parse_field_options(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_string_array(*text);
}

ojson MetadataSchema::to_json() const { return base::write_fields(*this); }

ojson SchemaField::to_json() const { return base::write_fields(*this); }

ojson ClipFieldValue::to_json() const { return base::write_fields(*this); }

ojson SchemaFieldExport::to_json() const { return base::write_fields(*this); }

ojson SchemaExport::to_json() const { return base::write_fields(*this); }

// Every member must be present, the optional ones as null when they have no value, because at()
// throws on a missing key. An unknown field_type is read as Text, as it is from the database.
SchemaExport SchemaExport::from_argument(const json& v) {
  auto opt_text = [](const json& o, const char* key) -> std::optional<std::string> {
    const json& m = o.at(key);
    if (m.is_null()) return std::nullopt;
    return m.get<std::string>();
  };
  SchemaExport e;
  e.name = v.at("name").get<std::string>();
  e.description = opt_text(v, "description");
  for (const auto& f : v.at("fields")) {
    SchemaFieldExport x;
    x.name = f.at("name").get<std::string>();
    x.field_type = field_type_from_text(f.at("field_type").get<std::string>());
    x.required = f.at("required").get<bool>();
    x.sort_order = f.at("sort_order").get<std::int32_t>();
    if (const json& o = f.at("options"); !o.is_null()) x.options = o.get<std::vector<std::string>>();
    x.default_value = opt_text(f, "default_value");
    e.fields.push_back(std::move(x));
  }
  return e;
}

// ---- schemas ----

Result<MetadataSchema> insert_schema(db::Database& db, const std::string& name,
                                     const std::optional<std::string>& description) {
  MetadataSchema s{base::uuid_v4(), name, description, base::now_utc_z(), {}};
  // Copied from created_at instead of reading the clock again, so a new schema starts with two
  // equal timestamps.
  s.updated_at = s.created_at;
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) { return c.execute(db::insert_sql<MetadataSchema>(), db::params_of(s)); }));
  return s;
}

Result<MetadataSchema> get_schema(db::Database& db, const std::string& id) {
  auto row = db.with([&](db::Connection& c) { return c.query_opt_cached(std::string(kSelectSchema) + " WHERE id = ?1", {id}); });
  if (!row) return fail(row.error());
  // A failed query passes its own error on, while a missing row and a row that cannot be read are
  // both answered as "Schema not found".
  if (!*row) return fail(schema_not_found(id));
  auto s = schema_of(**row);
  if (!s) return fail(schema_not_found(id));
  return s;
}

Result<std::vector<MetadataSchema>> list_schemas(db::Database& db) {
  HOLVEX_TRY(const auto rows,
             db.with([&](db::Connection& c) { return c.query_cached(std::string(kSelectSchema) + " ORDER BY name"); }));
  std::vector<MetadataSchema> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // One unreadable row fails the whole list; no partial list is returned.
    HOLVEX_TRY(auto s, schema_of(row));
    out.push_back(std::move(s));
  }
  return out;
}

Result<MetadataSchema> update_schema_record(db::Database& db, const std::string& id,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& description) {
  // The clock is read once, so a call that changes both name and description writes the same
  // updated_at in both statements.
  const auto now = base::now_utc_z();
  HOLVEX_TRY_VOID(db.with([&](db::Connection& c) -> Result<void> {
    if (name)
      HOLVEX_TRY_VOID(c.execute("UPDATE metadata_schemas SET name = ?1, updated_at = ?2 WHERE id = ?3", {*name, now, id}));
    if (description)
      HOLVEX_TRY_VOID(c.execute("UPDATE metadata_schemas SET description = ?1, updated_at = ?2 WHERE id = ?3",
                                {*description, now, id}));
    // With neither value given the call still moves updated_at. An absent argument means the
    // column is left alone, not cleared.
    if (!name && !description) HOLVEX_TRY_VOID(c.execute(kTouchSchema, {now, id}));
    return {};
  }));
  // An UPDATE on an unknown id changes no rows and reports no error, so it is this read that
  // answers "Schema not found". It also returns the row as stored.
  return get_schema(db, id);
}

Result<void> delete_schema_cascade(db::Database& db, const std::string& id) {
  return db.with([&](db::Connection& c) -> Result<void> {
    // The order matters: clip values carry only a field id, so they can be found through
    // schema_fields only while the field rows still exist. The schema row goes last.
    HOLVEX_TRY_VOID(c.execute(
        "DELETE FROM clip_field_values WHERE field_id IN (SELECT id FROM schema_fields WHERE schema_id = ?1)", {id}));
    HOLVEX_TRY_VOID(c.execute("DELETE FROM schema_fields WHERE schema_id = ?1", {id}));
    HOLVEX_TRY(const int removed, c.execute("DELETE FROM metadata_schemas WHERE id = ?1", {id}));
    // The count of the last statement alone decides whether the schema existed; the two deletes
    // before it may rightly remove nothing, as for a schema without fields.
    if (removed == 0) return fail(schema_not_found(id));
    return {};
  });
}

// ---- fields ----

Result<std::vector<SchemaField>> list_schema_fields(db::Database& db, const std::string& schema_id) {
  HOLVEX_TRY(const auto rows, db.with([&](db::Connection& c) {
               // Sorted by sort_order alone, so fields sharing a number have no fixed order
               // between them. Export and validation follow this order.
               return c.query_cached(std::string(kSelectField) + "FROM schema_fields WHERE schema_id = ?1 ORDER BY sort_order",
                                     {schema_id});
             }));
  std::vector<SchemaField> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HOLVEX_TRY(auto f, field_of(row));
    out.push_back(std::move(f));
  }
  return out;
}

Result<SchemaField> insert_schema_field(db::Database& db, const std::string& schema_id, const std::string& name,
                                        FieldType type, bool required, std::int32_t sort_order,
                                        const std::optional<std::vector<std::string>>& options,
                                        const std::optional<std::string>& default_value) {
  SchemaField f{base::uuid_v4(), schema_id, name, type, required, sort_order, options, default_value};
  // The record keeps the list itself for the answer, while the column gets its JSON text.
  const auto options_stored = options_text(options);
  HOLVEX_TRY_VOID(db.execute(
      "INSERT INTO schema_fields (id, schema_id, name, field_type, required, sort_order, options_json, default_value)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {f.id, f.schema_id, f.name, serialize_field_type(type), required, sort_order, options_stored, default_value}));
  HOLVEX_TRY_VOID(db.execute(kTouchSchema, {base::now_utc_z(), schema_id}));
  return f;
}

// Writes each given member with its own UPDATE, then reads the row back for the answer. Clip
// values already stored are not touched, so after a change of type or options they are judged by
// the new rule at the next validation.
Result<SchemaField> update_schema_field_record(db::Database& db, const std::string& field_id,
                                               const FieldUpdate& u) {
  return db.with([&](db::Connection& c) -> Result<SchemaField> {
    // A column name cannot be bound as a parameter, so it is formatted into the statement. It must
    // stay one of the literals passed below; the value itself is bound.
    auto set = [&](const char* column, db::Param value) -> Result<void> {
      HOLVEX_TRY_VOID(c.execute(fmt::format("UPDATE schema_fields SET {} = ?1 WHERE id = ?2", column), {value, field_id}));
      return {};
    };
    if (u.name) HOLVEX_TRY_VOID(set("name", *u.name));
    if (u.field_type) HOLVEX_TRY_VOID(set("field_type", serialize_field_type(*u.field_type)));
    if (u.required) HOLVEX_TRY_VOID(set("required", *u.required));
    if (u.sort_order) HOLVEX_TRY_VOID(set("sort_order", *u.sort_order));
    using Kind = ChangeKind;
    // Options and default value have three states, since an absent value could not tell "leave as
    // is" from "clear": Keep skips the column, Set writes the value, and the remaining case writes
    // NULL. Setting the list A, B stores ["A","B"].
    if (u.options.kind != Kind::Keep)
      HOLVEX_TRY_VOID(set("options_json", u.options.kind == Kind::Set ? db::Param(to_json_text(json(u.options.value)))
                                                                       : db::Param(nullptr)));
    if (u.default_value.kind != Kind::Keep)
      HOLVEX_TRY_VOID(set("default_value", u.default_value.kind == Kind::Set ? db::Param(u.default_value.value)
                                                                             : db::Param(nullptr)));
    // The updates above do not notice an unknown id, so the existence check is this read. The row
    // also supplies the schema_id needed to stamp the owning schema, and an unreadable row is
    // answered as not found.
    HOLVEX_TRY(const auto row, c.query_opt_cached(std::string(kSelectField) + "FROM schema_fields WHERE id = ?1", {field_id}));
    if (!row) return fail(field_not_found(field_id));
    auto field = field_of(*row);
    if (!field) return fail(field_not_found(field_id));
    HOLVEX_TRY_VOID(c.execute(kTouchSchema, {base::now_utc_z(), field->schema_id}));
    return field;
  });
}

Result<void> delete_schema_field_record(db::Database& db, const std::string& field_id) {
  return db.with([&](db::Connection& c) -> Result<void> {
    // Values go before their field, in the same order as in delete_schema_cascade. Whether the
    // field existed is judged by the second delete, since a field without values is normal.
    HOLVEX_TRY_VOID(c.execute("DELETE FROM clip_field_values WHERE field_id = ?1", {field_id}));
    HOLVEX_TRY(const int removed, c.execute("DELETE FROM schema_fields WHERE id = ?1", {field_id}));
    if (removed == 0) return fail(field_not_found(field_id));
    return {};
  });
}

// ---- clip values ----

Result<ClipFieldValue> upsert_clip_field_value(db::Database& db, const std::string& card_id,
                                               const std::string& clip_id, const std::string& field_id,
                                               const std::string& value) {
  // The value is stored as given, with no check against the field's type or options;
  // validate_clip_field_values reports on that separately.
  ClipFieldValue v{card_id, clip_id, field_id, value, base::now_utc_z()};
  // A clip has at most one value per field: a second save for the same card, clip and field
  // replaces the text and timestamp of the first instead of adding a row.
  HOLVEX_TRY_VOID(db.execute(
      "INSERT INTO clip_field_values (card_id, clip_id, field_id, value, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5)\n"
      "ON CONFLICT(card_id, clip_id, field_id) DO UPDATE SET value = ?4, updated_at = ?5",
      {v.card_id, v.clip_id, v.field_id, v.value, v.updated_at}));
  return v;
}

Result<std::vector<ClipFieldValue>> list_clip_field_values(db::Database& db, const std::string& card_id,
                                                           const std::string& clip_id) {
  HOLVEX_TRY(const auto rows, db.with([&](db::Connection& c) {
               // No order is asked for, so callers must not rely on one. Validation looks the
               // values up by field id.
               return c.query_cached(db::select_sql<ClipFieldValue>() + " WHERE card_id = ?1 AND clip_id = ?2",
                                     {card_id, clip_id});
             }));
  std::vector<ClipFieldValue> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HOLVEX_TRY(auto v, value_of(row));
    out.push_back(std::move(v));
  }
  return out;
}

// ---- export and import ----

Result<SchemaExport> build_schema_export(db::Database& db, const std::string& schema_id) {
  HOLVEX_TRY(const auto schema, get_schema(db, schema_id));
  HOLVEX_TRY(const auto fields, list_schema_fields(db, schema_id));
  // Ids and timestamps are left out, as they belong to this database. The sort_order numbers are
  // carried over, so an import keeps the field order.
  SchemaExport e{schema.name, schema.description, {}};
  for (const auto& f : fields)
    e.fields.push_back({f.name, f.field_type, f.required, f.sort_order, f.options, f.default_value});
  return e;
}

Result<MetadataSchema> import_schema_export(db::Database& db, const SchemaExport& e) {
  // An import creates a new schema with fresh ids for itself and its fields, and does not look for
  // an existing schema of the same name to merge into.
  HOLVEX_TRY(const auto schema, insert_schema(db, e.name, e.description));
  for (const auto& f : e.fields)
    HOLVEX_TRY_VOID(
        insert_schema_field(db, schema.id, f.name, f.field_type, f.required, f.sort_order, f.options, f.default_value));
  return schema;
}

// ---- the export argument ----

namespace {

// The first member of `names` the object gave more than once in the text it was read from.
std::optional<std::string> repeated_member(const base::ParsedJson& parsed, const json& object,
                                           const std::vector<std::string>& names) {
  if (!object.is_object()) return std::nullopt;
  // Repeats are keyed by the address of the parsed object, so the caller must pass a reference
  // into parsed.value. A copy of the object would have another address and never be found.
  const auto it = parsed.repeated.find(object.get_ptr<const json::object_t*>());
  if (it == parsed.repeated.end()) return std::nullopt;
  for (const auto& key : it->second)
    if (std::find(names.begin(), names.end(), key) != names.end()) return key;
  return std::nullopt;
}

// A member that a record of the export gives twice in the call's text: the parsed arguments
// keep only the last one, so the refusal needs the text itself.
std::optional<std::string> duplicate_export_member(std::string_view call_text) {
  // Only repeats of these names count; a repeated member the export does not know is ignored.
  static const std::vector<std::string> kExport = {"name", "description", "fields"};
  static const std::vector<std::string> kField = {"name", "field_type", "required", "sort_order", "options",
                                                  "default_value"};
  const auto parsed = base::parse_json_text(call_text, AppError::Kind::Cancelled);
  // Text that does not parse, or lacks the expected shape, is reported as having no duplicate.
  // This function looks for repeats only and leaves other faults to the conversion of the
  // arguments.
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const auto args = parsed->value.find("args");
  if (args == parsed->value.end() || !args->is_object()) return std::nullopt;
  const auto exported = args->find("export");
  if (exported == args->end()) return std::nullopt;
  // The export's own members are checked before those of its fields, so a repeat at the outer
  // level is the one named when both occur.
  if (auto dup = repeated_member(*parsed, *exported, kExport)) return dup;
  // The export may be given as an object or as an array in the order name, description, fields. In
  // the array form the field list is element 2, so an array of two or fewer elements has none to
  // check.
  const json* fields = nullptr;
  if (exported->is_object()) {
    if (const auto f = exported->find("fields"); f != exported->end()) fields = &*f;
  } else if (exported->is_array() && exported->size() > 2) {
    fields = &(*exported)[2];
  }
  if (!fields || !fields->is_array()) return std::nullopt;
  for (const auto& field : *fields)
    if (auto dup = repeated_member(*parsed, field, kField)) return dup;
  return std::nullopt;
}

}  // namespace

Result<SchemaExport> read_schema_export_arg(const json& converted, std::string_view call_text) {
  // An empty call text skips the duplicate check and goes straight to the conversion.
  if (!call_text.empty()) {
    if (const auto dup = duplicate_export_member(call_text))
      return fail(AppError(AppError::Kind::Cancelled,
                           fmt::format("invalid args `export` for command `import_schema`: duplicate field `{}`", *dup)));
  }
  return SchemaExport::from_argument(converted);
}

// ---- templates ----

namespace {

// The position of a field in its template becomes its sort_order, so the order of the entries is
// significant.
struct TemplateField {
  const char* name;
  FieldType type;
  bool required;
  std::vector<std::string> options;  // Dropdown fields only
};

struct Template {
  const char* name;
  const char* description;
  std::vector<TemplateField> fields;
};

// Built on the first call and kept for the life of the program, so pointers and references into it
// stay valid.
const std::vector<Template>& templates() {
  using T = FieldType;
  static const std::vector<Template> all = {
      {"News",
       "News production metadata schema",
       {{"Slug", T::Text, true, {}},
        {"Reporter", T::Text, false, {}},
        {"Location", T::Text, false, {}},
        {"Story Type", T::Dropdown, false, {"PKG", "VO", "SOT", "VOSOT", "Live"}},
        {"Air Date", T::Date, false, {}},
        {"Approved", T::Dropdown, false, {"Yes", "No"}}}},
      {"Sports",
       "Sports production metadata schema",
       {{"Event", T::Text, true, {}},
        {"Sport", T::Dropdown, false, {"Football", "Basketball", "Baseball", "Soccer", "Hockey", "Tennis", "Golf", "Other"}},
        {"Venue", T::Text, false, {}},
        {"Team", T::Text, false, {}},
        {"Game Date", T::Date, false, {}},
        {"Shot Type", T::Dropdown, false, {"Game", "Interview", "B-Roll", "Highlight"}}}},
      {"Drama",
       "Drama/film production metadata schema",
       {{"Scene", T::Text, true, {}},
        {"Episode", T::Number, false, {}},
        {"Take", T::Number, false, {}},
        {"Setup", T::Text, false, {}},
        {"Director Notes", T::Text, false, {}},
        {"VFX", T::Dropdown, false, {"None", "Minor", "Major"}},
        {"Status", T::Dropdown, false, {"Select", "Alt", "NG"}}}},
  };
  return all;
}

}  // namespace

// The names follow the order of templates(), and the returned reference stays valid because the
// list is static.
const std::vector<std::string>& template_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& t : templates()) out.emplace_back(t.name);
    return out;
  }();
  return names;
}

Result<MetadataSchema> create_template_schema(db::Database& db, const std::string& name) {
  const Template* tpl = nullptr;
  for (const auto& t : templates())
    if (name == t.name) tpl = &t;
  // The name must match exactly, including case. An unknown one is refused before anything is
  // written.
  if (!tpl) return fail(AppError::Metadata("Unknown template: {}", name));
  HOLVEX_TRY(const auto schema, insert_schema(db, tpl->name, std::string(tpl->description)));
  std::int32_t sort = 0;
  for (const auto& f : tpl->fields) {
    std::optional<std::vector<std::string>> options;
    // Other types get no list at all, not an empty one, so their options column is NULL.
    if (f.type == FieldType::Dropdown) options = f.options;
    // Numbering starts at 1 because sort is raised before use: in the News template Slug gets 1
    // and Approved gets 6.
    HOLVEX_TRY_VOID(insert_schema_field(db, schema.id, f.name, f.type, f.required, ++sort, options, std::nullopt));
  }
  return schema;
}

// ---- validation ----

namespace {

// YYYY-MM-DD by form only: four digits (the first may be "+"), month 1-12, day 1-31.
bool is_date_text(std::string_view v) {
  std::vector<std::string_view> parts;
  // Splits at every dash and keeps empty parts, so "2024-01-02-03" has four parts and is refused,
  // as is "-2024-01-02". A trailing dash leaves an empty last part.
  for (std::size_t start = 0;;) {
    const auto dash = v.find('-', start);
    parts.push_back(v.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() != 3 || parts[0].size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = parts[0][i];
    if (!(c >= '0' && c <= '9') && !(i == 0 && c == '+')) return false;
  }
  const auto month = base::parse_u32(parts[1]);
  const auto day = base::parse_u32(parts[2]);
  // The day is not compared with the length of the month, so "2024-02-31" passes while
  // "2024-13-01" does not.
  return month && *month >= 1 && *month <= 12 && day && *day >= 1 && *day <= 31;
}

bool is_option(const std::vector<std::string>& options, const std::string& v) {
  for (const auto& o : options)
    if (o == v) return true;
  return false;
}

}  // namespace

std::string validation_type_name(ValidationErrorType t) {
  switch (t) {
    case ValidationErrorType::Required: return "Required";
    case ValidationErrorType::InvalidType: return "InvalidType";
    case ValidationErrorType::InvalidOption: return "InvalidOption";
  }
  return "Required";
}

ojson FieldValidationError::to_json() const { return base::write_fields(*this); }

// Returns an empty list for an acceptable value. Only a MultiSelect can yield more than one error,
// one for each choice that is not an option.
std::vector<FieldValidationError> check_field_value(const SchemaField& field, const std::optional<std::string>& value) {
  std::vector<FieldValidationError> out;
  auto add = [&](ValidationErrorType t, std::string message) {
    out.push_back({field.id, field.name, t, std::move(message)});
  };
  // An empty string counts as no value. A required field then gets the Required error alone, and
  // an optional one passes without any type check.
  const bool empty = !value || value->empty();
  if (field.required && empty) {
    add(ValidationErrorType::Required, fmt::format("'{}' is required", field.name));
    return out;
  }
  if (empty) return out;
  const std::string& v = *value;
  switch (field.field_type) {
    case FieldType::Text: break;
    case FieldType::Number:
      if (!base::parse_f64(v)) add(ValidationErrorType::InvalidType, fmt::format("'{}' must be a number", field.name));
      break;
    case FieldType::Date:
      if (!is_date_text(v))
        add(ValidationErrorType::InvalidType, fmt::format("'{}' must be a valid date (YYYY-MM-DD)", field.name));
      break;
    case FieldType::Dropdown:
      // Without an option list there is nothing to compare with, so any text is accepted.
      // Otherwise the match is exact, including case.
      if (field.options && !is_option(*field.options, v))
        add(ValidationErrorType::InvalidOption, fmt::format("'{}' is not a valid option for '{}'", v, field.name));
      break;
    case FieldType::MultiSelect: {
      // With no option list the text is not even parsed, so it need not be a JSON array.
      if (!field.options) break;
      const auto chosen = parse_string_array(v);
      if (!chosen) {
        add(ValidationErrorType::InvalidType, fmt::format("'{}' must be a JSON array of strings", field.name));
        break;
      }
      // With options A and B, the value ["A","X","Y"] gives two errors, one for X and one for Y.
      for (const auto& c : *chosen)
        if (!is_option(*field.options, c))
          add(ValidationErrorType::InvalidOption, fmt::format("'{}' is not a valid option for '{}'", c, field.name));
      break;
    }
  }
  return out;
}

Result<std::vector<FieldValidationError>> validate_clip_field_values(db::Database& db, const std::string& schema_id,
                                                                     const std::string& card_id,
                                                                     const std::string& clip_id) {
  HOLVEX_TRY(const auto fields, list_schema_fields(db, schema_id));
  HOLVEX_TRY(const auto values, list_clip_field_values(db, card_id, clip_id));
  std::unordered_map<std::string, std::string> by_field;
  // emplace keeps the first value met for a field id, which loses nothing because the upsert keeps
  // one row per clip and field.
  for (const auto& v : values) by_field.emplace(v.field_id, v.value);
  std::vector<FieldValidationError> out;
  // Walking the fields and not the values lets a required field with no stored value be reported,
  // and passes over values that belong to other schemas. Errors come out in field order.
  for (const auto& f : fields) {
    std::optional<std::string> v;
    if (auto it = by_field.find(f.id); it != by_field.end()) v = it->second;
    for (auto& e : check_field_value(f, v)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace holvex::metadata
