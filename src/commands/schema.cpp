/*
 * Serves the commands that manage metadata schemas, their fields and the values clips hold for
 * them. Most handlers follow one path: read and check the arguments, run one store function
 * through `locked`, then turn the result into JSON with the lock released. The active schema is
 * the exception, being kept in the card state under that state's own lock and not in the
 * registry's database. Names are checked for length before the lock is taken, so a refused name
 * never reaches the store.
 */
#include "metadata/schema.hpp"

#include <mutex>

#include "base/fields.hpp"
#include "base/log.hpp"
#include "bridge/dispatch.hpp"
#include "card/app_state.hpp"
#include "commands/registry.hpp"
#include "commands/rename.hpp"
#include "model/clip_ref.hpp"

namespace holvex::commands {

namespace {

using metadata::SchemaRegistry;

// Every schema command runs its store work under the registry's lock.
template <class F>
auto locked(bridge::CallContext& c, F&& fn) {
  // Holds the registry's lock for exactly as long as fn runs. The plain `auto` return hands the
  // result back by value, so callers can go on using it after the lock is released; fn should not
  // return a pointer or reference into what the lock guards.
  auto& reg = c.service<SchemaRegistry>();
  std::lock_guard lock(reg.mu);
  return fn(*reg.db);
}

// Without the argument there is no type, and the update then carries none. add_schema_field, where
// the type is required, converts its text directly instead.
std::optional<metadata::FieldType> field_type_arg(const bridge::CallContext& c) {
  const auto text = c.opt<std::string>("fieldType");
  if (!text) return std::nullopt;
  return metadata::field_type_from_text(*text);
}

// Missing key: unchanged; null: cleared; a value: replaced.
template <class T>
metadata::Change<T> change_arg(const bridge::CallContext& c, std::string_view key) {
  // Whether the key was given is asked first, since a missing key and a null mean different
  // things. For "options", leaving it out keeps the list, null clears it, and [] sets a list that
  // is present but empty.
  if (!c.given(key)) return metadata::Change<T>::keep();
  const json& v = c.arg(key);
  if (v.is_null()) return metadata::Change<T>::clear();
  return metadata::Change<T>::set(v.get<T>());
}

}  // namespace

void register_schema_commands(bridge::Dispatcher& d) {
  // Takes no lock, as the names do not come from the registry's database.
  d.set_handler("get_available_templates", [](bridge::CallContext&) -> Result<ojson> {
    return ojson(metadata::template_names());
  });

  d.set_handler("create_schema_from_template", [](bridge::CallContext& c) -> Result<ojson> {
    const auto name = c.get<std::string>("templateName");
    HOLVEX_TRY(const auto s, locked(c, [&](db::Database& db) { return metadata::create_template_schema(db, name); }));
    return s.to_json();
  });

  d.set_handler("create_schema", [](bridge::CallContext& c) -> Result<ojson> {
    const auto name = c.get<std::string>("name");
    // The check returns its error from the handler, so nothing is inserted under a name that is
    // too long.
    HOLVEX_TRY_VOID(check_new_name("A schema's name", name));
    const auto description = c.opt<std::string>("description");
    HOLVEX_TRY(const auto s, locked(c, [&](db::Database& db) { return metadata::insert_schema(db, name, description); }));
    return s.to_json();
  });

  d.set_handler("update_schema", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    const auto name = c.opt<std::string>("name");
    // An update may leave the name out, so this uses the check that accepts an absent name.
    HOLVEX_TRY_VOID(check_changed_name("A schema's name", name));
    const auto description = c.opt<std::string>("description");
    HOLVEX_TRY(const auto s, locked(c, [&](db::Database& db) {
                 return metadata::update_schema_record(db, id, name, description);
               }));
    return s.to_json();
  });

