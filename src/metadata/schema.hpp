#pragma once
// Metadata schemas: named sets of typed fields, one text value per field and clip, the
// export form that carries a schema to another station, the built-in templates and the
// on-request check of a clip's values. Everything lives in the database; nothing is cached.
// No operation opens a transaction: a step that fails keeps the steps before it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::metadata {

enum class FieldType { Text, Dropdown, MultiSelect, Date, Number };

std::string serialize_field_type(FieldType t);
inline ojson field_json(FieldType t) { return serialize_field_type(t); }
inline constexpr std::string_view ts_type(std::type_identity<FieldType>) { return "FieldType"; }
// The five exact names; any other text (a portal may store "text") reads as Text.
FieldType field_type_from_text(std::string_view text);
// options_json as stored: NULL is no options; a text that is not one JSON array of strings
// is no options too, silently.
std::optional<std::vector<std::string>> parse_field_options(const std::optional<std::string>& text);
// A JSON text whose only value is an array of strings (white space around it allowed).
std::optional<std::vector<std::string>> parse_string_array(std::string_view text);

struct MetadataSchema {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;

  ojson to_json() const;
};

inline constexpr auto fields_of(std::type_identity<MetadataSchema>) {
  using R = MetadataSchema;
  return base::fields<R>("MetadataSchema",
      base::field("id", &R::id),
      base::field("name", &R::name),
      base::field("description", &R::description),
      base::field("created_at", &R::created_at),
      base::field("updated_at", &R::updated_at));
}
inline constexpr std::string_view db_table(std::type_identity<MetadataSchema>) { return "metadata_schemas"; }

struct SchemaField {
  std::string id;
  std::string schema_id;
  std::string name;
  FieldType field_type = FieldType::Text;
  bool required = false;
  std::int32_t sort_order = 0;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> default_value;

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<SchemaField>) {
  using R = SchemaField;
  return base::fields<R>("SchemaField", base::field("id", &R::id), base::field("schema_id", &R::schema_id),
                         base::field("name", &R::name), base::field("field_type", &R::field_type),
                         base::field("required", &R::required), base::field("sort_order", &R::sort_order),
                         base::field("options", &R::options), base::field("default_value", &R::default_value));
}

struct ClipFieldValue {
  std::string card_id;
  std::string clip_id;
  std::string field_id;
  std::string value;
  std::string updated_at;

  ojson to_json() const;
};

inline constexpr auto fields_of(std::type_identity<ClipFieldValue>) {
  using R = ClipFieldValue;
  return base::fields<R>("ClipFieldValue",
      base::field("card_id", &R::card_id),
      base::field("clip_id", &R::clip_id),
      base::field("field_id", &R::field_id),
      base::field("value", &R::value),
      base::field("updated_at", &R::updated_at));
}
inline constexpr std::string_view db_table(std::type_identity<ClipFieldValue>) { return "clip_field_values"; }

struct SchemaFieldExport {
  std::string name;
  FieldType field_type = FieldType::Text;
  bool required = false;
  std::int32_t sort_order = 0;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> default_value;

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<SchemaFieldExport>) {
  using R = SchemaFieldExport;
  return base::fields<R>("SchemaFieldExport", base::field("name", &R::name), base::field("field_type", &R::field_type),
                         base::field("required", &R::required), base::field("sort_order", &R::sort_order),
                         base::field("options", &R::options), base::field("default_value", &R::default_value));
}

struct SchemaExport {
  std::string name;
  std::optional<std::string> description;
  std::vector<SchemaFieldExport> fields;

  ojson to_json() const;
  // From the bridge's converted argument (the object form of the declared record).
  static SchemaExport from_argument(const json& v);
};
inline constexpr auto fields_of(std::type_identity<SchemaExport>) {
  using R = SchemaExport;
  return base::fields<R>("SchemaExport", base::field("name", &R::name), base::field("description", &R::description),
                         base::field("fields", &R::fields));
}

// An attribute of a field update that may be left alone, cleared or replaced.
enum class ChangeKind { Keep, Clear, Set };
template <class T>
struct Change {
  using Kind = ChangeKind;
  Kind kind = Kind::Keep;
  T value{};
  static Change keep() { return {}; }
  static Change clear() { return {Kind::Clear, {}}; }
  static Change set(T v) { return {Kind::Set, std::move(v)}; }
};

