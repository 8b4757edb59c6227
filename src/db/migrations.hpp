#pragma once
// The numbered schema scripts and the runner that applies them, one transaction each.
#include <string_view>

#include "db/database.hpp"

namespace holvex::db {

inline constexpr int kCurrentSchemaVersion = 14;

// The script of one version (1..kCurrentSchemaVersion).
std::string_view migration_script(int version);
// The information line logged when a version has been applied.
std::string_view migration_message(int version);

// Largest value in schema_version, 0 when empty (creates the table when missing).
Result<int> schema_version(Connection& c);
// Brings the schema to `target` (the current version unless a test asks for an older one).
Result<void> run_migrations(Connection& c, int target = kCurrentSchemaVersion);

}  // namespace holvex::db
