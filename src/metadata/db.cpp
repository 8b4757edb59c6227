/*
 * Moves ClipMetadata records between memory and two SQLite tables: one row per clip in
 * clip_metadata, and one row per tag in clip_tags, joined by card_id and clip_id. The writers are
 * upserts, so they work whether or not the clip has a row yet. Where tags change together with the
 * row, both happen in one transaction. Tags are read back by rowid, which keeps the order in which
 * they were inserted. Reading a single clip is strict and reports any bad value, while reading the
 * whole table sets bad rows aside and goes on.
 */
#include "metadata/db.hpp"

#include <fmt/format.h>

#include <map>

namespace holvex::metadata {

namespace {

// The conflict clause updates the row in place, where a REPLACE would delete it and insert a new
// one. The parameters follow the order of the column list.
constexpr const char* kUpsertRow =
    "INSERT INTO clip_metadata (card_id, clip_id, rating, color_label, notes, circle_take, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (card_id, clip_id) DO UPDATE SET rating = excluded.rating, color_label = excluded.color_label, "
    "notes = excluded.notes, circle_take = excluded.circle_take, updated_at = excluded.updated_at";

// Reads columns by position, so each SELECT that feeds it must list the same seven columns in the
// same order. Tags are left empty for the caller to fill.
Result<ClipMetadata> record_of(const db::Row& row) {
  ClipMetadata m;
  HOLVEX_TRY(m.card_id, row.text(0));
  HOLVEX_TRY(m.clip_id, row.text(1));
  HOLVEX_TRY(const auto rating, row.i64(2));
  // Checked before the narrowing cast, which would otherwise wrap: 300 would become 44.
  if (rating < 0 || rating > 255) return fail(AppError::Database("rating {} is outside 0 to 255", rating));
  m.rating = static_cast<std::uint8_t>(rating);
  HOLVEX_TRY(const auto label, row.opt_text(3));
  // Text that names no known label gives a record without a label, not an error.
  if (label) m.color_label = parse_color_label(*label);
  HOLVEX_TRY(const auto notes, row.opt_text(4));
  m.notes = notes.value_or("");
  HOLVEX_TRY(m.circle_take, row.flag(5));
  HOLVEX_TRY(m.updated_at, row.text(6));
  return m;
}

// Names the row as far as its ids can be read.
std::string row_name(const db::Row& row) {
  auto part = [&](std::size_t i) {
    auto t = row.opt_text(i);
    return t && *t ? **t : std::string("?");
  };
  return part(0) + "::" + part(1);
}

}  // namespace

Result<void> write_clip_metadata_row(db::Connection& c, const ClipMetadata& r) {
  std::optional<std::string> label;
  if (r.color_label) label = serialize_color_label(*r.color_label);
  HOLVEX_TRY_VOID(c.execute(kUpsertRow, {r.card_id, r.clip_id, r.rating, label, r.notes, r.circle_take, r.updated_at}));
  return {};
}

Result<void> write_clip_metadata_with_tags(db::Connection& c, const ClipMetadata& r) {
  return c.transaction([&](db::Connection& t) -> Result<void> {
    HOLVEX_TRY_VOID(write_clip_metadata_row(t, r));
    // The old list is cleared and the new one inserted in its order, so rowid order matches the
    // record's order again.
    HOLVEX_TRY_VOID(t.execute("DELETE FROM clip_tags WHERE card_id = ?1 AND clip_id = ?2", {r.card_id, r.clip_id}));
    for (const auto& tag : r.tags)
      HOLVEX_TRY_VOID(
          t.execute("INSERT INTO clip_tags (card_id, clip_id, tag) VALUES (?1, ?2, ?3)", {r.card_id, r.clip_id, tag}));
    return {};
  });
}

Result<void> write_clip_metadata_field(db::Connection& c, const ClipMetadata& r, MetadataField field,
                                       const TagEdit& tags) {
  // A column name cannot be a bound parameter, so it is formatted into the text. It must come from
  // the fixed names in the switch below; the values themselves are bound.
  const auto upsert = [&](std::string_view column, db::Param value) -> Result<void> {
    HOLVEX_TRY_VOID(c.execute(fmt::format("INSERT INTO clip_metadata (card_id, clip_id, {0}, updated_at) "
                                          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (card_id, clip_id) DO UPDATE SET "
                                          "{0} = excluded.{0}, updated_at = excluded.updated_at",
                                          column),
                              {r.card_id, r.clip_id, std::move(value), r.updated_at}));
    return {};
  };
  switch (field) {
    case MetadataField::Rating: return upsert("rating", r.rating);
    case MetadataField::ColorLabel: {
      std::optional<std::string> label;
      if (r.color_label) label = serialize_color_label(*r.color_label);
      return upsert("color_label", label);
    }
    case MetadataField::Notes: return upsert("notes", r.notes);
    case MetadataField::CircleTake: return upsert("circle_take", r.circle_take);
    // Tags live in the other table and need several statements, so they leave the switch for the
    // transaction below. The other fields need one statement each, which is atomic by itself.
    case MetadataField::Tags: break;
  }
  return c.transaction([&](db::Connection& t) -> Result<void> {
    // The row is written even though only tags change: both readers start from clip_metadata and
    // would not show tags of a clip without a row.
    HOLVEX_TRY_VOID(t.execute("INSERT INTO clip_metadata (card_id, clip_id, updated_at) VALUES (?1, ?2, ?3) "
                              "ON CONFLICT (card_id, clip_id) DO UPDATE SET updated_at = excluded.updated_at",
                              {r.card_id, r.clip_id, r.updated_at}));
    // With stored tags a and b, a whole record of b and c clears both and inserts b and c. Without
    // `whole`, adding c and removing a deletes only a, so b survives although the caller never saw
    // it.
    if (tags.whole)
      HOLVEX_TRY_VOID(t.execute("DELETE FROM clip_tags WHERE card_id = ?1 AND clip_id = ?2", {r.card_id, r.clip_id}));
    for (const auto& tag : tags.removed)
      HOLVEX_TRY_VOID(t.execute("DELETE FROM clip_tags WHERE card_id = ?1 AND clip_id = ?2 AND tag = ?3",
                                {r.card_id, r.clip_id, tag}));
    // When `whole` is set, `added` is ignored, because the record's list already includes the
    // change.
    for (const auto& tag : tags.whole ? r.tags : tags.added)
      HOLVEX_TRY_VOID(t.execute("INSERT OR IGNORE INTO clip_tags (card_id, clip_id, tag) VALUES (?1, ?2, ?3)",
                                {r.card_id, r.clip_id, tag}));
    return {};
  });
}

Result<std::optional<ClipMetadata>> read_clip_metadata(db::Connection& c, const model::ClipRef& clip) {
  HOLVEX_TRY(const auto row, c.query_opt("SELECT card_id, clip_id, rating, color_label, notes, circle_take, "
                                         "updated_at FROM clip_metadata WHERE card_id = ?1 AND clip_id = ?2",
                                         {clip.card_id, clip.clip_id}));
  // No row is a normal answer and differs from the error below, which means a row exists but
  // cannot be read. MetadataRegistry::change relies on that difference.
  if (!row) return std::optional<ClipMetadata>();
  HOLVEX_TRY(auto record, record_of(*row));
  HOLVEX_TRY(const auto tags, c.query("SELECT tag FROM clip_tags WHERE card_id = ?1 AND clip_id = ?2 ORDER BY rowid",
                                      {clip.card_id, clip.clip_id}));
  for (const auto& t : tags) {
    // An unreadable tag fails the whole read, so a caller never takes a shortened list for the
    // complete one and writes it back.
    HOLVEX_TRY(auto tag, t.text(0));
    record.tags.push_back(std::move(tag));
  }
  return std::optional<ClipMetadata>(std::move(record));
}

Result<StoredClipMetadata> read_clip_metadata_rows(db::Connection& c) {
  StoredClipMetadata out;
  HOLVEX_TRY(const auto rows,
             c.query("SELECT card_id, clip_id, rating, color_label, notes, circle_take, updated_at FROM clip_metadata"));
  // Holds positions, not pointers, since the vector may move its records as it grows.
  std::map<model::ClipRef, std::size_t> index;
  for (const auto& row : rows) {
    auto record = record_of(row);
    if (!record) {
      out.skipped.push_back(fmt::format("{}: {}", row_name(row), record.error().message()));
      continue;
    }
    // The position is noted before the push, when the size equals the index the record is about to
    // get.
    index[{record->card_id, record->clip_id}] = out.records.size();
    out.records.push_back(std::move(*record));
  }
  HOLVEX_TRY(const auto tags, c.query("SELECT card_id, clip_id, tag FROM clip_tags ORDER BY rowid"));
  for (const auto& row : tags) {
    auto card = row.text(0);
    auto clip = row.text(1);
    auto tag = row.text(2);
    // An unreadable tag row is dropped without a line in `skipped`.
    if (!card || !clip || !tag) continue;
    // Tags of a skipped clip, or of one without a row, find no index entry and are left out.
    if (auto it = index.find({*card, *clip}); it != index.end()) out.records[it->second].tags.push_back(*tag);
  }
  return out;
}

}  // namespace holvex::metadata
