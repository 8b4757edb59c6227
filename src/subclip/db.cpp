#include "subclip/db.hpp"

namespace holvex::subclip {

namespace {

constexpr const char* kColumns =
    "SELECT id, source_clip_id, source_card_id, name, mark_in, mark_out, created_at FROM subclips";

Result<std::vector<Subclip>> read_all(const std::vector<db::Row>& rows) {
  std::vector<Subclip> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    HOLVEX_TRY(auto s, subclip_from_row(row));
    out.push_back(std::move(s));
  }
  return out;
}

std::uint64_t mark_of(std::int64_t stored) { return stored < 0 ? 0 : static_cast<std::uint64_t>(stored); }

}  // namespace

Result<Subclip> subclip_from_row(const db::Row& row) {
  Subclip s;
  HOLVEX_TRY(s.id, row.text(0));
  HOLVEX_TRY(s.source_clip_id, row.text(1));
  HOLVEX_TRY(s.source_card_id, row.text(2));
  HOLVEX_TRY(s.name, row.text(3));
  HOLVEX_TRY(const auto in, row.i64(4));
  HOLVEX_TRY(const auto out, row.i64(5));
  s.mark_in = mark_of(in);
  s.mark_out = mark_of(out);
  HOLVEX_TRY(s.created_at, row.text(6));
  return s;
}

Result<void> insert_subclip(db::Connection& c, const Subclip& s) {
  HOLVEX_TRY_VOID(c.execute("INSERT INTO subclips (id, source_clip_id, source_card_id, name, mark_in, mark_out, "
                            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            {s.id, s.source_clip_id, s.source_card_id, s.name, static_cast<std::int64_t>(s.mark_in),
                             static_cast<std::int64_t>(s.mark_out), s.created_at}));
  return {};
}

Result<std::vector<Subclip>> list_all_subclips(db::Connection& c) {
  HOLVEX_TRY(const auto rows, c.query(std::string(kColumns) + " ORDER BY created_at ASC, rowid ASC"));
  return read_all(rows);
}

Result<std::vector<Subclip>> list_subclips_for_clip(db::Connection& c, const std::string& source_clip_id,
                                                    const std::optional<std::string>& source_card_id) {
  if (!source_card_id) {
    HOLVEX_TRY(const auto rows, c.query(std::string(kColumns) +
                                            " WHERE source_clip_id = ?1 ORDER BY created_at ASC, rowid ASC",
                                        {source_clip_id}));
    return read_all(rows);
  }
  HOLVEX_TRY(const auto rows,
             c.query(std::string(kColumns) +
                         " WHERE source_card_id = ?1 AND source_clip_id = ?2 ORDER BY created_at ASC, rowid ASC",
                     {*source_card_id, source_clip_id}));
  return read_all(rows);
}

Result<int> rename_subclip_row(db::Connection& c, const std::string& id, const std::string& name) {
  return c.execute("UPDATE subclips SET name = ?1 WHERE id = ?2", {name, id});
}

Result<int> delete_subclip_row(db::Connection& c, const std::string& id) {
  return c.execute("DELETE FROM subclips WHERE id = ?1", {id});
}

}  // namespace holvex::subclip
