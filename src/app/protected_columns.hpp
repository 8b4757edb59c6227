#pragma once
// The secret columns of the subsystems, encrypted in place at start.
#include "crypto/field.hpp"

namespace holvex::db {
class Connection;
}

namespace holvex::app {

// The start-up pass over the four protected columns.
void encrypt_all_plaintext_columns(db::Connection& c, const crypto::FieldKey& key);

}  // namespace holvex::app
