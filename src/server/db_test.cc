/*
 * Runs one set of checks on values, counts, rollback, late writes and claims against both SQLite
 * and PostgreSQL, then checks what each driver does alone. A fixture prepares a Database for its
 * driver, opens a pool on it and closes the pool before the storage goes. Statements reach the
 * pool through Db::Transact, either in small helpers that spend one transaction on one statement
 * or in callbacks that group several. A callback may run more than once, so results it leaves
 * outside must be overwritten, not added to. Threads are held in step by latches and atomics where
 * a test needs a certain overlap.
 */
#include "server/db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "server/test_db.h"
#include "testing/test_env.h"

namespace quillmark::server {

namespace {

// Rows as plain values, which the test framework compares and prints.
using Table = std::vector<std::vector<Value>>;

// Copies the values out of the rows in the order given, so one EXPECT_EQ checks a whole result,
// row order included. A query whose order matters needs an ORDER BY or a sort first.
Table Columns(const std::vector<Row>& rows) {
  Table t;
  for (const Row& r : rows) t.push_back(r.columns);
  return t;
}

// Null when the variable is unset, which is what makes the PostgreSQL tests skip. A variable set
// to an empty string is not null and counts as a server.
const char* PostgresUrl() { return std::getenv("QUILLMARK_TEST_POSTGRES"); }

// Appends to a query string or starts one: "db" with "user=x" becomes "db?user=x", and "db?a=1"
// becomes "db?a=1&user=x". Nothing is escaped, so params must come ready for a url.
std::string WithParams(std::string url, std::string_view params) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += params;
  return url;
}

// Runs sql in a transaction of its own and hands back the rows after that transaction succeeded.
// It commits, so it also serves INSERT, UPDATE and DELETE with RETURNING.
Result<std::vector<Row>> Select(Db& db, std::string_view sql, std::vector<Value> params = {}) {
  std::vector<Row> rows;
  Status s = db.Transact([&](Tx& tx) -> Status {
    auto r = tx.Query(sql, params);
    if (!r) return std::unexpected(r.error());
    // Replaces the rows of an earlier run if Transact calls the callback again; appending would
    // return them twice.
    rows = std::move(*r);
    return Ok();
  });
  if (!s) return std::unexpected(s.error());
  return rows;
}

// Drops the number of changed rows; tests that check it call Tx::Exec themselves.
Status Execute(Db& db, std::string_view sql, std::vector<Value> params = {}) {
  return db.Transact([&](Tx& tx) -> Status {
    auto r = tx.Exec(sql, params);
    if (!r) return std::unexpected(r.error());
    return Ok();
  });
}

// Gives -1 when the query fails, a value no real count can equal, so the caller's comparison fails
// too. The table name is joined into the text because SQL parameters stand for values, not names.
int64_t Count(Db& db, std::string_view table) {
  auto rows = Select(db, "SELECT COUNT(*) FROM " + std::string(table));
  EXPECT_TRUE(rows) << rows.error().message();
  return rows && rows->size() == 1 ? rows->front().Int(0) : -1;
}

// An empty database of one driver: a file, or a schema of its own in the session's
// PostgreSQL database; Open gives pools on it.
class Database {
 public:
  // False when the driver has no server to test against.
  bool Prepare(const std::string& driver) {
    // Set before anything can return, since Open chooses the driver by it.
    driver_ = driver;
    if (driver == "sqlite") return true;
    if (PostgresUrl() == nullptr) return false;
    // Made once here and kept, so that every later Open reaches the same schema.
    url_ = NewTestPostgresURL();
    return true;
  }

  // Each call gives a separate pool on the same data, owned by the caller. Prepare must have
  // returned true first.
  std::unique_ptr<Db> Open(int connections) {
    auto db = driver_ == "sqlite" ? OpenSqlite(dir_ / "test.db", connections)
                                  : OpenPostgres(url_, connections);
    // EXPECT records the failure and goes on, so a null pointer has to follow; callers stop on it
    // with ASSERT_NE.
    EXPECT_TRUE(db) << db.error().message();
    return db ? std::move(*db) : nullptr;
  }

