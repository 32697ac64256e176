// The service's database behind one small interface: SQLite by default, PostgreSQL for a
// team's server. Statements are written once, in the SQL both understand, with "?" for
// each parameter; a driver rewrites what its database spells differently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"

namespace quillmark::server {

// Times are stored as milliseconds since the Unix epoch.
inline int64_t ToMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline Time FromMs(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// A parameter or a column: NULL, an integer or text. Booleans are stored as 0 and 1.
using Value = std::variant<std::nullptr_t, int64_t, std::string>;

struct Row {
  std::vector<Value> columns;

  bool IsNull(size_t i) const { return std::holds_alternative<std::nullptr_t>(columns.at(i)); }
  // NULL reads as 0 and ""; text that is not a number reads as 0.
  int64_t Int(size_t i) const;
  std::string Text(size_t i) const;
};

// One transaction on one connection, open until the function given to Transact returns.
class Tx {
 public:
  virtual ~Tx() = default;
  // Runs one statement and returns its rows (none for a statement without RETURNING).
  virtual Result<std::vector<Row>> Query(std::string_view sql, std::vector<Value> params) = 0;
  // Runs one statement and returns how many rows it changed.
  virtual Result<int64_t> Exec(std::string_view sql, std::vector<Value> params) = 0;
  // Runs a statement whose count the caller does not need. A driver may send it without
  // waiting: its failure then comes back from the transaction's next statement or its
  // commit, and fails the transaction all the same.
  virtual Status Write(std::string_view sql, std::vector<Value> params) {
    auto r = Exec(sql, std::move(params));
    if (!r) return std::unexpected(r.error());
    return Ok();
  }
};

// What a transaction mostly does. Reads run beside each other; on SQLite a write
// transaction holds the database's one write lock from its start.
enum class Access { kWrite, kRead };

class Db {
 public:
  virtual ~Db() = default;
  // Runs fn in one transaction on a connection of the pool: committed when fn succeeds,
  // rolled back when it fails (its error is returned). A transaction the database gave up
  // on because of a concurrent one (busy, serialization failure, deadlock) is run again,
  // fn included, a few times before its error is returned. A kRead transaction may still
  // write now and then. On SQLite, kWrite transactions that wait for one another may share
  // a commit, each undone alone when it fails; fn then runs again too when the shared
  // commit fails. Safe from many threads; fn must not call Transact.
  virtual Status Transact(const std::function<Status(Tx&)>& fn,
                          Access access = Access::kWrite) = 0;
  // "sqlite" or "postgres".
  virtual std::string_view Dialect() const = 0;
  // What a SELECT that claims rows for this process ends with: " FOR UPDATE SKIP LOCKED"
  // where other processes may claim the same rows, else "" (SQLite's write transactions
  // already exclude each other).
  virtual std::string_view ClaimSuffix() const = 0;
  // Inside a transaction: waits until no other process is migrating the schema.
  virtual Status LockSchema(Tx& tx) = 0;
};

// path: the database file, created when missing, in WAL mode.
Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path, int connections);
// url: "postgres://" or "postgresql://" as libpq takes it. The password in the URL is never
// part of an error message.
Result<std::unique_ptr<Db>> OpenPostgres(const std::string& url, int connections);

}  // namespace quillmark::server
