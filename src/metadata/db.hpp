#pragma once
// The statements on clip_metadata and clip_tags.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "metadata/registry.hpp"

namespace holvex::metadata {

// Inserts the row, or updates the existing one in place (its tags stay).
Result<void> write_clip_metadata_row(db::Connection& c, const ClipMetadata& record);
// The row and the complete tag list, in one transaction: all of it or nothing.
Result<void> write_clip_metadata_with_tags(db::Connection& c, const ClipMetadata& record);

// Writes only the field an edit changes, and updated_at: a stored row whose other fields
// this station could not read keeps them. A missing row is made with the table's defaults
// for the rest.
// For Tags: the record's list replaces the stored one when `whole` (the record was read),
// else `added` are inserted (a tag there already stays once) and `removed` deleted.
struct TagEdit {
  bool whole = false;
  std::vector<std::string> added, removed;
};
Result<void> write_clip_metadata_field(db::Connection& c, const ClipMetadata& record, MetadataField field,
                                       const TagEdit& tags = {});

// One clip's stored record with its tags; none without a row, an error when its row
// cannot be read.
Result<std::optional<ClipMetadata>> read_clip_metadata(db::Connection& c, const model::ClipRef& clip);

struct StoredClipMetadata {
  std::vector<ClipMetadata> records;  // with their tags, in table order
  std::vector<std::string> skipped;   // one line per row that could not be read
};
// Every stored record; an error only when a statement itself fails.
Result<StoredClipMetadata> read_clip_metadata_rows(db::Connection& c);

}  // namespace holvex::metadata