  d.set_handler("delete_schema", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("id");
    HOLVEX_TRY_VOID(locked(c, [&](db::Database& db) { return metadata::delete_schema_cascade(db, id); }));
    return ojson(nullptr);
  });

  d.set_handler("get_all_schemas", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const auto list, locked(c, [&](db::Database& db) { return metadata::list_schemas(db); }));
    return base::write_field_value(list);
  });

  d.set_handler("add_schema_field", [](bridge::CallContext& c) -> Result<ojson> {
    const auto schema_id = c.get<std::string>("schemaId");
    const auto name = c.get<std::string>("name");
    HOLVEX_TRY_VOID(check_new_name("A field's name", name));
    // The type, the required flag and the sort order have to be given for a new field, while its
    // options and default value may be left out.
    const auto type = metadata::field_type_from_text(c.get<std::string>("fieldType"));
    const auto required = c.get<bool>("required");
    const auto sort = c.get<std::int32_t>("sortOrder");
    const auto options = c.opt<std::vector<std::string>>("options");
    const auto default_value = c.opt<std::string>("defaultValue");
    HOLVEX_TRY(const auto f, locked(c, [&](db::Database& db) {
                 return metadata::insert_schema_field(db, schema_id, name, type, required, sort, options, default_value);
               }));
    return f.to_json();
  });

  d.set_handler("update_schema_field", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("fieldId");
    // The update is gathered completely before the lock is taken, so a bad argument fails without
    // holding up other schema commands.
    metadata::FieldUpdate u;
    u.name = c.opt<std::string>("name");
    HOLVEX_TRY_VOID(check_changed_name("A field's name", u.name));
    u.field_type = field_type_arg(c);
    u.required = c.opt<bool>("required");
    u.sort_order = c.opt<std::int32_t>("sortOrder");
    // Options and the default value can be removed from a field, so they need the three states of
    // change_arg. The name, type, required flag and sort order can only be left alone or replaced,
    // for which a plain optional is enough.
    u.options = change_arg<std::vector<std::string>>(c, "options");
    u.default_value = change_arg<std::string>(c, "defaultValue");
    HOLVEX_TRY(const auto f,
               locked(c, [&](db::Database& db) { return metadata::update_schema_field_record(db, id, u); }));
    return f.to_json();
  });

  d.set_handler("remove_schema_field", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("fieldId");
    HOLVEX_TRY_VOID(locked(c, [&](db::Database& db) { return metadata::delete_schema_field_record(db, id); }));
    return ojson(nullptr);
  });

  d.set_handler("get_schema_fields", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("schemaId");
    HOLVEX_TRY(const auto list, locked(c, [&](db::Database& db) { return metadata::list_schema_fields(db, id); }));
    return base::write_field_value(list);
  });

  d.set_handler("set_active_schema", [](bridge::CallContext& c) -> Result<ojson> {
    auto id = c.opt<std::string>("schemaId");
    // Taking the card state's lock can itself fail, and the command then ends with that error and
    // the active schema unchanged. `state` holds the lock until the handler returns.
    HOLVEX_TRY(auto state, c.service<card::AppState>().lock());
    // Calling without a schema id stores an empty optional, which is how the active schema is
    // unset.
    state->active_schema_id = std::move(id);
    return ojson(nullptr);
  });

  d.set_handler("get_active_schema", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(auto state, c.service<card::AppState>().lock());
    // Having no active schema is an ordinary reply and not an error.
    return json_opt(state->active_schema_id);
  });

  d.set_handler("export_schema", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("schemaId");
    // The export is put together in one hold of the lock, so no other schema command can change
    // the schema or its fields halfway through.
    HOLVEX_TRY(const auto e, locked(c, [&](db::Database& db) { return metadata::build_schema_export(db, id); }));
    return e.to_json();
  });

  d.set_handler("import_schema", [](bridge::CallContext& c) -> Result<ojson> {
    // The export is read and checked before the lock is taken; a malformed one is refused without
    // touching the database.
    HOLVEX_TRY(const auto e, metadata::read_schema_export_arg(c.arg("export"), c.source()));
    HOLVEX_TRY(const auto s, locked(c, [&](db::Database& db) { return metadata::import_schema_export(db, e); }));
    return s.to_json();
  });

  d.set_handler("validate_clip_fields", [](bridge::CallContext& c) -> Result<ojson> {
    const auto schema_id = c.get<std::string>("schemaId");
    const auto card_id = c.get<std::string>("cardId");
    const auto clip_id = c.get<std::string>("clipId");
    // The findings are the command's normal reply; it fails only when the validation itself could
    // not be run.
    HOLVEX_TRY(const auto list, locked(c, [&](db::Database& db) {
                 return metadata::validate_clip_field_values(db, schema_id, card_id, clip_id);
               }));
    return base::write_field_value(list);
  });

  d.set_handler("set_clip_field_value", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card_id = c.get<std::string>("cardId");
    const auto clip_id = c.get<std::string>("clipId");
    const auto field_id = c.get<std::string>("fieldId");
    const auto value = c.get<std::string>("value");
    HOLVEX_TRY(const auto v, locked(c, [&](db::Database& db) {
                 return metadata::upsert_clip_field_value(db, card_id, clip_id, field_id, value);
               }));
    return v.to_json();
  });

  d.set_handler("bulk_set_clip_field_value", [](bridge::CallContext& c) -> Result<ojson> {
    std::vector<model::ClipRef> refs;
    // Every reference is converted before the first write, so one that cannot be read stops the
    // command while nothing has been changed.
    for (const auto& v : c.arg("clipRefs")) refs.push_back(model::ClipRef::from_argument(v));
    const auto field_id = c.get<std::string>("fieldId");
    const auto value = c.get<std::string>("value");
    // One hold of the lock covers the whole batch, so other schema commands wait until it ends and
    // cannot work between two of its writes. A very long list therefore delays them.
    return locked(c, [&](db::Database& db) -> Result<ojson> {
      ojson out = ojson::array();
      for (const auto& ref : refs) {
        // The first failure ends the batch. With three clips where the second fails, the third is
        // not tried and the reply is the error alone, without the first clip's value. The warning
        // names the clip, which the error passed on may not.
        auto v = metadata::upsert_clip_field_value(db, ref.card_id, ref.clip_id, field_id, value);
        if (!v) {
          base::log::logger("holvex_lib::commands::schema")
              ->warn("bulk_set_clip_field_value failed for {}::{}: {}", ref.card_id, ref.clip_id, v.error().message());
          return fail(v.error());
        }
        // Values are listed in the order of the references, and a clip named twice is written and
        // listed twice. An empty list of references gives [].
        out.push_back(v->to_json());
      }
      return out;
    });
  });

  d.set_handler("get_clip_field_values", [](bridge::CallContext& c) -> Result<ojson> {
    const auto card_id = c.get<std::string>("cardId");
    const auto clip_id = c.get<std::string>("clipId");
    HOLVEX_TRY(const auto list, locked(c, [&](db::Database& db) {
                 return metadata::list_clip_field_values(db, card_id, clip_id);
               }));
    return base::write_field_value(list);
  });
}

}  // namespace holvex::commands