struct FieldUpdate {
  std::optional<std::string> name;
  std::optional<FieldType> field_type;
  std::optional<bool> required;
  std::optional<std::int32_t> sort_order;
  Change<std::vector<std::string>> options;
  Change<std::string> default_value;
};

// Schemas.
Result<MetadataSchema> insert_schema(db::Database& db, const std::string& name,
                                     const std::optional<std::string>& description);
Result<MetadataSchema> get_schema(db::Database& db, const std::string& id);
// Ordered by name, byte-wise.
Result<std::vector<MetadataSchema>> list_schemas(db::Database& db);
// An absent name or description stays; with neither, only updated_at moves.
Result<MetadataSchema> update_schema_record(db::Database& db, const std::string& id,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& description);
// The schema's clip values, then its fields, then the schema.
Result<void> delete_schema_cascade(db::Database& db, const std::string& id);

// Fields.
Result<std::vector<SchemaField>> list_schema_fields(db::Database& db, const std::string& schema_id);
Result<SchemaField> insert_schema_field(db::Database& db, const std::string& schema_id, const std::string& name,
                                        FieldType type, bool required, std::int32_t sort_order,
                                        const std::optional<std::vector<std::string>>& options,
                                        const std::optional<std::string>& default_value);
Result<SchemaField> update_schema_field_record(db::Database& db, const std::string& field_id,
                                               const FieldUpdate& update);
Result<void> delete_schema_field_record(db::Database& db, const std::string& field_id);

// Clip values.
Result<ClipFieldValue> upsert_clip_field_value(db::Database& db, const std::string& card_id,
                                               const std::string& clip_id, const std::string& field_id,
                                               const std::string& value);
Result<std::vector<ClipFieldValue>> list_clip_field_values(db::Database& db, const std::string& card_id,
                                                           const std::string& clip_id);

// Export and import.
Result<SchemaExport> build_schema_export(db::Database& db, const std::string& schema_id);
// The `export` argument of import_schema: the bridge's converted record, refused with the
// bridge's invalid-args text when the call's text gives a member of a record twice.
Result<SchemaExport> read_schema_export_arg(const json& converted, std::string_view call_text);
// A new schema with new ids; fields are added in the export's order, and the first refused
// field ends the import with the schema and the fields before it kept.
Result<MetadataSchema> import_schema_export(db::Database& db, const SchemaExport& e);

// Templates.
const std::vector<std::string>& template_names();
// "Unknown template: <name>" (Metadata kind) for any name that is not exactly one of them.
Result<MetadataSchema> create_template_schema(db::Database& db, const std::string& name);

// Validation.
enum class ValidationErrorType { Required, InvalidType, InvalidOption };
std::string validation_type_name(ValidationErrorType t);
inline ojson field_json(ValidationErrorType t) { return validation_type_name(t); }
inline constexpr std::string_view ts_type(std::type_identity<ValidationErrorType>) {
  return "\"Required\" | \"InvalidType\" | \"InvalidOption\"";
}

struct FieldValidationError {
  std::string field_id;
  std::string field_name;
  ValidationErrorType error_type = ValidationErrorType::Required;
  std::string message;

  ojson to_json() const;
};
inline constexpr auto fields_of(std::type_identity<FieldValidationError>) {
  using R = FieldValidationError;
  return base::fields<R>("FieldValidationError", base::field("field_id", &R::field_id),
                         base::field("field_name", &R::field_name), base::field("error_type", &R::error_type),
                         base::field("message", &R::message));
}

// The checks of one value against its field, in the order they fail.
std::vector<FieldValidationError> check_field_value(const SchemaField& field, const std::optional<std::string>& value);
// Every failed check of the clip's stored values against the schema's fields, in sort order.
Result<std::vector<FieldValidationError>> validate_clip_field_values(db::Database& db, const std::string& schema_id,
                                                                     const std::string& card_id,
                                                                     const std::string& clip_id);

// The shared service of the schema commands: one lock that keeps them from interleaving.
class SchemaRegistry {
public:
  static constexpr const char* service_name = "SchemaRegistry";
  explicit SchemaRegistry(std::shared_ptr<db::Database> db) : db(std::move(db)) {}
  std::mutex mu;
  std::shared_ptr<db::Database> db;
};

}  // namespace holvex::metadata
