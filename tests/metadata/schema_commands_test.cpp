// Metadata schemas, their fields, clip values, templates, export and import and the check of
// a clip's values, through the commands on a database that survives restarts.
#include <gtest/gtest.h>

#include "metadata/catalogue_app.hpp"
#include "metadata/schema.hpp"
#include "support/log_capture.hpp"

namespace holvex::catalogue_test {
namespace {

// Reads the first column of one row as an integer, so the SQL has to be a query such as SELECT
// COUNT(*) that returns exactly that.
std::int64_t count(db::Database& db, const std::string& sql) { return db.query_one(sql).value().i64(0).value(); }

// Keeps the order of the list, so comparing the result checks order and length as well as the
// values. The key must be present in each element, because a const json can't supply a missing
// one.
json names_of(const json& list, const char* key = "name") {
  json out = json::array();
  for (const auto& e : list) out.push_back(e[key]);
  return out;
}

// Leaves out options and defaultValue, so a test that needs them adds the keys itself, and one
// that doesn't exercises the call with the keys missing.
json field_args(const std::string& schema, const std::string& name, const std::string& type, int sort,
                bool required = false) {
  return {{"schemaId", schema}, {"name", name}, {"fieldType", type}, {"required", required}, {"sortOrder", sort}};
}

TEST(SchemaCommands, TemplatesAreFixedAndExact) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  EXPECT_EQ(app.ok("get_available_templates"), json({"News", "Sports", "Drama"}));
  // Template names match exactly: a different letter case or a trailing space makes the name
  // unknown. The empty schema list afterwards shows that the refused calls stored nothing.
  for (const char* bad : {"news", "NEWS", "News "})
    EXPECT_EQ(app.err("create_schema_from_template", {{"templateName", bad}}),
              std::string("Metadata error: Unknown template: ") + bad);
  EXPECT_EQ(app.ok("get_all_schemas"), json::array());

  struct Case {
    const char* name;
    std::size_t fields;
    const char* required;
  } cases[] = {{"Drama", 7, "Scene"}, {"News", 6, "Slug"}, {"Sports", 6, "Event"}};
  for (const auto& c : cases) {
    auto s = app.ok("create_schema_from_template", {{"templateName", c.name}});
    EXPECT_EQ(s["name"], c.name);
    EXPECT_EQ(s["created_at"], s["updated_at"]);
    auto fields = app.ok("get_schema_fields", {{"schemaId", s["id"]}});
    ASSERT_EQ(fields.size(), c.fields) << c.name;
    json required = json::array();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Template fields are numbered from 1 without gaps, and the list comes back in that order,
      // so index 0 must hold sort order 1.
      EXPECT_EQ(fields[i]["sort_order"], i + 1);
      EXPECT_EQ(fields[i]["default_value"], nullptr);
      // Compares two truth values: options are null exactly when the field is not a Dropdown. A
      // Dropdown without options fails, and so does a Text field with some.
      EXPECT_EQ(fields[i]["options"].is_null(), fields[i]["field_type"] != "Dropdown") << fields[i].dump();
      if (fields[i]["required"] == true) required.push_back(fields[i]["name"]);
    }
    // The collected names must equal a one-element array, so a second required field fails the
    // test just as a missing one does.
    EXPECT_EQ(required, json({c.required})) << c.name;
    if (std::string(c.name) == "Sports")
      EXPECT_EQ(fields[1]["options"],
                json({"Football", "Basketball", "Baseball", "Soccer", "Hockey", "Tennis", "Golf", "Other"}));
  }
  // Twice the same template: two schemas of one name.
  app.ok("create_schema_from_template", {{"templateName", "News"}});
  // The schemas were created as Drama, News, Sports, News. Finding both News entries side by side
  // shows that the list is sorted by name and not by creation.
  EXPECT_EQ(names_of(app.ok("get_all_schemas")), json({"Drama", "News", "News", "Sports"}));
}

