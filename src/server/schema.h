// The service's tables, versioned: Migrate brings any older database up to the current
// version at start, one step per transaction.
#pragma once

#include "base/error.h"
#include "server/db.h"

namespace quillmark::server {

inline constexpr int kSchemaVersion = 4;

// Fails on a database written by a newer version rather than touching it. up_to: the
// version to stop at (older ones for tests of a migration).
[[nodiscard]] Status Migrate(Db& db, int up_to = kSchemaVersion);

}  // namespace quillmark::server
