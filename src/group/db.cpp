/*
 * Turns ClipGroup values into rows of two tables and back, the refs being tied to their group by
 * group_id. Reading folds joined rows into groups, and writing a new group stores its row before
 * its refs. Each function works on the connection it is given and returns errors to the caller.
 */
#include "group/db.hpp"

namespace holvex::group {

Result<std::vector<ClipGroup>> read_groups(db::Connection& c) {
  // The left join keeps groups without refs. Ordering by the group's rowid first keeps its rows
  // together, which the loop below depends on.
  HOLVEX_TRY(const auto rows, c.query("SELECT g.id, g.name, g.created_at, r.card_id, r.clip_id\n"
                                      "FROM clip_groups g\n"
                                      "LEFT JOIN clip_group_refs r ON r.group_id = g.id\n"
                                      "ORDER BY g.rowid, r.rowid"));
  std::vector<ClipGroup> out;
  for (const auto& row : rows) {
    HOLVEX_TRY(auto id, row.text(0));
    // Compares with the last group only: rows A/r1, A/r2, B/null give A with two refs and B with
    // none.
    if (out.empty() || out.back().id != id) {
      ClipGroup g;
      g.id = std::move(id);
      HOLVEX_TRY(g.name, row.text(1));
      HOLVEX_TRY(g.created_at, row.text(2));
      out.push_back(std::move(g));
    }
    HOLVEX_TRY(auto card, row.opt_text(3));
    HOLVEX_TRY(auto clip, row.opt_text(4));
    // Both columns are null for a group without refs.
    if (card && clip) out.back().clip_refs.push_back({std::move(*card), std::move(*clip)});
  }
  return out;
}

Result<void> insert_group_rows(db::Connection& c, const ClipGroup& g) {
  return c.transaction([&](db::Connection& t) -> Result<void> {
    HOLVEX_TRY_VOID(
        t.execute("INSERT INTO clip_groups (id, name, created_at) VALUES (?1, ?2, ?3)", {g.id, g.name, g.created_at}));
    // Must use t, so that the refs belong to the same transaction as the group row.
    for (const auto& ref : g.clip_refs) HOLVEX_TRY_VOID(insert_clip_ref_row(t, g.id, ref));
    return {};
  });
}

// An id that matches no row gives 0, not an error.
Result<int> delete_group_row(db::Connection& c, const std::string& id) {
  return c.execute("DELETE FROM clip_groups WHERE id = ?1", {id});
}

Result<int> update_group_name(db::Connection& c, const std::string& id, const std::string& name) {
  return c.execute("UPDATE clip_groups SET name = ?1 WHERE id = ?2", {name, id});
}

Result<void> insert_clip_ref_row(db::Connection& c, const std::string& group_id, const model::ClipRef& ref) {
  HOLVEX_TRY_VOID(c.execute("INSERT INTO clip_group_refs (group_id, card_id, clip_id) VALUES (?1, ?2, ?3)",
                            {group_id, ref.card_id, ref.clip_id}));
  return {};
}

Result<int> delete_clip_ref_row(db::Connection& c, const std::string& group_id, const model::ClipRef& ref) {
  return c.execute("DELETE FROM clip_group_refs WHERE group_id = ?1 AND card_id = ?2 AND clip_id = ?3",
                   {group_id, ref.card_id, ref.clip_id});
}

}  // namespace holvex::group