TEST(SchemaCommands, SchemasListByNameAndAnswerNotFound) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string text = app.call_text("create_schema", {{"name", "Zeta"}});
  auto zeta = json::parse(text);
  // The raw text is searched because parsing would hide the member order. The id has to open the
  // object, and a missing description is written as null rather than dropped.
  EXPECT_EQ(text.find(R"({"id":)"), 0u) << text;
  EXPECT_NE(text.find(R"("name":"Zeta","description":null,"created_at":)"), std::string::npos) << text;
  EXPECT_EQ(zeta["created_at"], zeta["updated_at"]);
  // A description that was not given is stored as SQL NULL, which keeps it apart from the empty
  // string given to the next schema.
  EXPECT_TRUE(app.db()->query_one("SELECT description FROM metadata_schemas").value().is_null(0));
  app.ok("create_schema", {{"name", "alpha"}, {"description", ""}});
  // The order is by character code: "Z" (90) sorts before "a" (97), so capitals come before small
  // letters. An ordering that ignored case would put "alpha" first.
  EXPECT_EQ(names_of(app.ok("get_all_schemas")), json({"Zeta", "alpha"}));

  // Null means "leave as it is" for both attributes of a schema. As a result this command can't
  // turn a description back into null, only into an empty string.
  auto same = app.ok("update_schema", {{"id", zeta["id"]}, {"name", nullptr}, {"description", nullptr}});
  EXPECT_EQ(same["name"], "Zeta");
  EXPECT_EQ(same["description"], nullptr);
  // An empty string counts as a new value, unlike null, and the missing name key leaves "Zeta" in
  // place.
  auto described = app.ok("update_schema", {{"id", zeta["id"]}, {"description", ""}});
  EXPECT_EQ(described["name"], "Zeta");
  EXPECT_EQ(described["description"], "");

  EXPECT_EQ(app.err("update_schema", {{"id", "nope"}, {"name", "x"}}), "Not found: Schema not found: nope");
  EXPECT_EQ(app.err("delete_schema", {{"id", "nope"}}), "Not found: Schema not found: nope");
  EXPECT_EQ(app.err("export_schema", {{"schemaId", "nope"}}), "Not found: Schema not found: nope");
  EXPECT_EQ(app.err("update_schema_field", {{"fieldId", "nope"}, {"name", "x"}}), "Not found: Field not found: nope");
  EXPECT_EQ(app.err("remove_schema_field", {{"fieldId", "nope"}}), "Not found: Field not found: nope");
  // Listing the fields of an unknown schema gives an empty list, where the commands above answer
  // "Not found". Callers can't tell a missing schema from an empty one by this reply.
  EXPECT_EQ(app.ok("get_schema_fields", {{"schemaId", "nope"}}), json::array());
  // The refused update carried the name "x". Finding no such row shows that an update doesn't
  // create the schema it fails to find.
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM metadata_schemas WHERE name = 'x'"), 0);
}

