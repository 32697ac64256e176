// PostgreSQL behind the Db interface: a pool of libpq connections, one transaction per
// connection at a time, prepared statements, and a round trip per statement plus COMMIT.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "server/db.h"

namespace quillmark::server {
namespace {

constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;

// How often a transaction runs when the database keeps giving up on it.
constexpr int kAttempts = 5;
// The advisory lock every process takes before it migrates the schema ("QmSchema").
constexpr int64_t kSchemaLockKey = 0x516d536368656d61;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

std::string_view FirstLine(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

bool Succeeded(const PGresult* r) {
  if (r == nullptr) return false;
  ExecStatusType s = PQresultStatus(r);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

bool Lost(PGconn* c) { return PQstatus(c) != CONNECTION_OK; }

// Serialization failures and deadlocks abort a transaction that would succeed if run again.
bool Conflict(const PGresult* r) {
  const char* state = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0);
}

std::string Message(PGconn* c, const PGresult* r) {
  const char* primary = r == nullptr ? nullptr : PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string_view text =
      primary != nullptr ? std::string_view(primary) : FirstLine(PQerrorMessage(c));
  if (text.empty()) text = "statement failed";
  return "postgres: " + std::string(text);
}

// "?" becomes "$1", "$2"... except inside string literals, quoted names and comments.
std::string Rewrite(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside ends the literal and starts it again: same result.
      size_t end = sql.find(c, i + 1);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out += sql.substr(i, end - i + 1);
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size() - 1;
      out += sql.substr(i, end - i + 1);
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() - 1 : end + 1;
      out += sql.substr(i, end - i + 1);
      i = end;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

Value Column(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return nullptr;
  const char* text = PQgetvalue(r, row, col);
  switch (PQftype(r, col)) {
    case kBoolOid:
      return int64_t{text[0] == 't' ? 1 : 0};
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      int64_t v = 0;
      std::from_chars(text, text + std::strlen(text), v);
      return v;
    }
    default:
      return std::string(text, PQgetlength(r, row, col));
  }
}

// Notices ("table does not exist, skipping") would go to stderr.
void IgnoreNotice(void*, const char*) {}

void Pause(int attempt) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<int> ms(2, 20 * attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

// A connection and the statements prepared on it, which live as long as its session.
struct Conn {
  PGconn* pg = nullptr;
  struct Statement {
    std::string name;
    int64_t runs = 0;      // executions since it was prepared
    int64_t replan = 100;  // prepared again at this many
  };
  std::unordered_map<std::string, Statement> prepared;  // key: text and parameter types
  // A COMMIT sent whose answer is read at the next use: ending a transaction that wrote
  // nothing cannot fail in a way that matters.
  bool commit_unread = false;
};

// Reads the answer of a COMMIT sent earlier, so that the connection takes commands again.
void ReadCommit(Conn& c) {
  if (!c.commit_unread) return;
  c.commit_unread = false;
  while (PGresult* r = PQgetResult(c.pg)) PQclear(r);
}

class Pool {
 public:
  Pool(std::string conninfo, std::string password, int size)
      : conninfo_(std::move(conninfo)), password_(std::move(password)), size_(size) {}

  ~Pool() {
    for (Conn* c : idle_) {
      PQfinish(c->pg);
      delete c;
    }
  }

  // A connection of the pool, opened now if none is idle, reopened if it was lost.
  Result<Conn*> Acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      Conn* c = idle_.back();
      idle_.pop_back();
      lock.unlock();
      ReadCommit(*c);
      if (Lost(c->pg)) {
        PQreset(c->pg);
        c->prepared.clear();  // a new session knows none of them
        if (Lost(c->pg)) {
          std::string error = ConnectError(c->pg);
          // Stays in the pool: the next use tries again.
          Release(c);
          return Fail(std::move(error));
        }
      }
      return c;
    }
    ++open_;
    lock.unlock();
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (c == nullptr || Lost(c)) {
      std::string error = c == nullptr ? "postgres: cannot connect" : ConnectError(c);
      PQfinish(c);
      lock.lock();
      --open_;
      cv_.notify_one();
      return Fail(std::move(error));
    }
    PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
    return new Conn{c, {}};
  }

  void Release(Conn* c) {
    // A transaction left open (its ROLLBACK failed) would hold its locks for the next user.
    if (!c->commit_unread && !Lost(c->pg) && PQtransactionStatus(c->pg) != PQTRANS_IDLE) {
      PgResult(PQexec(c->pg, "ROLLBACK"));
    }
    std::lock_guard lock(mu_);
    idle_.push_back(c);
    cv_.notify_one();
  }

 private:
  // What failed, without the URL; libpq names host, port and user but never the password,
  // and should a server echo it, the reason goes.
  std::string ConnectError(PGconn* c) const {
    std::string_view reason = FirstLine(PQerrorMessage(c));
    if (size_t at = reason.rfind("failed: "); at != std::string_view::npos) {
      reason.remove_prefix(at + 8);
    }
    if (reason.starts_with("FATAL:")) reason.remove_prefix(6);
    while (reason.starts_with(' ')) reason.remove_prefix(1);
    if (reason.empty() || (!password_.empty() && reason.find(password_) != std::string::npos)) {
      return "postgres: cannot connect";
    }
    return "postgres: cannot connect: " + std::string(reason);
  }

  const std::string conninfo_;
  const std::string password_;
  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;    // the last one released is used first
  int open_ = 0;               // connections made, idle or in use
};

// Each statement is prepared once per connection and then only executed. Commands go out
// in pipelines: the first statement of a transaction carries its BEGIN (and a preparation,
// if due), and a Write is not waited for at all: its answer comes with the next
// statement's or the COMMIT's, which then report its failure.
class PgTx : public Tx {
 public:
  explicit PgTx(Conn& conn) : conn_(conn) {}