 private:
  std::string driver_;
  // Holds the SQLite file, so it has to outlive every pool opened on it.
  quillmark::testing::TempDir dir_;
  std::string url_;
};

// The parameter is the driver's name. Each test gets a fixture, and so a database, of its own,
// which lets tests reuse fixed ids.
class DbTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running. TearDown still runs, and resetting the
    // null db_ does nothing.
    if (!database_.Prepare(GetParam())) GTEST_SKIP() << "QUILLMARK_TEST_POSTGRES is not set";
    // Four connections let the four workers of the claim test hold transactions at once.
    db_ = database_.Open(4);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override { db_.reset(); }

  // A failed ASSERT marks the test as failed but returns from this helper alone, not from the test
  // that called it.
  void Create(std::string_view sql) {
    Status s = Execute(*db_, sql);
    ASSERT_TRUE(s) << s.error().message();
  }

  // Declared before db_ and so destroyed after it: the pool goes first even without TearDown.
  Database database_;
  std::unique_ptr<Db> db_;
};

TEST_P(DbTest, ValuesComeBackAsStored) {
  Create("CREATE TABLE v (id INTEGER PRIMARY KEY, n BIGINT, t TEXT)");
  // NULL, zero and the empty string sit in different rows, so a driver that mixes them up fails
  // the comparison. The others cover both ends of int64_t, text beyond ASCII, and quotes and a "?"
  // inside a bound value.
  const Table stored = {
      {nullptr, nullptr},
      {int64_t{0}, std::string()},
      {int64_t{-1}, std::string("plain")},
      {std::numeric_limits<int64_t>::max(), std::string("构建完成：请查看 ✓")},
      {std::numeric_limits<int64_t>::min(), std::string("what? it's 'quoted'")},
  };
  Status s = db_->Transact([&](Tx& tx) -> Status {
    // The index becomes the id, so ORDER BY id gives the rows back in the order of stored.
    for (size_t i = 0; i < stored.size(); ++i) {
      auto r = tx.Exec("INSERT INTO v (id, n, t) VALUES (?, ?, ?)",
                       {int64_t(i), stored[i][0], stored[i][1]});
      if (!r) return std::unexpected(r.error());
    }
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  auto rows = Select(*db_, "SELECT n, t FROM v ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Columns(*rows), stored);

  // A "?" in a literal, a quoted name or a comment is not a parameter.
  rows = Select(*db_,
                "SELECT 'why?', ? AS \"what?\", 'it''s ?' /* or? */, ? -- really?\n FROM v "
                "WHERE id = ?",
                {std::string("a"), int64_t{7}, int64_t{1}});
  ASSERT_TRUE(rows) << rows.error().message();
  // Of eight question marks three take a value: "a", 7 and 1. The last picks the one row with id
  // 1, and the newline ends the "--" comment so that FROM is still read.
  EXPECT_EQ(Columns(*rows),
            (Table{{std::string("why?"), std::string("a"), std::string("it's ?"), int64_t{7}}}));
}

TEST_P(DbTest, ExecCountsChangedRows) {
  Create("CREATE TABLE c (id INTEGER PRIMARY KEY, n BIGINT)");
  struct Case {
    const char* sql;
    std::vector<Value> params;
    int64_t changed;
  };
  // The cases share one table and depend on their order. After the insert n is 1, 2, 3; the first
  // update makes it 1, 3, 4, so the delete of 4 finds one row. CREATE TABLE follows that delete,
  // so a count left over from it would show as 1 instead of 0.
  const Case cases[] = {
      {"INSERT INTO c (id, n) VALUES (1, 1), (2, 2), (?, ?)", {int64_t{3}, int64_t{3}}, 3},
      {"UPDATE c SET n = n + 1 WHERE n >= ?", {int64_t{2}}, 2},
      {"UPDATE c SET n = 0 WHERE n > 100", {}, 0},
      {"DELETE FROM c WHERE n = ?", {int64_t{4}}, 1},
      {"CREATE TABLE d (id INTEGER)", {}, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that a count that was not set cannot pass for an expected 0.
    int64_t changed = -1;
    Status s = db_->Transact([&](Tx& tx) -> Status {
      auto r = tx.Exec(c.sql, c.params);
      if (!r) return std::unexpected(r.error());
      changed = *r;
      return Ok();
    });
    ASSERT_TRUE(s) << c.sql << ": " << s.error().message();
    EXPECT_EQ(changed, c.changed) << c.sql;
  }
}

TEST_P(DbTest, FailedTransactionLeavesNothing) {
  Create("CREATE TABLE f (id INTEGER PRIMARY KEY)");
  struct Case {
    const char* name;
    const char* second;  // the statement after a good insert; null: fn fails by itself
  };
  // Each case inserts id 1 again, which works because the case before it was rolled back.
  const Case cases[] = {
      {"fn fails", nullptr},
      {"duplicate key", "INSERT INTO f (id) VALUES (1)"},
      {"bad statement", "INSERT INTO nowhere (id) VALUES (1)"},
  };
  for (const Case& c : cases) {
    int runs = 0;
    Status s = db_->Transact([&](Tx& tx) -> Status {
      ++runs;
      // Gives the rollback something to undo: without this row an empty table would prove nothing.
      auto r = tx.Exec("INSERT INTO f (id) VALUES (1)", {});
      if (!r) return std::unexpected(r.error());
      if (c.second == nullptr) return Fail("stop");
      r = tx.Exec(c.second, {});
      if (!r) return std::unexpected(r.error());
      return Ok();
    });
    ASSERT_FALSE(s) << c.name;
    if (c.second == nullptr) {
      // An error made by the callback comes back unchanged, while one from the driver starts with
      // the dialect's name and a colon.
      EXPECT_EQ(s.error().message(), "stop");
    } else {
      EXPECT_TRUE(s.error().message().starts_with(std::string(db_->Dialect()) + ": "))
          << s.error().message();
    }
    // None of these failures is worth another try, so the callback must have run once.
    EXPECT_EQ(runs, 1) << c.name;
    EXPECT_EQ(Count(*db_, "f"), 0) << c.name;
  }
}

// A Write may be answered late: what it wrote is there for the next statement, and its
// failure still fails the transaction, whether a later statement or the commit hears it.
TEST_P(DbTest, AWriteIsSeenByWhatFollowsAndItsFailureFailsTheTransaction) {
  Create("CREATE TABLE w (id INTEGER PRIMARY KEY)");
  int64_t seen = -1;
  Status s = db_->Transact([&](Tx& tx) -> Status {
    // Success here may mean no more than that the write was sent; the query below has to see its
    // row all the same.
    if (auto w = tx.Write("INSERT INTO w (id) VALUES (?)", {int64_t{1}}); !w) return w;
    auto rows = tx.Query("SELECT COUNT(*) FROM w", {});
    if (!rows) return std::unexpected(rows.error());
    seen = rows->front().Int(0);
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(seen, 1);

  struct Case {
    const char* name;
    bool query_after;  // a statement after the failing write, else straight to the commit
  };
  for (const Case c :
       {Case{"heard by the next statement", true}, Case{"heard at the commit", false}}) {
    Status f = db_->Transact([&](Tx& tx) -> Status {
      // This row is good and must vanish with the transaction.
      if (auto w = tx.Write("INSERT INTO w (id) VALUES (?)", {int64_t{2}}); !w) return w;
      // Id 1 was committed above, so this one collides. The error may come from this call, from
      // the query or from the commit, and in each case Transact must fail.
      if (auto w = tx.Write("INSERT INTO w (id) VALUES (?)", {int64_t{1}}); !w) return w;
      if (c.query_after) {
        auto rows = tx.Query("SELECT COUNT(*) FROM w", {});
        if (!rows) return std::unexpected(rows.error());
      }
      return Ok();
    });
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(f.error().message().starts_with(std::string(db_->Dialect()) + ": "))
        << f.error().message();
    // The one row is from the first transaction; 2 would mean that id 2 outlived the failure.
    EXPECT_EQ(Count(*db_, "w"), 1) << c.name;
  }
}

TEST_P(DbTest, ReturningGivesChangedRows) {
  Create("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT)");
  auto rows = Select(*db_, "INSERT INTO r (id, name) VALUES (?, ?), (?, ?) RETURNING id, name",
                     {int64_t{1}, std::string("a"), int64_t{2}, std::string("b")});
  ASSERT_TRUE(rows) << rows.error().message();
  // RETURNING promises no order, so the rows are sorted by id before they are compared.
  std::ranges::sort(*rows, {}, [](const Row& r) { return r.Int(0); });
  EXPECT_EQ(Columns(*rows),
            (Table{{int64_t{1}, std::string("a")}, {int64_t{2}, std::string("b")}}));

  rows = Select(*db_, "UPDATE r SET name = name || '!' WHERE id = ? RETURNING name", {int64_t{2}});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Columns(*rows), (Table{{std::string("b!")}}));

  rows = Select(*db_, "DELETE FROM r WHERE id > ? RETURNING id", {int64_t{5}});
  ASSERT_TRUE(rows) << rows.error().message();
  // Matching no row is a success with an empty result, not an error.
  EXPECT_TRUE(rows->empty());
}

TEST_P(DbTest, InsertOnConflictDoNothingKeepsTheFirst) {
  Create("CREATE TABLE k (name TEXT PRIMARY KEY, v TEXT)");
  const char* insert = "INSERT INTO k (name, v) VALUES (?, ?) ON CONFLICT DO NOTHING";
  struct Case {
    const char* name;
    const char* v;
    size_t returned;
  };
  // The second "a" meets the existing key: the statement succeeds but returns no row, which is how
  // a caller learns that it inserted nothing.
  const Case cases[] = {{"a", "first", 1}, {"a", "second", 0}, {"b", "other", 1}};
  for (const Case& c : cases) {
    auto rows = Select(*db_, std::string(insert) + " RETURNING name",
                       {std::string(c.name), std::string(c.v)});
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->size(), c.returned) << c.name << " " << c.v;
  }
  int64_t changed = -1;
  // The same conflict without RETURNING, where the count of changed rows must say 0.
  Status s = db_->Transact([&](Tx& tx) -> Status {
    auto r = tx.Exec(insert, {std::string("a"), std::string("third")});
    if (!r) return std::unexpected(r.error());
    changed = *r;
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(changed, 0);
  auto rows = Select(*db_, "SELECT v FROM k WHERE name = ?", {std::string("a")});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Columns(*rows), (Table{{std::string("first")}}));
}

// Workers take the lowest free job, mark it as theirs and commit, until none is left. Afterwards
// each of the 120 jobs must have exactly one owner, in the workers' own lists and in the table.
TEST_P(DbTest, ConcurrentClaimsNeverTakeTheSameRow) {
  constexpr int kJobs = 120;
  constexpr int kWorkers = 4;
  Create("CREATE TABLE jobs (id INTEGER PRIMARY KEY, owner INTEGER)");
  Status s = db_->Transact([&](Tx& tx) -> Status {
    for (int i = 0; i < kJobs; ++i) {
      auto r = tx.Exec("INSERT INTO jobs (id) VALUES (?)", {int64_t{i}});
      if (!r) return std::unexpected(r.error());
    }
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().message();

  // The driver supplies the ending of the claiming SELECT, so the same query text serves both.
  const std::string claim = "SELECT id FROM jobs WHERE owner IS NULL ORDER BY id LIMIT 1" +
                            std::string(db_->ClaimSuffix());
  // One list for each worker, all made before the threads start, so each thread appends to its own
  // without a lock.
  std::vector<std::vector<int64_t>> claimed(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (;;) {
        std::optional<int64_t> id;
        Status s = db_->Transact([&](Tx& tx) -> Status {
          // Forgets the id of an earlier run that was rolled back; otherwise a rerun that finds no
          // job would report the old one as claimed.
          id.reset();
          auto rows = tx.Query(claim, {});
          if (!rows) return std::unexpected(rows.error());
          if (rows->empty()) return Ok();
          id = rows->front().Int(0);
          // The test for NULL makes the count tell the truth: if another worker had taken the row
          // since the SELECT, it would be 0 and not 1.
          auto changed = tx.Exec("UPDATE jobs SET owner = ? WHERE id = ? AND owner IS NULL",
                                 {int64_t{w}, *id});
          if (!changed) return std::unexpected(changed.error());
          if (*changed != 1) return Fail("claimed row was taken");
          return Ok();
        });
        ASSERT_TRUE(s) << s.error().message();
        // No id after a successful transaction means that no free row was found, which ends this
        // worker.
        if (!id) return;
        claimed[w].push_back(*id);
      }
    });
  }
  for (auto& t : workers) t.join();

  std::map<int64_t, int> owner;
  for (int w = 0; w < kWorkers; ++w) {
    for (int64_t id : claimed[w]) {
      // emplace refuses an id that is already there, so false means that two claims were committed
      // for one row.
      EXPECT_TRUE(owner.emplace(id, w).second) << "row " << id << " claimed twice";
    }
  }
  // Catches jobs that were left out, which the check for duplicates would miss.
  EXPECT_EQ(owner.size(), size_t{kJobs});
  auto rows = Select(*db_, "SELECT id, owner FROM jobs");
  ASSERT_TRUE(rows) << rows.error().message();
  for (const Row& r : *rows) EXPECT_EQ(r.Int(1), owner[r.Int(0)]) << "row " << r.Int(0);
}

// Runs every DbTest once for each name. The name also becomes part of the test's name, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Drivers, DbTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// What only PostgreSQL does: conflicts between processes, lost connections, advisory locks.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!database_.Prepare("postgres")) GTEST_SKIP() << "QUILLMARK_TEST_POSTGRES is not set";
    // Two connections, because some tests need two transactions open at the same time.
    db_ = database_.Open(2);
    ASSERT_NE(db_, nullptr);
    Status s = Execute(*db_, "CREATE TABLE t (id INTEGER PRIMARY KEY, n BIGINT)");
    ASSERT_TRUE(s) << s.error().message();
  }
  void TearDown() override { db_.reset(); }

  Database database_;
  std::unique_ptr<Db> db_;
};

TEST_F(PostgresTest, SerializationFailureRunsTheTransactionAgain) {
  ASSERT_TRUE(Execute(*db_, "INSERT INTO t (id, n) VALUES (1, 0)"));
  // Both read the counter before either writes it: the second writer's first run fails.
  std::latch both_read(2);
  // Counts the runs of both threads together.
  std::atomic<int> runs{0};
  auto increment = [&] {
    // Lives outside the callback, one for each thread, so that a second run knows it is not the
    // first.
    bool first = true;
    Status s = db_->Transact([&](Tx& tx) -> Status {
      ++runs;
      // PostgreSQL accepts this only before the first query of a transaction, so it must stay
      // ahead of the SELECT and be repeated in every run.
      auto set = tx.Exec("SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", {});
      if (!set) return std::unexpected(set.error());
      auto rows = tx.Query("SELECT n FROM t WHERE id = 1", {});
      if (!rows) return std::unexpected(rows.error());
      // The latch counts down from two and cannot be used again; a rerun that arrived at it once
      // more would take it below zero.
      if (first) {
        first = false;
        both_read.arrive_and_wait();
      }
      // Writes a value worked out from the earlier read, so a lost update would leave n at 1
      // instead of 2.
      auto r = tx.Exec("UPDATE t SET n = ? WHERE id = 1", {rows->front().Int(0) + 1});
      if (!r) return std::unexpected(r.error());
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
  };
  std::thread a(increment);
  std::thread b(increment);
  a.join();
  b.join();
  // Two first runs and one repeat by the thread that lost.
  EXPECT_EQ(runs, 3);
  auto rows = Select(*db_, "SELECT n FROM t WHERE id = 1");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->front().Int(0), 2);
}

TEST_F(PostgresTest, LostConnectionIsReopened) {
  // With a single connection, both calls of backend must use the same one unless it was replaced.
  auto db = database_.Open(1);
  ASSERT_NE(db, nullptr);
  // Gives the id of the server process behind the connection, or 0 on failure, which is no real
  // process id.
  auto backend = [&]() -> int64_t {
    auto rows = Select(*db, "SELECT pg_backend_pid()");
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? rows->front().Int(0) : 0;
  };
  // Ended while idle in the pool: the next transaction finds out at BEGIN.
  int64_t before = backend();
  // The connection under test has to stay idle in its pool, so another pool ends it.
  auto admin = database_.Open(1);
  ASSERT_NE(admin, nullptr);
  // Waits up to 60000 ms for the process to be gone, so the next transaction cannot still find it
  // alive. The cast fits the bound 64-bit value to the function's integer argument.
  auto killed = Select(*admin, "SELECT pg_terminate_backend(CAST(? AS INTEGER), 60000)", {before});
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_EQ(killed->front().Int(0), 1);
  int64_t after = backend();
  // A failed query gives 0, which differs from before as well, so it is ruled out first.
  EXPECT_NE(after, 0);
  EXPECT_NE(after, before);

  // Ended in the middle of a transaction: it runs again on a new connection.
  int runs = 0;
  Status s = db->Transact([&](Tx& tx) -> Status {
    // The first run alone ends its own connection; doing so in every run would leave no run that
    // could succeed.
    if (++runs == 1) {
      auto r = tx.Query("SELECT pg_terminate_backend(pg_backend_pid())", {});
      if (!r) return std::unexpected(r.error());
    }
    auto r = tx.Exec("INSERT INTO t (id, n) VALUES (1, 1)", {});
    if (!r) return std::unexpected(r.error());
    return Ok();
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(runs, 2);
  // One row shows that the work was committed once, although the callback ran twice.
  EXPECT_EQ(Count(*db, "t"), 1);
}

TEST_F(PostgresTest, IgnoredFailureIsNotReportedAsCommitted) {
  Status s = db_->Transact([&](Tx& tx) -> Status {
    auto r = tx.Exec("INSERT INTO t (id, n) VALUES (1, 1)", {});
    if (!r) return std::unexpected(r.error());
    (void)tx.Exec("INSERT INTO t (id, n) VALUES (1, 1)", {});
    // Claims success although the second insert failed. PostgreSQL answers a COMMIT in such a
    // transaction with a rollback and no error, so Transact has to notice it by itself.
    return Ok();
  });
  EXPECT_FALSE(s);
  EXPECT_EQ(Count(*db_, "t"), 0);
}

// The holder takes the lock, sees the waiter queue behind it, then inserts a row and commits. The
// waiter counts rows once it has the lock, so seeing 1 proves that it waited for that commit.
TEST_F(PostgresTest, LockSchemaWaitsForTheHolder) {
  std::latch held(1);
  std::atomic<int64_t> waiter_pid{0};
  std::atomic<bool> waiter_done{false};
  int64_t seen = -1;
  std::thread waiter([&] {
    // Keeps the waiter from asking for the lock before the holder has it.
    held.wait();
    Status s = db_->Transact([&](Tx& tx) -> Status {
      auto pid = tx.Query("SELECT pg_backend_pid()", {});
      if (!pid) return std::unexpected(pid.error());
      // Published before the lock is asked for, since the holder needs the id to find this process
      // in pg_locks.
      waiter_pid = pid->front().Int(0);
      if (Status locked = db_->LockSchema(tx); !locked) return locked;
      auto rows = tx.Query("SELECT COUNT(*) FROM t", {});
      if (!rows) return std::unexpected(rows.error());
      seen = rows->front().Int(0);
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
    // Set after a failure too, so that the holder's loops end.
    waiter_done = true;
  });
  Status s = db_->Transact([&](Tx& tx) -> Status {
    Status locked = db_->LockSchema(tx);
    // Comes before the result is checked: if the lock failed and the waiter were not released, the
    // join below would hang.
    held.count_down();
    if (!locked) return locked;
    while (waiter_pid == 0 && !waiter_done) std::this_thread::yield();
    // Holds on until the other transaction queues behind the lock (or, wrongly, is done).
    while (!waiter_done) {
      // A lock that is listed but not granted is one the process is waiting for.
      auto waiting = tx.Query("SELECT COUNT(*) FROM pg_locks WHERE pid = ? AND NOT granted",
                              {waiter_pid.load()});
      if (!waiting) return std::unexpected(waiting.error());
      if (waiting->front().Int(0) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto r = tx.Exec("INSERT INTO t (id, n) VALUES (1, 1)", {});
    if (!r) return std::unexpected(r.error());
    return Ok();
  });
  // Joined before the ASSERT, which may return: destroying a thread that was not joined ends the
  // program.
  waiter.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(seen, 1);
}

// What commits leave in the WAL is copied into the database by the checkpointer: one whose
// connection had never read the database checkpointed nothing, and the WAL grew without end.
TEST(SqliteTest, CheckpointerCopiesTheWalIntoTheDatabase) {
  constexpr int kCommits = 1500;  // a page each, past the checkpoint length
  quillmark::testing::TempDir dir;
  auto db = OpenSqlite(dir / "test.db", 4);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(Execute(**db, "CREATE TABLE rows (id INTEGER PRIMARY KEY, text TEXT)"));
  const std::string text(3000, 'x');
  // Every insert is a transaction of its own, so each one adds a commit to the WAL.
  for (int i = 0; i < kCommits; ++i) {
    Status s = Execute(**db, "INSERT INTO rows (text) VALUES (?)", {text});
    ASSERT_TRUE(s) << s.error().message();
  }
  // The checkpointer runs on its own thread: waited for, not timed.
  const uintmax_t copied = uintmax_t{kCommits} / 2 * text.size();
  std::error_code ec;
  // Looks up to 1000 times, 10 ms apart, so it gives up after about ten seconds.
  for (int i = 0; i < 1000 && std::filesystem::file_size(dir / "test.db", ec) < copied; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(dir / "test.db", ec), copied);
}

// Write transactions that queue behind a running one share its successor's commit; each
// still commits or fails on its own, and each caller hears its own result.
TEST(SqliteTest, QueuedWritesCommitOrFailEachOnItsOwn) {
  constexpr int kWriters = 16;
  quillmark::testing::TempDir dir;
  auto db = OpenSqlite(dir / "test.db", 4);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(Execute(**db, "CREATE TABLE rows (id INTEGER PRIMARY KEY)"));

  // The first holds the writer until the others are on their way, so they queue.
  std::atomic<int> started = 0;
  std::thread first([&] {
    Status s = (*db)->Transact([&](Tx& tx) -> Status {
      while (started < kWriters) std::this_thread::yield();
      // Writers count themselves just before they call Transact, so a little more time is needed
      // for them to reach the queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // An id clear of the writers' 0 to 15, which also sorts last.
      auto r = tx.Exec("INSERT INTO rows (id) VALUES (1000)", {});
      if (!r) return std::unexpected(r.error());
      return Ok();
    });
    EXPECT_TRUE(s) << s.error().message();
  });
  // Sized before the threads start, so each writer stores its result in its own element without a
  // lock.
  std::vector<Status> results(kWriters, Ok());
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      ++started;
      results[i] = (*db)->Transact([&](Tx& tx) -> Status {
        // Every third writes its row and then fails: the row must go with it.
        auto r = tx.Exec("INSERT INTO rows (id) VALUES (?)", {int64_t{i}});
        if (!r) return std::unexpected(r.error());
        // The remainder decides the outcome: 0, 3, 6, 9, 12 and 15 give up, 1, 4, 7, 10 and 13
        // insert their id twice, and 2, 5, 8, 11 and 14 succeed.
        if (i % 3 == 0) return Fail("writer " + std::to_string(i) + " gave up");
        // A failing statement is that writer's failure alone.
        if (i % 3 == 1) {
          auto again = tx.Exec("INSERT INTO rows (id) VALUES (?)", {int64_t{i}});
          if (!again) return std::unexpected(again.error());
        }
        return Ok();
      });
    });
  }
  first.join();
  for (auto& t : writers) t.join();

  auto rows = Select(**db, "SELECT id FROM rows ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  Table want;
  for (int i = 0; i < kWriters; ++i) {
    if (i % 3 == 0) {
      ASSERT_FALSE(results[i]) << i;
      // The number in the message shows that a caller got its own result and not that of another
      // writer in the same commit.
      EXPECT_EQ(results[i].error().message(), "writer " + std::to_string(i) + " gave up");
    } else if (i % 3 == 1) {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_NE(results[i].error().message().find("UNIQUE"), std::string::npos)
          << results[i].error().message();
    } else {
      EXPECT_TRUE(results[i]) << i << ": " << results[i].error().message();
      want.push_back({int64_t{i}});
    }
  }
  want.push_back({int64_t{1000}});
  // Expects 2, 5, 8, 11, 14 and 1000: failed writers left nothing and took no neighbour's row with
  // them.
  EXPECT_EQ(Columns(*rows), want);
}

TEST(PostgresOpenTest, FailureNamesWhatFailedButNeverThePassword) {
  const std::string password = "Pw-s3cret-42";
  struct Case {
    std::string url;
    std::string message;
  };
  // These fail without a server: a socket directory that does not exist, a bracket left open in
  // the host, and an unknown option that has the password as its value.
  std::vector<Case> cases = {
      {"postgresql://quill:" + password + "@/quillmark?host=/nonexistent-quillmark-dir",
       "postgres: cannot connect: No such file or directory"},
      {"postgresql://quill:" + password + "@[::1/quillmark", "postgres: invalid connection url"},
      {"postgresql://quill:" + password + "@/quillmark?bogus=" + password,
       "postgres: invalid connection url"},
  };
  // With a server, its own refusals are checked as well: a role and a database that do not exist,
  // added to the session's url.
  if (PostgresUrl() != nullptr) {
    cases.push_back({WithParams(PostgresUrl(), "user=nobody&password=" + password),
                     "postgres: cannot connect: role \"nobody\" does not exist"});
    cases.push_back({WithParams(PostgresUrl(), "dbname=missing&password=" + password),
                     "postgres: cannot connect: database \"missing\" does not exist"});
  }
  for (const Case& c : cases) {
    auto db = OpenPostgres(c.url, 1);
    ASSERT_FALSE(db) << c.url;
    EXPECT_EQ(db.error().message(), c.message) << c.url;
    // Checked apart from the exact text, so it still guards the password when an expected message
    // is changed.
    EXPECT_EQ(db.error().message().find(password), std::string::npos) << c.url;
  }
}

}  // namespace
}  // namespace quillmark::server