TEST(SchemaCommands, FieldsKeepTheirOptionsAndRefuseWhatTheTableRefuses) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string id = app.ok("create_schema", {{"name", "S"}})["id"];
  // Reads the schema's updated_at straight from the table, to compare it before and after a
  // refused change.
  const auto stamp = [&] {
    return app.db()->query_one("SELECT updated_at FROM metadata_schemas WHERE id = ?1", {id}).value().text(0).value();
  };
  // The fields are added with sort orders 3, 1, 2, so neither insertion order nor its reverse
  // could pass for the expected order.
  auto with_options = field_args(id, "Cams", "MultiSelect", 3);
  with_options["options"] = {"A", "B"};
  auto empty_options = field_args(id, "Empty", "Dropdown", 1);
  empty_options["options"] = json::array();
  auto no_options = field_args(id, "Plain", "Text", 2);
  no_options["defaultValue"] = "x";
  app.ok("add_schema_field", with_options);
  app.ok("add_schema_field", empty_options);
  app.ok("add_schema_field", no_options);
  auto fields = app.ok("get_schema_fields", {{"schemaId", id}});
  EXPECT_EQ(names_of(fields), json({"Empty", "Plain", "Cams"})) << "by sort order";
  // An empty option list and no option list are different states and must both survive storage:
  // the first reads back as [], the second as null.
  EXPECT_EQ(fields[0]["options"], json::array());
  EXPECT_EQ(fields[1]["options"], nullptr);
  EXPECT_EQ(fields[1]["default_value"], "x");
  EXPECT_EQ(fields[2]["options"], json({"A", "B"}));
  EXPECT_EQ(app.db()->query_one("SELECT options_json FROM schema_fields WHERE name = 'Cams'").value().text(0).value(),
            R"(["A","B"])");

  const auto before = stamp();
  // The name clash is found by the table's unique constraint on schema and name. The unchanged
  // stamp shows that a refused field doesn't mark the schema as updated.
  EXPECT_EQ(app.err("add_schema_field", field_args(id, "Cams", "Text", 9)),
            "Database error: UNIQUE constraint failed: schema_fields.schema_id, schema_fields.name");
  EXPECT_EQ(stamp(), before);
  // An unknown schema comes back as a database error here, not as "Not found", because the foreign
  // key is what catches it.
  EXPECT_EQ(app.err("add_schema_field", field_args("nope", "X", "Text", 1)), "Database error: FOREIGN KEY constraint failed");
  // The type is refused while the arguments are read, so "date" in small letters never reaches the
  // table. Stored text is read more leniently, as the "text" row below shows.
  EXPECT_EQ(app.err("add_schema_field", field_args(id, "Lower", "date", 1)).rfind("invalid args `fieldType`", 0), 0u);
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM schema_fields"), 3);

  // What another writer may store reads without error.
  ASSERT_TRUE(app.db()->execute("UPDATE schema_fields SET options_json = 'oops', field_type = 'text' WHERE name = 'Cams'"));
  fields = app.ok("get_schema_fields", {{"schemaId", id}});
  EXPECT_EQ(fields[2]["options"], nullptr);
  EXPECT_EQ(fields[2]["field_type"], "Text");
  // Spaces and line ends around the array are accepted. Text after it, an element that is not a
  // string, an object and an empty text each give no options at all, rather than a partial list or
  // an error.
  EXPECT_EQ(metadata::parse_field_options(std::string(" [\"a\"]\r\n")), std::vector<std::string>{"a"});
  for (const char* bad : {"[1]", "[\"a\"] x", "{}", ""})
    EXPECT_EQ(metadata::parse_field_options(std::string(bad)), std::nullopt) << bad;
}

