#pragma once
// Start-up resolution of the journaled file operations that a crash left "started".
namespace holvex::db {
class Database;
}

namespace holvex::app {

// Deletes temporary or partial files that cannot be trusted, accepts copies complete by size,
// and closes every entry. Never fails.
void recover_operation_journal(db::Database& db);

}  // namespace holvex::app
