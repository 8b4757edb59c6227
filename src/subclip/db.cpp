/*
 * Reads and writes subclip rows with insert and select texts built from the field list of Subclip,
 * so that columns, bound values and row reading share one order. The lists hand their rows to
 * read_rows, while rename and delete return the count that execute reports.
 */
#include "subclip/db.hpp"

#include "db/record.hpp"

namespace holvex::subclip {

namespace {

const std::string& select_columns() {
  static const std::string sql = db::select_sql<Subclip>();
  return sql;
}

}  // namespace

Result<Subclip> subclip_from_row(const db::Row& row) { return db::read_row<Subclip>(row); }

Result<void> insert_subclip(db::Connection& c, const Subclip& s) {
  static const std::string insert = db::insert_sql<Subclip>();
  HOLVEX_TRY_VOID(c.execute(insert, db::params_of(s)));
  return {};
}

Result<std::vector<Subclip>> list_all_subclips(db::Connection& c) {
  // Rows with equal created_at fall back to rowid, which keeps their order the same between calls.
  HOLVEX_TRY(const auto rows, c.query(select_columns() + " ORDER BY created_at ASC, rowid ASC"));
  return db::read_rows<Subclip>(rows);
}

Result<std::vector<Subclip>> list_subclips_for_clip(db::Connection& c, const std::string& source_clip_id,
                                                    const std::string& source_card_id) {
  // The card is bound as ?1 and the clip as ?2, the reverse of the parameter order.
  HOLVEX_TRY(const auto rows,
             c.query(select_columns() +
                         " WHERE source_card_id = ?1 AND source_clip_id = ?2 ORDER BY created_at ASC, rowid ASC",
                     {source_card_id, source_clip_id}));
  return db::read_rows<Subclip>(rows);
}

// An unknown id gives 0, not an error.
Result<int> rename_subclip_row(db::Connection& c, const std::string& id, const std::string& name) {
  return c.execute("UPDATE subclips SET name = ?1 WHERE id = ?2", {name, id});
}

Result<int> delete_subclip_row(db::Connection& c, const std::string& id) {
  return c.execute("DELETE FROM subclips WHERE id = ?1", {id});
}

}  // namespace holvex::subclip