TEST(SchemaCommands, FieldUpdatesTellAMissingKeyFromNull) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string schema = app.ok("create_schema", {{"name", "S"}})["id"];
  auto args = field_args(schema, "Kind", "Dropdown", 1, true);
  args["options"] = {"A", "B"};
  args["defaultValue"] = "A";
  const std::string id = app.ok("add_schema_field", args)["id"];

  // Only "required" is sent, so the other members of the reply show what a missing key does.
  auto r = app.ok("update_schema_field", {{"fieldId", id}, {"required", false}});
  EXPECT_EQ(r["required"], false);
  EXPECT_EQ(r["name"], "Kind");
  EXPECT_EQ(r["options"], json({"A", "B"})) << "a missing key keeps the options";
  EXPECT_EQ(r["default_value"], "A");
  // Null has two meanings in one call: it clears the options, which may be absent, but leaves the
  // name, which may not. A reader that treated null as a missing key would keep the old options.
  r = app.ok("update_schema_field", {{"fieldId", id}, {"options", nullptr}, {"name", nullptr}});
  EXPECT_EQ(r["options"], nullptr) << "null clears them";
  EXPECT_EQ(r["name"], "Kind") << "null leaves a plain attribute";
  EXPECT_TRUE(app.db()->query_one("SELECT options_json FROM schema_fields").value().is_null(0));
  r = app.ok("update_schema_field", {{"fieldId", id}, {"defaultValue", nullptr}, {"options", {"C"}}});
  EXPECT_EQ(r["default_value"], nullptr);
  EXPECT_EQ(r["options"], json({"C"}));

  // A rename onto another field's name changes nothing, the type included.
  app.ok("add_schema_field", field_args(schema, "Other", "Text", 2));
  // The new name and the new type travel in one call. When the name is refused, the type must not
  // have been stored on its own, so the field is still a Dropdown.
  EXPECT_EQ(app.err("update_schema_field", {{"fieldId", id}, {"name", "Other"}, {"fieldType", "Number"}}),
            "Database error: UNIQUE constraint failed: schema_fields.schema_id, schema_fields.name");
  EXPECT_EQ(app.ok("get_schema_fields", {{"schemaId", schema}})[0]["field_type"], "Dropdown");

  app.ok("set_clip_field_value", {{"cardId", "A"}, {"clipId", "c1"}, {"fieldId", id}, {"value", "C"}});
  EXPECT_EQ(app.ok("remove_schema_field", {{"fieldId", id}}), nullptr);
  // Removing a field also removes the values that clips hold for it, so no value is left pointing
  // at a missing field.
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_field_values"), 0);
  EXPECT_EQ(app.err("remove_schema_field", {{"fieldId", id}}), "Not found: Field not found: " + id);
}

TEST(SchemaCommands, ExportImportsAsANewSchemaInBothForms) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string id = app.ok("create_schema_from_template", {{"templateName", "News"}})["id"];
  // Sort order 7 follows the six fields of the News template. The default of a MultiSelect is
  // itself JSON text, so its quotes have to survive being exported inside another JSON document.
  auto multi = field_args(id, "Cams", "MultiSelect", 7);
  multi["options"] = {"A", "B"};
  multi["defaultValue"] = "[\"A\"]";
  app.ok("add_schema_field", multi);
  const std::string text = app.call_text("export_schema", {{"schemaId", id}});
  // The exported fields carry neither id nor schema_id, since an import gives them new ones.
  EXPECT_EQ(text.find(R"({"name":"News","description":"News production metadata schema","fields":[)"
                      R"({"name":"Slug","field_type":"Text","required":true,"sort_order":1,"options":null,)"
                      R"("default_value":null},)"),
            0u)
      << text;
  const json exported = json::parse(text);

  // Drops the two members that must differ between the original and the copy, so that the rest can
  // be compared as a whole.
  auto fields_without_ids = [&](const std::string& schema) {
    json out = app.ok("get_schema_fields", {{"schemaId", schema}});
    for (auto& f : out) {
      f.erase("id");
      f.erase("schema_id");
    }
    return out;
  };
  // The object form, then the array form: a 3-array whose fields are 6-arrays.
  json array_form = json::array({exported["name"], exported["description"], json::array()});
  // The six elements are read by position, so their order here is part of the format: name, type,
  // required, sort order, options, default.
  for (const auto& f : exported["fields"])
    array_form[2].push_back({f["name"], f["field_type"], f["required"], f["sort_order"], f["options"], f["default_value"]});
  for (const json& form : {exported, array_form}) {
    auto imported = app.ok("import_schema", {{"export", form}});
    EXPECT_NE(imported["id"], id);
    EXPECT_EQ(imported["description"], "News production metadata schema");
    EXPECT_EQ(fields_without_ids(imported["id"]), fields_without_ids(id)) << form.dump();
  }
  EXPECT_EQ(names_of(app.ok("get_all_schemas")), json({"News", "News", "News"}));
}