  Result<std::vector<Row>> Query(std::string_view sql, std::vector<Value> params) override {
    // INSERT … RETURNING and the like.
    if (!(sql.starts_with("SELECT") || sql.starts_with("select"))) wrote_ = true;
    auto r = Run(sql, params);
    if (!r) return std::unexpected(r.error());
    const PGresult* res = r->get();
    std::vector<Row> rows(PQntuples(res));
    int cols = PQnfields(res);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
      rows[i].columns.reserve(cols);
      for (int j = 0; j < cols; ++j) rows[i].columns.push_back(Column(res, i, j));
    }
    return rows;
  }

  Status Write(std::string_view sql, std::vector<Value> params) override {
    wrote_ = true;
    return Send(sql, params);
  }

  Result<int64_t> Exec(std::string_view sql, std::vector<Value> params) override {
    wrote_ = true;
    auto r = Run(sql, params);
    if (!r) return std::unexpected(r.error());
    const char* count = PQcmdTuples(r->get());
    int64_t n = 0;
    std::from_chars(count, count + std::strlen(count), n);
    return n;
  }

  // Whether a statement failed in a way that running the transaction again may cure.
  bool retry() const { return retry_; }
  // Whether BEGIN was sent: a transaction that ran no statement has nothing to end.
  bool begun() const { return begun_; }
  // Whether a statement may have written, or failed (which aborts the transaction).
  bool wrote() const { return wrote_ || failed_ || !queued_.empty(); }

  // COMMIT, after whatever is still unanswered; its answer, or the first failure before it
  // (the transaction is then still open, aborted).
  Result<PgResult> Commit() {
    if (queued_.empty()) return PgResult(PQexec(conn_.pg, "COMMIT"));
    if (auto s = SendCommand("COMMIT"); !s) return std::unexpected(s.error());
    return Flush();
  }

  // Reads and drops whatever is unanswered, before a ROLLBACK.
  void Discard() {
    if (!queued_.empty()) (void)Flush();
  }

 private:
  struct Queued {
    enum Kind { kCommand, kPrepare } kind = kCommand;
    std::string key;  // of a preparation: taken back when it failed
  };

  // Statements kept per connection; past this many (queries built at run time) all go.
  static constexpr size_t kMaxPrepared = 512;

  Result<PgResult> Run(std::string_view sql, const std::vector<Value>& params) {
    if (auto s = Send(sql, params); !s) return std::unexpected(s.error());
    return Flush();
  }

  Status Enter() {
    if (queued_.empty() && PQenterPipelineMode(conn_.pg) != 1) return Lose("postgres: cannot send");
    return Ok();
  }

