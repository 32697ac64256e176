// A fresh, empty database for one test: a SQLite file in dir, or a schema of its own in the
// PostgreSQL cluster that scripts/postgres-session starts (QUILLMARK_TEST_POSTGRES);
// nothing for "postgres" when no cluster runs.
#pragma once

#include <memory>
#include <string>

#include "server/db.h"

namespace quillmark::server {

std::unique_ptr<Db> OpenTestDb(const std::string& driver, const std::string& dir);

// The address of a fresh schema in the test cluster, for a server process; empty when no
// cluster runs.
std::string NewTestPostgresURL();

}  // namespace quillmark::server
