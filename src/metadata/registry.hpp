#pragma once
// The operator's marks on clips (rating, colour label, notes, circle take, tags), held in
// memory and written to clip_metadata and clip_tags. A change is written first and reaches
// memory only when the write succeeded, so what a command answers is what the next start
// reads back.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fields.hpp"
#include "base/json.hpp"
#include "model/clip_ref.hpp"

namespace holvex::db {
class Database;
}

namespace holvex::metadata {

enum class ColorLabel { Red, Orange, Yellow, Green, Blue, Purple };

// The variant name, in JSON and in the color_label column alike.
std::string serialize_color_label(ColorLabel label);
// Exact and case-sensitive: any other text is no label.
std::optional<ColorLabel> parse_color_label(std::string_view text);
inline ojson field_json(ColorLabel label) { return serialize_color_label(label); }
inline constexpr std::string_view ts_type(std::type_identity<ColorLabel>) { return "ColorLabel"; }

struct ClipMetadata {
  std::string card_id;
  std::string clip_id;
  std::uint8_t rating = 0;
  std::optional<ColorLabel> color_label;
  std::vector<std::string> tags;  // normalised, no repeats, in the order they were added
  std::string notes;
  bool circle_take = false;
  std::string updated_at;

  ojson to_json() const;
  bool operator==(const ClipMetadata&) const = default;
};
inline constexpr auto fields_of(std::type_identity<ClipMetadata>) {
  using R = ClipMetadata;
  return base::fields<R>("ClipMetadata", base::field("card_id", &R::card_id), base::field("clip_id", &R::clip_id),
                         base::field("rating", &R::rating), base::field("color_label", &R::color_label),
                         base::field("tags", &R::tags), base::field("notes", &R::notes),
                         base::field("circle_take", &R::circle_take), base::field("updated_at", &R::updated_at));
}

// The one field an edit changes.
enum class MetadataField { Rating, ColorLabel, Notes, CircleTake, Tags };

class MetadataRegistry {
public:
  static constexpr const char* service_name = "MetadataRegistry";

  // Filled from the database. A row that cannot be read is left out (with an error log
  // line) and the others load; a read that fails as a whole leaves the registry empty.
  static std::shared_ptr<MetadataRegistry> load(std::shared_ptr<db::Database> db);

  // Held by the caller around every operation below, for a whole command.
  std::mutex mu;

  std::optional<ClipMetadata> find(const model::ClipRef& clip) const;
  // Each change stamps updated_at and writes only the field it changes (a clip not held is
  // read from its row first); on a failed write the Database error is answered and memory
  // keeps the previous state.
  Result<ClipMetadata> set_rating(const model::ClipRef& clip, std::uint8_t rating);  // above 5 stores 5
  Result<ClipMetadata> set_color_label(const model::ClipRef& clip, std::optional<ColorLabel> label);
  Result<ClipMetadata> set_notes(const model::ClipRef& clip, std::string notes);
  Result<ClipMetadata> set_circle_take(const model::ClipRef& clip, bool circle_take);
  Result<ClipMetadata> add_tags(const model::ClipRef& clip, const std::vector<std::string>& tags);
  // Leaves the tag index to rebuild_tag_index, once per command.
  Result<ClipMetadata> remove_tags(const model::ClipRef& clip, const std::vector<std::string>& tags);
  void rebuild_tag_index();

  std::vector<ClipMetadata> all() const;
  // Every tag some clip carries, byte order.
  std::vector<std::string> all_tags() const;

private:
  explicit MetadataRegistry(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  template <class F>
  Result<ClipMetadata> change(const model::ClipRef& clip, MetadataField field, F&& apply,
                              const std::vector<std::string>& added = {}, const std::vector<std::string>& removed = {});

  std::shared_ptr<db::Database> db_;
  std::map<model::ClipRef, ClipMetadata> entries_;
  std::set<std::string> all_tags_;
};

}  // namespace holvex::metadata