TEST(SchemaCommands, ImportReadingRefusals) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const json field = {{"name", "F"}, {"field_type", "Text"}, {"required", false}, {"sort_order", 1}};
  auto import_err = [&](const json& e) { return app.err("import_schema", {{"export", e}}); };
  const std::string prefix = "invalid args `export` for command `import_schema`: ";
  EXPECT_EQ(import_err({{"name", "S"}}), prefix + "missing field `fields`");
  // Array forms must have the exact length. Two elements are reported as too few for the struct
  // and four as too many, in different words.
  EXPECT_EQ(import_err(json::array({"S", nullptr})), prefix + "invalid length 2, expected struct SchemaExport with 3 elements");
  EXPECT_EQ(import_err(json::array({"S", nullptr, json::array(), 1})), prefix + "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(import_err("S"), prefix + "invalid type: string \"S\", expected struct SchemaExport");
  json lower = field;
  lower["field_type"] = "dropdown";
  // The type names in an import are matched exactly, as in the commands, and the refusal lists the
  // accepted spellings.
  EXPECT_EQ(import_err({{"name", "S"}, {"fields", {lower}}}),
            prefix + "unknown variant `dropdown`, expected one of `Text`, `Dropdown`, `MultiSelect`, `Date`, `Number`");
  json no_sort = field;
  no_sort.erase("sort_order");
  EXPECT_EQ(import_err({{"name", "S"}, {"fields", {no_sort}}}), prefix + "missing field `sort_order`");
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM metadata_schemas"), 0) << "nothing stored on a refusal";

  // Accepted: empty fields; no description; the one-member object form of a type; extra keys.
  EXPECT_EQ(app.ok("import_schema", {{"export", {{"name", "Empty"}, {"fields", json::array()}}}})["description"], nullptr);
  json object_type = field;
  // A type may also be written as an object whose single key is the type name and whose value is
  // null. The unknown key "extra" is ignored.
  object_type["field_type"] = {{"Dropdown", nullptr}};
  object_type["extra"] = 1;
  auto s = app.ok("import_schema", {{"export", {{"name", "One"}, {"fields", {object_type}}, {"x", true}}}});
  auto fields = app.ok("get_schema_fields", {{"schemaId", s["id"]}});
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0]["field_type"], "Dropdown");
  // A Dropdown imported without options is accepted, and its options stay null instead of becoming
  // an empty list.
  EXPECT_EQ(fields[0]["options"], nullptr);

  // A member given twice in the call's text, which parsing alone would fold into one.
  struct Dup {
    const char* args;
    const char* err;  // empty: accepted
  } dups[] = {
      {R"({"export":{"name":"A","name":"B","fields":[]}})", "duplicate field `name`"},
      {R"({"export":{"name":"A","fields":[{"name":"F","field_type":"Text","required":false,"required":true,"sort_order":1}]}})",
       "duplicate field `required`"},
      {R"({"export":["A",null,[{"name":"F","field_type":"Text","required":false,"sort_order":1,"sort_order":2}]]})",
       "duplicate field `sort_order`"},
      {R"({"export":{"name":"Dup ok","x":1,"x":2,"fields":[{"name":"F","field_type":{"Text":null},"required":false,"sort_order":1,"o":[],"o":1}]}})",
       ""},
  };
  for (const auto& d : dups) {
    auto r = app.call_message("import_schema", d.args);
    // An empty err marks the row as one that must be accepted.
    if (*d.err) EXPECT_EQ(r.value("err", ""), prefix + d.err) << d.args;
    else EXPECT_TRUE(r.contains("ok")) << d.args << " -> " << r.dump();
  }
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM metadata_schemas WHERE name IN ('A', 'B')"), 0);

  // A repeated field name: the database refuses it and the schema keeps its first field.
  auto rep = app.err("import_schema", {{"export", {{"name", "Rep"}, {"fields", {field, field}}}}});
  EXPECT_EQ(rep, "Database error: UNIQUE constraint failed: schema_fields.schema_id, schema_fields.name");
  // The refused call returns no id, so the schema is found by its name. The count is 1 because the
  // first "F" went in and the second, with the same name, was turned away.
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM schema_fields f JOIN metadata_schemas s ON s.id = f.schema_id "
                             "WHERE s.name = 'Rep'"),
            1);
}

