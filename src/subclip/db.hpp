#pragma once
// The statements on subclips; each runs alone on a connection the caller holds.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "subclip/registry.hpp"

namespace holvex::subclip {

Result<void> insert_subclip(db::Connection& c, const Subclip& s);
// Oldest first; both lists fail as a whole on a row that cannot be read.
Result<std::vector<Subclip>> list_all_subclips(db::Connection& c);
// Those of the clip on the card.
Result<std::vector<Subclip>> list_subclips_for_clip(db::Connection& c, const std::string& source_clip_id,
                                                    const std::string& source_card_id);
// The number of rows each changed.
Result<int> rename_subclip_row(db::Connection& c, const std::string& id, const std::string& name);
Result<int> delete_subclip_row(db::Connection& c, const std::string& id);

// One row of either list, by column position; a negative mark reads as 0.
Result<Subclip> subclip_from_row(const db::Row& row);

}  // namespace holvex::subclip
