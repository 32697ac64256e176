// SQLite in WAL mode: readers never wait for the writer. This process's write
// transactions take turns on one connection of their own: SQLite's busy handler would have
// them sleep a millisecond and more whenever two meet, and each commit on another
// connection empties a connection's page cache. Those that queue while one runs are run
// next in one transaction, each in a savepoint of its own and each answered after the
// commit, so that pages they share (an index's last leaf) are written once. They still
// start IMMEDIATE, so that another process's writer is waited for on the busy timeout.
// On a nearly full disk the log is kept small and, when the disk is full, given back.
#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/thread_edge.h"
#include "platform/fs.h"
#include "server/db.h"

namespace quillmark::server {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kAttempts = 5;
// SQLite's own checkpoint point; below it the log is checkpointed after every commit only
// while the disk is nearly full, so that it reuses its own room instead of taking more.
constexpr int kCheckpointPages = 1000;
constexpr uint64_t kPressureBytes = uint64_t{64} << 20;

Error SqliteError(sqlite3* db, std::string_view what) {
  return Error("sqlite: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

bool Busy(int rc) {
  rc &= 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// A connection's prepared statements by their text: the service runs the same few dozen
// statements over and over, and preparing is much of what a short one costs.
class StatementCache {
 public:
  static constexpr size_t kMax = 256;
  ~StatementCache() { Clear(); }
  void Clear() {
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    stmts_.clear();
  }
  sqlite3_stmt* Find(std::string_view sql) {
    auto it = stmts_.find(std::string(sql));
    return it == stmts_.end() ? nullptr : it->second;
  }
  void Keep(std::string_view sql, sqlite3_stmt* stmt) {
    if (stmts_.size() >= kMax) Clear();
    stmts_.emplace(std::string(sql), stmt);
  }

 private:
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

class SqliteTx final : public Tx {
 public:
  SqliteTx(sqlite3* db, StatementCache& cache) : db_(db), cache_(cache) {}

  Result<std::vector<Row>> Query(std::string_view sql, std::vector<Value> params) override {
    std::vector<Row> rows;
    auto s = Run(sql, params, &rows);
    if (!s) return std::unexpected(s.error());
    return rows;
  }

  Result<int64_t> Exec(std::string_view sql, std::vector<Value> params) override {
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE across other
    // statements; the total tells whether this one changed anything.
    const auto before = sqlite3_total_changes64(db_);
    auto s = Run(sql, params, nullptr);
    if (!s) return std::unexpected(s.error());
    if (sqlite3_total_changes64(db_) == before) return int64_t{0};
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  int last_rc = SQLITE_OK;

 private:
  Status Run(std::string_view sql, const std::vector<Value>& params, std::vector<Row>* rows) {
    sqlite3_stmt* stmt = cache_.Find(sql);
    if (!stmt) {
      last_rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                   SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
      if (last_rc != SQLITE_OK) return std::unexpected(SqliteError(db_, "prepare"));
      cache_.Keep(sql, stmt);
    }
    // Ready for the next use whatever happens here.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt, at, *n);
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, at);
      }
      if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, "bind"));
    }
    const int columns = sqlite3_column_count(stmt);
    for (;;) {
      last_rc = sqlite3_step(stmt);
      if (last_rc == SQLITE_DONE) return Ok();
      if (last_rc != SQLITE_ROW) return std::unexpected(SqliteError(db_, "step"));
      if (!rows) continue;
      Row row;
      row.columns.reserve(columns);
      for (int c = 0; c < columns; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
          case SQLITE_NULL:
            row.columns.emplace_back(nullptr);
            break;
          case SQLITE_INTEGER:
            row.columns.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
            break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.columns.emplace_back(std::string(text ? text : "",
                                                 static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
          }
        }
      }
      rows->push_back(std::move(row));
    }
  }

  sqlite3* db_;
  StatementCache& cache_;
};

class SqliteDb final : public Db {
 public:
  ~SqliteDb() override {
    {
      std::lock_guard lock(checkpoint_mu_);
      stop_ = true;
    }
    checkpoint_cv_.notify_all();
    if (checkpointer_.joinable()) checkpointer_.join();
    sqlite3_close_v2(checkpoint_conn_);
    caches_.clear();  // statements before their connections
    for (sqlite3* c : idle_) sqlite3_close_v2(c);
    sqlite3_close_v2(writer_);
  }