TEST(SchemaCommands, ClipValuesAndTheActiveSchema) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string schema = app.ok("create_schema", {{"name", "S"}})["id"];
  const std::string field = app.ok("add_schema_field", field_args(schema, "Slug", "Text", 1))["id"];
  auto set = [&](const char* card, const char* value) {
    return app.ok("set_clip_field_value", {{"cardId", card}, {"clipId", "c1"}, {"fieldId", field}, {"value", value}});
  };
  set("A", "first");
  // There is one value for each card, clip and field, so a second write replaces the first instead
  // of adding a row.
  auto second = set("A", "second");
  EXPECT_EQ(second["value"], "second");
  set("B", "");
  // One row for card A and one for card B. The empty value of B is stored as a row of its own and
  // doesn't count as a deletion.
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_field_values"), 2);
  auto a = app.ok("get_clip_field_values", {{"cardId", "A"}, {"clipId", "c1"}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["value"], "second");
  EXPECT_EQ(app.ok("get_clip_field_values", {{"cardId", "B"}, {"clipId", "c1"}})[0]["value"], "");
  EXPECT_EQ(app.err("set_clip_field_value", {{"cardId", "A"}, {"clipId", "c1"}, {"fieldId", "nope"}, {"value", "x"}}),
            "Database error: FOREIGN KEY constraint failed");

  // The capture has to exist before the failing call, and it listens to the one log target named
  // here.
  test::LogCapture log("holvex_lib::commands::schema");
  // A clip reference may be an object or a two-element array of card and clip, and one list may
  // mix both forms.
  const json refs = {{{"card_id", "A"}, {"clip_id", "c2"}}, json::array({"B", "c2"})};
  EXPECT_EQ(app.err("bulk_set_clip_field_value", {{"clipRefs", refs}, {"fieldId", "nope"}, {"value", "x"}}),
            "Database error: FOREIGN KEY constraint failed");
  EXPECT_TRUE(log.has("bulk_set_clip_field_value failed for A::c2: Database error: FOREIGN KEY constraint failed"));
  // The first failure ends the bulk call: A::c2 is logged and B::c2 is never tried. The row count
  // after it confirms that nothing was added.
  EXPECT_FALSE(log.has("B::c2"));
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_field_values"), 2);
  EXPECT_EQ(app.ok("bulk_set_clip_field_value", {{"clipRefs", json::array()}, {"fieldId", field}, {"value", "x"}}),
            json::array());
  auto bulk = app.ok("bulk_set_clip_field_value", {{"clipRefs", refs}, {"fieldId", field}, {"value", "x"}});
  // The replies come back in the order of the references, not sorted or grouped.
  EXPECT_EQ(names_of(bulk, "card_id"), json({"A", "B"}));

  // The active schema lives in memory only and outlives the schema it names.
  EXPECT_EQ(app.ok("get_active_schema"), nullptr);
  app.ok("set_active_schema", {{"schemaId", schema}});
  EXPECT_EQ(app.ok("delete_schema", {{"id", schema}}), nullptr);
  EXPECT_EQ(app.ok("get_active_schema"), schema);
  // Deleting the schema takes its fields with it, and their clip values go as well, so both tables
  // end up empty.
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM schema_fields"), 0);
  EXPECT_EQ(count(*app.db(), "SELECT COUNT(*) FROM clip_field_values"), 0);
  // A call without schemaId clears the active schema.
  app.ok("set_active_schema", json::object());
  EXPECT_EQ(app.ok("get_active_schema"), nullptr);
  // The id is not checked against the stored schemas, so any text is taken. After the restart the
  // value is gone, while the database itself is kept.
  app.ok("set_active_schema", {{"schemaId", "anything"}});
  app.restart();
  EXPECT_EQ(app.ok("get_active_schema"), nullptr);
}

