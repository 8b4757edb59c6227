/*
 * Registers the handlers that create, list, rename and delete subclips, which are marked ranges of
 * a source clip. Two stores take part: the database table and the in-memory SubclipRegistry.
 * Creation writes the row and then the registry entry, while the two list handlers answer from the
 * table and turn to the registry only when the table gives no rows. Rename and delete go to both
 * stores and report not-found only if neither held the id.
 */
#include "subclip/registry.hpp"

#include "base/fields.hpp"
#include "base/time.hpp"
#include "base/util.hpp"
#include "bridge/dispatch.hpp"
#include "commands/registry.hpp"
#include "commands/rename.hpp"
#include "db/database.hpp"
#include "subclip/db.hpp"

namespace holvex::commands {

namespace {

using subclip::Subclip;
using subclip::SubclipRegistry;

}  // namespace

void register_subclip_commands(bridge::Dispatcher& d) {
  d.set_handler("create_subclip", [](bridge::CallContext& c) -> Result<ojson> {
    Subclip s;
    s.source_clip_id = c.get<std::string>("sourceClipId");
    s.source_card_id = c.get<std::string>("sourceCardId");
    s.name = c.get<std::string>("name");
    HOLVEX_TRY_VOID(check_new_name("A subclip's name", s.name));
    s.mark_in = c.get<std::uint64_t>("markIn");
    s.mark_out = c.get<std::uint64_t>("markOut");
    // Equal marks are refused as well: 100 to 100 fails, 100 to 101 passes. Since mark_in is below
    // mark_out from here on, testing mark_out alone against the limit covers both.
    if (s.mark_out <= s.mark_in) return fail(AppError::Subclip("mark_out must be greater than mark_in"));
    // The table keeps marks as signed 64-bit integers: a larger one would list back as 0.
    if (s.mark_out > subclip::kMaxMark)
      return fail(AppError::Subclip("mark_in and mark_out must not exceed {}", subclip::kMaxMark));
    s.id = base::uuid_v4();
    s.created_at = base::now_utc_z();
    // The row goes in first: if the insert fails, the handler returns here and the registry never
    // lists a subclip that was not stored.
    HOLVEX_TRY_VOID(c.service<db::Database>().with([&](db::Connection& conn) { return subclip::insert_subclip(conn, s); }));
    c.service<SubclipRegistry>().insert(s);
    return s.to_json();
  });

  d.set_handler("get_subclips", [](bridge::CallContext& c) -> Result<ojson> {
    const auto clip = c.get<std::string>("sourceClipId");
    // A clip is known by its card and its id, as its marks and tags are.
    const auto card = c.get<std::string>("sourceCardId");
    HOLVEX_TRY(const auto stored, c.service<db::Database>().with([&](db::Connection& conn) {
      return subclip::list_subclips_for_clip(conn, clip, card);
    }));
    // The two sources are not merged: a single stored row for this clip is enough for the registry
    // to be left out of the answer.
    if (!stored.empty()) return base::write_field_value(stored);
    return base::write_field_value(c.service<SubclipRegistry>().list_for_clip(clip, card));
  });

  d.set_handler("get_all_subclips", [](bridge::CallContext& c) -> Result<ojson> {
    HOLVEX_TRY(const auto stored,
               c.service<db::Database>().with([](db::Connection& conn) { return subclip::list_all_subclips(conn); }));
    if (!stored.empty()) return base::write_field_value(stored);
    return base::write_field_value(c.service<SubclipRegistry>().list_all());
  });

  d.set_handler("rename_subclip", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("subclipId");
    const auto name = c.get<std::string>("newName");
    HOLVEX_TRY_VOID(check_new_name("A subclip's name", name));
    HOLVEX_TRY(const int changed, c.service<db::Database>().with([&](db::Connection& conn) {
      return subclip::rename_subclip_row(conn, id, name);
    }));
    // Reached only once the database call has succeeded, and run even if it changed no row,
    // because the id may be held by the registry alone.
    const bool held = c.service<SubclipRegistry>().set_name(id, name);
    if (changed == 0 && !held) return fail(AppError::NotFound("Subclip {} not found", id));
    return ojson(nullptr);
  });

  d.set_handler("delete_subclip", [](bridge::CallContext& c) -> Result<ojson> {
    const auto id = c.get<std::string>("subclipId");
    const bool held = c.service<SubclipRegistry>().remove(id);
    HOLVEX_TRY(const int deleted, c.service<db::Database>().with([&](db::Connection& conn) {
      return subclip::delete_subclip_row(conn, id);
    }));
    // One store holding the id is enough for success, so a count of 0 rows is an error only
    // together with `held` being false.
    if (deleted == 0 && !held) return fail(AppError::NotFound("Subclip {} not found", id));
    return ojson(nullptr);
  });
}

}  // namespace holvex::commands
