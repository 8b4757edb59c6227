#pragma once
// The statements on clip_groups and clip_group_refs.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/database.hpp"
#include "group/registry.hpp"

namespace holvex::group {

// Every group with its refs, groups and refs in the order they were written.
Result<std::vector<ClipGroup>> read_groups(db::Connection& c);
// The group row and one row per ref, in one transaction.
Result<void> insert_group_rows(db::Connection& c, const ClipGroup& group);
// The number of rows each changed.
Result<int> delete_group_row(db::Connection& c, const std::string& id);
Result<int> update_group_name(db::Connection& c, const std::string& id, const std::string& name);
Result<void> insert_clip_ref_row(db::Connection& c, const std::string& group_id, const model::ClipRef& ref);
Result<int> delete_clip_ref_row(db::Connection& c, const std::string& group_id, const model::ClipRef& ref);

}  // namespace holvex::group
