/*
 * Opens a SQLite file or a small PostgreSQL pool for one test, the latter through a URL whose
 * search path names a schema created just before.
 */
#include "server/test_db.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/hex.h"
#include "platform/env.h"

namespace quillmark::server {

std::string NewTestPostgresURL() {
  const auto base = platform::Getenv("QUILLMARK_TEST_POSTGRES");
  if (!base) return "";
  auto admin = OpenPostgres(*base, 1);
  if (!admin) {
    ADD_FAILURE() << admin.error().message();
    return "";
  }
  // Eight random bytes keep the schemas of runs sharing a cluster apart, and the leading letter
  // keeps the name valid without quotes when the hex begins with a digit.
  const std::string schema = "t" + HexEncode(*RandomBytes(8));
  auto made = (*admin)->Transact([&](Tx& tx) -> Status {
    auto s = tx.Exec("CREATE SCHEMA " + schema, {});
    if (!s) return std::unexpected(s.error());
    return Ok();
  });
  if (!made) {
    ADD_FAILURE() << made.error().message();
    return "";
  }
  // Every connection of the test's pool works in that schema only.
  return *base + (base->find('?') == std::string::npos ? "?" : "&") +
         "options=-csearch_path%3D" + schema;
}

std::unique_ptr<Db> OpenTestDb(const std::string& driver, const std::string& dir) {
  if (driver == "sqlite") {
    auto db = OpenSqlite(dir + "/test.db", 4);
    if (!db) ADD_FAILURE() << db.error().message();
    return db ? std::move(*db) : nullptr;
  }
  const std::string url = NewTestPostgresURL();
  // An unset variable ends here as null with no failure recorded; a failed schema creation has
  // already recorded its own.
  if (url.empty()) return nullptr;
  auto db = OpenPostgres(url, 4);
  if (!db) ADD_FAILURE() << db.error().message();
  return db ? std::move(*db) : nullptr;
}

}  // namespace quillmark::server