  // connections: readers and the writer together, at least one of each.
  static Result<std::unique_ptr<Db>> Open(const std::string& path, int connections) {
    std::unique_ptr<SqliteDb> db(new SqliteDb());
    db->path_ = path;
    for (int i = 0; i < std::max(2, connections); ++i) {
      sqlite3* c = nullptr;
      const int rc = sqlite3_open_v2(path.c_str(), &c,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                         SQLITE_OPEN_NOMUTEX,
                                     nullptr);
      if (rc != SQLITE_OK) {
        Error e = c ? SqliteError(c, "open " + path) : Error("sqlite: cannot open " + path);
        sqlite3_close_v2(c);
        return std::unexpected(e);
      }
      db->idle_.push_back(c);
      db->caches_[c];
      sqlite3_busy_timeout(c, kBusyTimeoutMs);
      // NORMAL is durable across a process crash in WAL mode; only a power cut can lose the
      // last commits.
      // The log is cut back to 16 MiB when it starts over rather than kept at its largest;
      // under steady writes it starts over near 8 MiB, so its file and pages are written
      // again in place instead of being cut and allocated anew each time.
      for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                                 "PRAGMA foreign_keys=ON", "PRAGMA journal_size_limit=16777216"}) {
        if (sqlite3_exec(c, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
          return std::unexpected(SqliteError(c, pragma));
        }
      }
      // A commit only notes how long the WAL has grown; copying it back into the database
      // and its fsyncs happen on the checkpointer's thread, not in a request's commit.
      sqlite3_wal_hook(c, &SqliteDb::OnCommit, db.get());
    }
    db->writer_ = db->idle_.back();
    db->idle_.pop_back();
    if (sqlite3_open_v2(path.c_str(), &db->checkpoint_conn_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      return std::unexpected(SqliteError(db->checkpoint_conn_, "open " + path));
    }
    sqlite3_busy_timeout(db->checkpoint_conn_, kBusyTimeoutMs);
    // A connection that has read nothing does not know the database is in WAL mode, and
    // its checkpoints do nothing.
    if (sqlite3_exec(db->checkpoint_conn_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
      return std::unexpected(SqliteError(db->checkpoint_conn_, "PRAGMA journal_mode=WAL"));
    }
    db->checkpointer_ = std::thread([raw = db.get()] { raw->Checkpoints(); });
    return std::unique_ptr<Db>(std::move(db));
  }

  Status Transact(const std::function<Status(Tx&)>& fn, Access access) override {
    if (access == Access::kWrite) return Write(fn);
    sqlite3* c = Acquire();
    struct Release {
      SqliteDb* db;
      sqlite3* c;
      ~Release() { db->Give(c); }
    } release{this, c};
    return Run(c, fn, access);
  }

  std::string_view Dialect() const override { return "sqlite"; }
  std::string_view ClaimSuffix() const override { return ""; }
  Status LockSchema(Tx&) override { return Ok(); }

 private:
  SqliteDb() = default;

  // A write transaction waiting for its turn, or for the group it ran in to commit.
  struct Pending {
    const std::function<Status(Tx&)>* fn;
    Status result = Ok();
    bool done = false;
    std::condition_variable cv;
  };

  // At most this many transactions share a commit.
  static constexpr size_t kMaxGroup = 64;

  Status Write(const std::function<Status(Tx&)>& fn) {
    Pending me{&fn};
    std::unique_lock lock(queue_mu_);
    queue_.push_back(&me);
    for (;;) {
      while (!me.done && writing_) me.cv.wait(lock);
      if (me.done) return std::move(me.result);
      // The writer's turn is free: run what waits, this one among it.
      writing_ = true;
      std::vector<Pending*> group;
      while (!queue_.empty() && group.size() < kMaxGroup) {
        group.push_back(queue_.front());
        queue_.pop_front();
      }
      lock.unlock();
      // The next turn must come whatever fn does: one that throws fails its whole group.
      if (auto thrown = CallCatching([&] { RunGroup(group); }); !thrown) {
        if (sqlite3_get_autocommit(writer_) == 0) {
          (void)sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        for (Pending* p : group) p->result = thrown;
      }
      lock.lock();
      writing_ = false;
      for (Pending* p : group) {
        p->done = true;
        if (p != &me) p->cv.notify_one();
      }
      if (!queue_.empty()) queue_.front()->cv.notify_one();
    }
  }

  void RunGroup(const std::vector<Pending*>& group) {
    if (group.size() == 1) {
      group[0]->result = Run(writer_, *group[0]->fn, Access::kWrite);
      return;
    }
    // One that fails is undone alone; the others commit.
    auto all = Run(
        writer_,
        [&](Tx& tx) -> Status {
          for (Pending* p : group) {
            if (auto s = tx.Exec("SAVEPOINT grouped", {}); !s) return std::unexpected(s.error());
            p->result = (*p->fn)(tx);
            if (sqlite3_get_autocommit(writer_) != 0) return Fail("sqlite: transaction lost");
            if (!p->result) {
              if (auto s = tx.Exec("ROLLBACK TO grouped", {}); !s)
                return std::unexpected(s.error());
            }
            if (auto s = tx.Exec("RELEASE grouped", {}); !s) return std::unexpected(s.error());
          }
          return Ok();
        },
        Access::kWrite);
    if (all) return;
    // The group as a whole failed (its commit, or a failure that ended the transaction):
    // each runs again on its own, so that one's fault is no other's.
    for (Pending* p : group) p->result = Run(writer_, *p->fn, Access::kWrite);
  }

  Status Run(sqlite3* c, const std::function<Status(Tx&)>& fn, Access access) {
    thread_local std::minstd_rand jitter(std::random_device{}());
    bool checkpointed = false;
    for (int attempt = 1;; ++attempt) {
      SqliteTx tx(c, caches_.at(c));
      Status result = Ok();
      bool busy = false;
      int rc = SQLITE_OK;
      const char* begin = access == Access::kRead ? "BEGIN" : "BEGIN IMMEDIATE";
      if (sqlite3_exec(c, begin, nullptr, nullptr, nullptr) != SQLITE_OK) {
        rc = sqlite3_errcode(c);
        result = std::unexpected(SqliteError(c, "begin"));
      } else {
        result = fn(tx);
        if (result) {
          if (sqlite3_exec(c, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            rc = sqlite3_errcode(c);
            result = std::unexpected(SqliteError(c, "commit"));
          }
        } else {
          rc = tx.last_rc;
        }
        if (!result && sqlite3_get_autocommit(c) == 0) {
          (void)sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
        }
      }
      busy = Busy(rc);
      // A full disk: the log may hold most of it (it is checkpointed only past 1000
      // pages). Moved into the database and cut to nothing, it gives the room back.
      if (!result && (rc & 0xff) == SQLITE_FULL && !checkpointed) {
        checkpointed = true;
        if (sqlite3_wal_checkpoint_v2(c, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
            SQLITE_OK) {
          continue;
        }
      }
      if (result || !busy || attempt == kAttempts) return result;
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + jitter() % 20));
    }
  }

  // Past SQLite's own checkpoint point a commit only wakes the checkpointer. While the
  // disk is nearly full the committing connection checkpoints at once, so that the log
  // reuses its own room before the next commit needs more.
  static int OnCommit(void* self, sqlite3* c, const char* schema, int pages) {
    auto* db = static_cast<SqliteDb*>(self);
    if (db->UnderPressure()) {
      (void)sqlite3_wal_checkpoint_v2(c, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      {
        std::lock_guard lock(db->checkpoint_mu_);
        db->checkpoint_due_ = true;
      }
      db->checkpoint_cv_.notify_one();
    }
    return SQLITE_OK;
  }

  void Checkpoints() {
    std::unique_lock lock(checkpoint_mu_);
    for (;;) {
      checkpoint_cv_.wait(lock, [&] { return stop_ || checkpoint_due_; });
      if (stop_) return;
      checkpoint_due_ = false;
      lock.unlock();
      // PASSIVE never waits for a writer or a reader and copies what it can. Under steady
      // writes it never catches up with the last commit, and the WAL starts over only
      // once it has: then RESTART holds writers back for the few frames left.
      int log = 0;
      (void)sqlite3_wal_checkpoint_v2(checkpoint_conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log,
                                      nullptr);
      if (log >= 2 * kCheckpointPages) {
        (void)sqlite3_wal_checkpoint_v2(checkpoint_conn_, nullptr, SQLITE_CHECKPOINT_RESTART,
                                        nullptr, nullptr);
      }
      lock.lock();
    }
  }

  bool UnderPressure() const {
    auto free = platform::FreeBytes(path_);
    return free && *free < kPressureBytes;
  }

  sqlite3* Acquire() {
    std::unique_lock lock(mu_);
    available_.wait(lock, [&] { return !idle_.empty(); });
    sqlite3* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  void Give(sqlite3* c) {
    {
      std::lock_guard lock(mu_);
      idle_.push_back(c);
    }
    available_.notify_one();
  }

  std::mutex checkpoint_mu_;  // guards checkpoint_due_ and stop_
  std::condition_variable checkpoint_cv_;
  bool checkpoint_due_ = false;
  bool stop_ = false;
  sqlite3* checkpoint_conn_ = nullptr;
  std::thread checkpointer_;

  std::string path_;

  std::mutex queue_mu_;  // guards queue_ and writing_
  std::deque<Pending*> queue_;
  bool writing_ = false;  // a group runs on writer_
  sqlite3* writer_ = nullptr;

  std::mutex mu_;
  std::condition_variable available_;
  std::vector<sqlite3*> idle_;  // the readers
  // Filled at Open and never changed after; each is used by its connection's holder only.
  std::unordered_map<sqlite3*, StatementCache> caches_;
};

}  // namespace

Result<std::unique_ptr<Db>> OpenSqlite(const std::string& path, int connections) {
  return SqliteDb::Open(path, connections);
}

}  // namespace quillmark::server