  Status SendCommand(const char* command) {
    if (auto s = Enter(); !s) return s;
    if (PQsendQueryParams(conn_.pg, command, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
      return Lose("postgres: cannot send");
    }
    queued_.push_back({});
    return Ok();
  }

  // Queues the statement (and BEGIN first, and its preparation) without reading anything.
  Status Send(std::string_view sql, const std::vector<Value>& params) {
    PGconn* c = conn_.pg;
    std::vector<std::string> numbers;
    numbers.reserve(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    // Integers go as bigint so that no 64-bit value is cut to the column's width on the
    // way; text and NULL take the type the statement gives them.
    std::vector<Oid> types(params.size(), 0);
    std::string key(sql);
    key += '\0';
    for (size_t i = 0; i < params.size(); ++i) {
      if (const auto* v = std::get_if<int64_t>(&params[i])) {
        values[i] = numbers.emplace_back(std::to_string(*v)).c_str();
        types[i] = kInt8Oid;
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        // libpq takes text parameters up to their first NUL, which PostgreSQL text
        // cannot hold anyway; cutting it short silently would store something else.
        if (s->find('\0') != std::string::npos) return Fail("postgres: text holds a NUL byte");
        values[i] = s->c_str();
      }
      // A statement prepared with a NULL's unknown type differs from one with bigint.
      key += types[i] == kInt8Oid                                ? 'i'
             : std::holds_alternative<std::nullptr_t>(params[i]) ? 'n'
                                                                 : 't';
    }
    if (!begun_) {
      if (auto s = SendCommand("BEGIN"); !s) return s;
      begun_ = true;
    }
    if (auto s = Enter(); !s) return s;
    std::string name;
    auto it = conn_.prepared.find(key);
    // PostgreSQL keeps the plan it made in a statement's first runs, when its tables may
    // still have been empty: a sequential scan then, and one that reads the whole table
    // for good once it has grown. Prepared again at 100, 1,000, 10,000… runs, it is
    // planned for the tables as they are by then, at a cost that vanishes in the runs.
    int64_t replan = 100;
    if (it != conn_.prepared.end() && ++it->second.runs >= it->second.replan) {
      replan = std::min<int64_t>(it->second.replan * 10, 1'000'000);
      if (auto s = SendCommand(("DEALLOCATE " + it->second.name).c_str()); !s) return s;
      conn_.prepared.erase(it);
      it = conn_.prepared.end();
    }
    if (it != conn_.prepared.end()) {
      name = it->second.name;
    } else {
      if (conn_.prepared.size() >= kMaxPrepared && queued_.empty()) {
        (void)PQexitPipelineMode(c);
        PgResult(PQexec(c, "DEALLOCATE ALL"));
        conn_.prepared.clear();
        if (auto s = Enter(); !s) return s;
      }
      name = "qm" + std::to_string(++serial_);
      const std::string text = Rewrite(sql);
      if (PQsendPrepare(c, name.c_str(), text.c_str(), static_cast<int>(params.size()),
                        types.data()) != 1) {
        return Lose("postgres: cannot send");
      }
      // Known from now on; taken back should the preparation fail.
      conn_.prepared.emplace(key, Conn::Statement{name, 0, replan});
      queued_.push_back({Queued::kPrepare, key});
    }
    if (PQsendQueryPrepared(c, name.c_str(), static_cast<int>(params.size()), values.data(),
                            nullptr, nullptr, 0) != 1) {
      return Lose("postgres: cannot send");
    }
    queued_.push_back({});
    return Ok();
  }

  // Sends everything queued and reads every answer; the last one, or the first failure.
  Result<PgResult> Flush() {
    PGconn* c = conn_.pg;
    std::vector<Queued> queued = std::move(queued_);
    queued_.clear();
    const int commands = static_cast<int>(queued.size());
    // The last result of each command, in the order sent; a failed one's error aborts the
    // rest, which then answer PGRES_PIPELINE_ABORTED.
    std::vector<PgResult> results(commands);
    if (PQpipelineSync(c) == 1) {
      int at = 0;
      for (;;) {
        PGresult* r = PQgetResult(c);
        if (r == nullptr) {
          if (++at > commands || Lost(c)) break;
          continue;
        }
        if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
          PQclear(r);
          break;
        }
        if (at < commands) {
          results[at].reset(r);
        } else {
          PQclear(r);
        }
      }
    }
    (void)PQexitPipelineMode(c);
    std::optional<Error> first;
    bool failed = commands == 0;
    for (int i = 0; i < commands; ++i) {
      const PGresult* r = results[i].get();
      if (Succeeded(r)) continue;
      failed = failed_ = true;
      if (queued[i].kind == Queued::kPrepare) conn_.prepared.erase(queued[i].key);
      if (Conflict(r) || Lost(c)) retry_ = true;
      // An aborted command tells nothing: the first failure is the one to report.
      if (!first && !(r != nullptr && PQresultStatus(r) == PGRES_PIPELINE_ABORTED)) {
        first = Error(Message(c, r));
      }
    }
    if (first) return std::unexpected(*first);
    if (failed) return Fail(Message(c, nullptr));
    return std::move(results.back());
  }

  std::unexpected<Error> Lose(std::string text) {
    failed_ = true;
    retry_ = Lost(conn_.pg);
    return std::unexpected(Error(std::move(text)));
  }

  Conn& conn_;
  bool retry_ = false;
  bool begun_ = false;
  bool wrote_ = false;
  bool failed_ = false;
  std::vector<Queued> queued_;  // sent, not yet answered
  inline static std::atomic<uint64_t> serial_{0};
};

class PostgresDb : public Db {
 public:
  PostgresDb(std::string conninfo, std::string password, int connections)
      : pool_(std::move(conninfo), std::move(password), connections) {}

