#pragma once
// The statements on clip_metadata and clip_tags.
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

struct StoredClipMetadata {
  std::vector<ClipMetadata> records;  // with their tags, in table order
  std::vector<std::string> skipped;   // one line per row that could not be read
};
// Every stored record; an error only when a statement itself fails.
Result<StoredClipMetadata> read_clip_metadata_rows(db::Connection& c);

}  // namespace holvex::metadata