// One field of each kind checked against values.
metadata::SchemaField field_of(metadata::FieldType type, const char* name, bool required = false,
                               std::optional<std::vector<std::string>> options = std::nullopt) {
  // The id is derived from the name, "Slug" giving "id-Slug", so errors can be traced to their
  // field. Options left as nullopt mean that no list was given, which is not the same as an empty
  // list.
  metadata::SchemaField f;
  f.id = std::string("id-") + name;
  f.name = name;
  f.field_type = type;
  f.required = required;
  f.options = std::move(options);
  return f;
}

TEST(FieldValidation, ValuesByType) {
  using metadata::FieldType;
  using T = metadata::ValidationErrorType;
  // The wanted errors are compared in order and in number. An empty list means that the value is
  // valid.
  struct Case {
    metadata::SchemaField field;
    std::optional<std::string> value;
    std::vector<std::pair<T, std::string>> want;
  };
  const auto slug = field_of(FieldType::Text, "Slug", true);
  const auto take = field_of(FieldType::Number, "Take");
  const auto air = field_of(FieldType::Date, "Air Date");
  const auto story = field_of(FieldType::Dropdown, "Story Type", true, std::vector<std::string>{"PKG", "VO"});
  // "Free" has no option list and accepts whatever it is given, while "None" has an empty list and
  // so accepts no option.
  const auto free = field_of(FieldType::Dropdown, "Free");
  const auto none = field_of(FieldType::Dropdown, "None", false, std::vector<std::string>{});
  const auto cams = field_of(FieldType::MultiSelect, "Cams", false, std::vector<std::string>{"A", "B"});
  const auto open = field_of(FieldType::MultiSelect, "Open");
  const std::pair<T, std::string> required{T::Required, "'Slug' is required"};
  const std::pair<T, std::string> number{T::InvalidType, "'Take' must be a number"};
  const std::pair<T, std::string> date{T::InvalidType, "'Air Date' must be a valid date (YYYY-MM-DD)"};
  // Only a missing or empty value fails "required"; a single space passes. An optional field may
  // be empty whatever its type. A MultiSelect value is JSON text and yields one error per bad
  // entry, so "C" twice gives two. Without a list, as in "Open", not even the JSON form is
  // checked.
  std::vector<Case> cases = {
      {slug, std::nullopt, {required}},
      {slug, "", {required}},
      {slug, " ", {}},
      {story, "", {{T::Required, "'Story Type' is required"}}},
      {story, "PKGX", {{T::InvalidOption, "'PKGX' is not a valid option for 'Story Type'"}}},
      {story, "pkg", {{T::InvalidOption, "'pkg' is not a valid option for 'Story Type'"}}},
      {story, "PKG", {}},
      {free, "anything", {}},
      {none, "x", {{T::InvalidOption, "'x' is not a valid option for 'None'"}}},
      {take, "", {}},
      {cams, "[]", {}},
      {cams, " [\"A\",\"B\"] ", {}},
      {cams, "[\"A\",\"C\",\"C\"]",
       {{T::InvalidOption, "'C' is not a valid option for 'Cams'"}, {T::InvalidOption, "'C' is not a valid option for 'Cams'"}}},
      {cams, "A", {{T::InvalidType, "'Cams' must be a JSON array of strings"}}},
      {cams, "[1]", {{T::InvalidType, "'Cams' must be a JSON array of strings"}}},
      {cams, "[\"A\"] x", {{T::InvalidType, "'Cams' must be a JSON array of strings"}}},
      {open, "A", {}},
  };
  // A sign, a point at either end, NaN and infinity are all numbers here. Values too large or too
  // small for a double, such as 1e400 and 1e-400, pass too, so the check is about the form and not
  // the range.
  for (const char* good : {"12", "-0.5", ".5", "5.", "1e3", "+7", "NaN", "inf", "-Infinity", "1e400", "1e-400"})
    cases.push_back({take, good, {}});
  // The whole text must be the number: no spaces around it, no thousands separators, no
  // hexadecimal. There must be a digit in front of the exponent and another after it.
  for (const char* bad : {" 12", "12 ", "1,000", "0x10", ".", "e5", "+", "nan(1)", "1e", "--1"})
    cases.push_back({take, bad, {number}});
  // The day is checked against 1 to 31 only, whatever the month, so 2023-02-31 passes. The year
  // must be four characters long, where a plus sign counts as one ("+024"), while month and day
  // may have any number of leading zeros.
  for (const char* good : {"2024-01-31", "2024-1-5", "2023-02-31", "0000-12-01", "+024-01-01", "2024-+1-01", "2024-01-0031"})
    cases.push_back({air, good, {}});
  // The day 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, so an overflow must be refused
  // and not cut short. A fourth part, even an empty one after a last dash, also spoils the date.
  for (const char* bad : {"24-01-01", "2024-13-01", "2024-00-10", "2024-01-32", "2024-01", "2024-01-01-", "2024/01/01",
                          "20a4-01-01", "2024-+-01", "2024--01", "2024-01-4294967297"})
    cases.push_back({air, bad, {date}});

  for (const auto& c : cases) {
    const auto got = metadata::check_field_value(c.field, c.value);
    std::vector<std::pair<T, std::string>> seen;
    for (const auto& e : got) {
      // Each error must name the field it came from, so a caller can place it without reading the
      // message.
      EXPECT_EQ(e.field_id, c.field.id);
      EXPECT_EQ(e.field_name, c.field.name);
      seen.emplace_back(e.error_type, e.message);
    }
    EXPECT_EQ(seen, c.want) << c.field.name << " with " << c.value.value_or("(none)");
  }
}