  // Both kinds begin alike: PostgreSQL locks rows, not the database.
  Status Transact(const std::function<Status(Tx&)>& fn, Access) override {
    for (int attempt = 1;; ++attempt) {
      bool retry = false;
      Status s = Once(fn, retry);
      if (s || !retry || attempt == kAttempts) return s;
      Pause(attempt);
    }
  }

  std::string_view Dialect() const override { return "postgres"; }
  std::string_view ClaimSuffix() const override { return " FOR UPDATE SKIP LOCKED"; }

  Status LockSchema(Tx& tx) override {
    auto r = tx.Query("SELECT pg_advisory_xact_lock(?)", {kSchemaLockKey});
    if (!r) return std::unexpected(r.error());
    return Ok();
  }

  Pool& pool() { return pool_; }

 private:
  // One run of fn; retry says whether a failure may be cured by running it again.
  Status Once(const std::function<Status(Tx&)>& fn, bool& retry) {
    auto acquired = pool_.Acquire();
    if (!acquired) {
      retry = true;
      return std::unexpected(acquired.error());
    }
    Conn* conn = *acquired;
    PGconn* c = conn->pg;
    struct Lease {
      Pool& pool;
      Conn* c;
      ~Lease() { pool.Release(c); }
    } lease{pool_, conn};

    PgTx tx(*conn);
    Status s = fn(tx);
    if (!tx.begun()) {
      retry = tx.retry();
      return s;
    }
    if (!s) {
      tx.Discard();
      PgResult(PQexec(c, "ROLLBACK"));
      retry = tx.retry();
      return s;
    }
    if (!tx.wrote() && !tx.retry() && PQsendQuery(c, "COMMIT") == 1) {
      conn->commit_unread = true;
      return Ok();
    }
    auto committed = tx.Commit();
    if (!committed) {
      if (Lost(c)) return Fail("postgres: connection lost while committing");
      // A statement answered only now failed: the transaction is open, aborted.
      PgResult(PQexec(c, "ROLLBACK"));
      retry = tx.retry();
      return std::unexpected(committed.error());
    }
    PgResult commit = std::move(*committed);
    if (!Succeeded(commit.get())) {
      // Lost while committing: it may have been committed, so running it again is unsafe.
      if (Lost(c)) return Fail("postgres: connection lost while committing");
      retry = Conflict(commit.get());
      return Fail(Message(c, commit.get()));
    }
    // COMMIT of a transaction a failed statement aborted rolls it back without an error:
    // fn went on after a failure it ignored.
    if (std::strcmp(PQcmdStatus(commit.get()), "ROLLBACK") == 0) {
      retry = tx.retry();
      return Fail("postgres: transaction rolled back after a failed statement");
    }
    return Ok();
  }

  Pool pool_;
};

}  // namespace

Result<std::unique_ptr<Db>> OpenPostgres(const std::string& url, int connections) {
  // libpq's parse errors quote the URL, password and all: they are not passed on.
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error);
  if (options == nullptr) {
    PQfreemem(parse_error);
    return Fail("postgres: invalid connection url");
  }
  std::string password;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr) password = o->val;
  }
  PQconninfoFree(options);

  auto db = std::make_unique<PostgresDb>(url, std::move(password), std::max(connections, 1));
  // One connection now, so that a wrong URL fails here and not at the first transaction.
  auto c = db->pool().Acquire();
  if (!c) return std::unexpected(c.error());
  db->pool().Release(*c);
  return db;
}

}  // namespace quillmark::server
