/*
 * Keeps the ratings, labels, notes, circle takes and tags of clips in memory and writes each edit
 * through to the database. Every setter goes through change(), which edits a copy of the record,
 * writes only the edited field, and updates the held record once the write has succeeded. A clip
 * that is not in memory is first looked up in the database, so an edit does not hide what is
 * already stored. A separate collection, all_tags_, lists tags for look-up: loading and adding
 * extend it, and rebuild_tag_index computes it afresh.
 */
#include "metadata/registry.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/util.hpp"
#include "db/database.hpp"
#include "metadata/db.hpp"

namespace holvex::metadata {

namespace {

// These names are the text stored in the color_label column. Renaming one would make rows already
// written read back without a label.
constexpr std::array<std::pair<ColorLabel, const char*>, 6> kLabels = {{
    {ColorLabel::Red, "Red"},
    {ColorLabel::Orange, "Orange"},
    {ColorLabel::Yellow, "Yellow"},
    {ColorLabel::Green, "Green"},
    {ColorLabel::Blue, "Blue"},
    {ColorLabel::Purple, "Purple"},
}};

auto log() { return base::log::logger("holvex_lib::metadata"); }

}  // namespace

std::string serialize_color_label(ColorLabel label) {
  for (const auto& [l, name] : kLabels)
    if (l == label) return name;
  // Reached only by a value that is not in the table, such as an enumerator added without a name
  // here.
  return "Red";
}

// The match is exact, so "red" is not a label.
std::optional<ColorLabel> parse_color_label(std::string_view text) {
  for (const auto& [l, name] : kLabels)
    if (text == name) return l;
  return std::nullopt;
}

ojson ClipMetadata::to_json() const { return base::write_fields(*this); }

std::shared_ptr<MetadataRegistry> MetadataRegistry::load(std::shared_ptr<db::Database> db) {
  std::shared_ptr<MetadataRegistry> reg(new MetadataRegistry(db));
  auto stored = db->with([](db::Connection& c) { return read_clip_metadata_rows(c); });
  // A failed read gives an empty registry rather than an error. change() then fetches each clip
  // from the database as it is edited.
  if (!stored) return reg;
  for (const auto& line : stored->skipped) log()->error("Skipped an unreadable clip_metadata row {}", line);
  for (auto& r : stored->records) {
    for (const auto& tag : r.tags) reg->all_tags_.insert(tag);
    // The key is built, and the tags indexed, before the record is moved away.
    model::ClipRef key{r.card_id, r.clip_id};
    reg->entries_[std::move(key)] = std::move(r);
  }
  return reg;
}

// Looks in memory only, so a row that was skipped at load is not found here.
std::optional<ClipMetadata> MetadataRegistry::find(const model::ClipRef& clip) const {
  auto it = entries_.find(clip);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Calls `apply` exactly once, on a copy. `added` and `removed` repeat a tag edit as a difference,
// which is what gets written if the stored list could not be read. Being a template defined here,
// it can be used only by methods in this file.
template <class F>
Result<ClipMetadata> MetadataRegistry::change(const model::ClipRef& clip, MetadataField field, F&& apply,
                                              const std::vector<std::string>& added,
                                              const std::vector<std::string>& removed) {
  auto it = entries_.find(clip);
  ClipMetadata next;
  next.card_id = clip.card_id;
  next.clip_id = clip.clip_id;
  // A clip the registry does not hold may still have a row (the start-up read failed, or
  // its row was unreadable): read it first. Unreadable, only the edited field is known.
  bool known = true;
  if (it != entries_.end()) {
    next = it->second;
  } else {
    auto stored = db_->with([&](db::Connection& c) { return read_clip_metadata(c, clip); });
    if (!stored) {
      // An unreadable row is not the same as no row. With no row, the new record really is
      // complete and `known` stays true.
      known = false;
      log()->warn("Clip metadata of {}::{} could not be read; only the edited field is written: {}", clip.card_id,
                  clip.clip_id, stored.error().message());
    } else if (*stored) {
      next = std::move(**stored);
    }
  }
  apply(next);
  next.updated_at = base::now_utc_z();
  // `known` becomes `whole`: the stored tags are replaced only when `next` was built from the full
  // list.
  const TagEdit tags{known, added, removed};
  auto written = db_->with([&](db::Connection& c) { return write_clip_metadata_field(c, next, field, tags); });
  if (!written) {
    log()->error("{}{}",
                 field == MetadataField::Tags ? "Failed to persist metadata to DB: "
                                              : "Failed to persist metadata fields to DB: ",
                 written.error().message());
    // The held record has not been touched yet, so after a failed write memory still matches what
    // was there before.
    return fail(written.error());
  }
  // With `known` false, `next` has defaults in the fields that were not read. It is returned but
  // not kept, so the next edit tries the database again.
  if (known) entries_[clip] = next;
  return next;
}

Result<ClipMetadata> MetadataRegistry::set_rating(const model::ClipRef& clip, std::uint8_t rating) {
  // Ratings above 5 are lowered to it: 9 is stored as 5. Loading does not do this, so a stored row
  // may hold up to 255.
  return change(clip, MetadataField::Rating, [&](ClipMetadata& m) { m.rating = std::min<std::uint8_t>(rating, 5); });
}

Result<ClipMetadata> MetadataRegistry::set_color_label(const model::ClipRef& clip, std::optional<ColorLabel> label) {
  return change(clip, MetadataField::ColorLabel, [&](ClipMetadata& m) { m.color_label = label; });
}

Result<ClipMetadata> MetadataRegistry::set_notes(const model::ClipRef& clip, std::string notes) {
  // Moving out of the captured text is fine only because change() calls this once.
  return change(clip, MetadataField::Notes, [&](ClipMetadata& m) { m.notes = std::move(notes); });
}

Result<ClipMetadata> MetadataRegistry::set_circle_take(const model::ClipRef& clip, bool circle_take) {
  return change(clip, MetadataField::CircleTake, [&](ClipMetadata& m) { m.circle_take = circle_take; });
}

Result<ClipMetadata> MetadataRegistry::add_tags(const model::ClipRef& clip, const std::vector<std::string>& tags) {
  std::vector<std::string> added;
  for (const auto& given : tags) {
    std::string tag = base::trim_lower_unicode(given);
    // Texts that fold to the same tag are kept once, and empty ones are dropped. Even if none
    // remain, change() still runs and updates updated_at.
    if (tag.empty() || std::find(added.begin(), added.end(), tag) != added.end()) continue;
    added.push_back(std::move(tag));
  }
  auto r = change(
      clip, MetadataField::Tags,
      [&](ClipMetadata& m) {
        for (const auto& tag : added)
          if (std::find(m.tags.begin(), m.tags.end(), tag) == m.tags.end()) m.tags.push_back(tag);
      },
      added, {});
  // Indexed only after the write succeeded, so a failed edit leaves no tag behind in all_tags_.
  if (r)
    for (const auto& tag : r->tags) all_tags_.insert(tag);
  return r;
}

// The names are folded the same way as in add_tags, so they match what that method stored.
// all_tags_ is left alone, since another clip may still use the tag; rebuild_tag_index drops those
// no longer held.
Result<ClipMetadata> MetadataRegistry::remove_tags(const model::ClipRef& clip, const std::vector<std::string>& tags) {
  std::vector<std::string> gone;
  for (const auto& given : tags) gone.push_back(base::trim_lower_unicode(given));
  return change(
      clip, MetadataField::Tags,
      [&](ClipMetadata& m) {
        std::erase_if(m.tags, [&](const std::string& t) { return std::find(gone.begin(), gone.end(), t) != gone.end(); });
      },
      {}, gone);
}

// Counts only the records in memory, so a tag whose clip is not held there drops out of the list.
void MetadataRegistry::rebuild_tag_index() {
  all_tags_.clear();
  for (const auto& [key, m] : entries_)
    for (const auto& tag : m.tags) all_tags_.insert(tag);
}

std::vector<ClipMetadata> MetadataRegistry::all() const {
  std::vector<ClipMetadata> out;
  out.reserve(entries_.size());
  for (const auto& [key, m] : entries_) out.push_back(m);
  return out;
}

std::vector<std::string> MetadataRegistry::all_tags() const { return {all_tags_.begin(), all_tags_.end()}; }

}  // namespace holvex::metadata
