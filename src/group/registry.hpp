#pragma once
// Named sets of clips (the angles of one take), held in memory and written to clip_groups
// and clip_group_refs. A change is written first and reaches memory only when the write
// succeeded; a group holds each clip once.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/clip_ref.hpp"

namespace holvex::db {
class Connection;
class Database;
}

namespace holvex::group {

struct ClipGroup {
  std::string id;
  std::string name;
  std::vector<model::ClipRef> clip_refs;
  std::string created_at;

  ojson to_json() const;
  bool operator==(const ClipGroup&) const = default;
};
inline constexpr auto fields_of(std::type_identity<ClipGroup>) {
  using R = ClipGroup;
  return base::fields<R>("ClipGroup", base::field("id", &R::id), base::field("name", &R::name),
                         base::field("clip_refs", &R::clip_refs), base::field("created_at", &R::created_at));
}

class GroupRegistry {
public:
  static constexpr const char* service_name = "GroupRegistry";

  // Filled from the database; a failed read leaves it empty.
  static std::shared_ptr<GroupRegistry> load(std::shared_ptr<db::Database> db);

  // Held by the caller around every operation below, for a whole command.
  std::mutex mu;

  // Stores the group with repeated refs dropped (the first kept); answers what was stored.
  Result<ClipGroup> insert_group(ClipGroup group);
  // Each answers nothing / false for a group it does not hold, without touching the tables.
  Result<std::optional<ClipGroup>> remove_group(const std::string& id);
  Result<bool> set_group_name(const std::string& id, const std::string& name);
  // A ref the group already holds changes nothing.
  Result<bool> add_clip_ref(const std::string& id, const model::ClipRef& ref);
  // False also when the group does not hold the ref.
  Result<bool> remove_clip_ref(const std::string& id, const model::ClipRef& ref);
  // In the order the groups were made.
  std::vector<ClipGroup> list_groups() const;

private:
  explicit GroupRegistry(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
  ClipGroup* find(const std::string& id);
  Result<void> write(const char* action, const std::function<Result<void>(db::Connection&)>& fn);

  std::shared_ptr<db::Database> db_;
  std::vector<ClipGroup> groups_;
};

}  // namespace holvex::group