TEST(FieldValidation, CommandChecksTheStoredValuesInSortOrder) {
  test::TempDir dir;
  CatalogueApp app(dir.path());
  const std::string schema = app.ok("create_schema_from_template", {{"templateName", "News"}})["id"];
  auto fields = app.ok("get_schema_fields", {{"schemaId", schema}});
  auto id_of = [&](const std::string& name) {
    for (const auto& f : fields)
      if (f["name"] == name) return f["id"].get<std::string>();
    return std::string();
  };
  const json clip = {{"cardId", "A"}, {"clipId", "c1"}};
  auto check = [&] {
    json args = clip;
    args["schemaId"] = schema;
    return app.ok("validate_clip_fields", args);
  };
  const auto none = check();
  // Nothing is stored for the clip yet. Only the required field is reported; the optional ones
  // without a value give no error.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0], json({{"field_id", id_of("Slug")},
                           {"field_name", "Slug"},
                           {"error_type", "Required"},
                           {"message", "'Slug' is required"}}));
  // Both values break the rules of their fields, yet storing them succeeds. The check is made only
  // when validation is asked for, so the table may hold values that don't pass it.
  for (const auto& [name, value] : {std::pair{"Story Type", "PKGX"}, {"Air Date", "2024/01/01"}}) {
    json args = clip;
    args["fieldId"] = id_of(name);
    args["value"] = value;
    app.ok("set_clip_field_value", args);
  }
  // The errors follow the sort order of the fields, and a missing value takes its place among the
  // stored ones: Slug has no row at all and still comes first.
  EXPECT_EQ(names_of(check(), "message"), json({"'Slug' is required", "'PKGX' is not a valid option for 'Story Type'",
                                                "'Air Date' must be a valid date (YYYY-MM-DD)"}));
  // An unknown schema has no fields to check, so the reply is an empty list, the same as for a
  // clip whose values all pass.
  EXPECT_EQ(app.ok("validate_clip_fields", {{"schemaId", "nope"}, {"cardId", "A"}, {"clipId", "c1"}}), json::array());
}

}  // namespace
}  // namespace holvex::catalogue_test
