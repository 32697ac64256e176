#include "server/mail_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "protocol/event.h"
#include "server/mail_render.h"
#include "server/schema.h"
#include "server/test_db.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

using namespace std::chrono_literals;

// Runs the test's function for each mail; it fails the mail by returning an error.
class ScriptedTransport final : public Transport {
 public:
  Expected<void, SendError> Send(const Mail& mail) override {
    if (on_send) return on_send(mail);
    return {};
  }
  std::function<Expected<void, SendError>(const Mail&)> on_send;
};

std::unexpected<SendError> Down(bool permanent = false) {
  return std::unexpected(SendError{permanent, Error("relay down")});
}

class MailQueueTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db_ = OpenTestDb(GetParam(), dir_.path());
    if (!db_) GTEST_SKIP() << "no PostgreSQL for this run";
    ASSERT_TRUE(Migrate(*db_));
  }

  MailSender::Options Fake() {
    MailSender::Options o;
    o.now = [this] { return now_.load(); };
    return o;
  }

  // Queues a mail of kind now; its id, which is also its Message-ID's core.
  std::string Queue(const std::string& kind = "event") {
    const std::string id = "ntf_" + std::to_string(++queued_);
    QueuedMail m{id, std::nullopt, kind, {}};
    m.mail.to = "dev@example.com";
    m.mail.subject = id;
    m.mail.text = "body";
    m.mail.message_id = "<" + id + "@quillmark.test>";
    m.mail.date = now_.load();
    EXPECT_TRUE(db_->Transact([&](Tx& tx) { return EnqueueMail(tx, m, ToMs(now_.load())); }));
    return id;
  }

  struct State {
    std::string status;
    int64_t attempts = 0;
    std::string error;
  };
  State Of(const std::string& id) {
    State st;
    EXPECT_TRUE(db_->Transact([&](Tx& tx) -> Status {
      auto rows =
          tx.Query("SELECT status, attempts, last_error FROM notifications WHERE id = ?", {id});
      if (!rows) return std::unexpected(rows.error());
      if (!rows->empty()) st = {rows->front().Text(0), rows->front().Int(1), rows->front().Text(2)};
      return Ok();
    }));
    return st;
  }

  void Advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }

  testing::TempDir dir_;
  std::unique_ptr<Db> db_;
  std::atomic<Time> now_{Time(std::chrono::seconds(1767323045))};
  ScriptedTransport transport_;
  int queued_ = 0;
};

// A batch is not one unit: what the relay took is on record before the next mail goes,
// so a crash in the middle re-sends none of it.
TEST_P(MailQueueTest, EachMailIsMarkedAsItsRelayTakesIt) {
  const std::vector<std::string> ids = {Queue(), Queue(), Queue()};
  std::vector<std::string> seen;
  transport_.on_send = [&](const Mail& m) -> Expected<void, SendError> {
    for (const auto& id : seen) EXPECT_EQ(Of(id).status, "sent") << id << " before " << m.subject;
    seen.push_back(m.subject);
    if (seen.size() == 3) return Down();
    return {};
  };
  MailSender sender(*db_, transport_, Fake());
  auto n = sender.RunOnce();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(Of(ids[0]).status, "sent");
  EXPECT_EQ(Of(ids[1]).status, "sent");
  EXPECT_EQ(Of(ids[2]).status, "queued");
}

// Fails the transactions it is told to, as a database that restarts does.
class FlakyDb final : public Db {
 public:
  explicit FlakyDb(Db& db) : db_(db) {}
  Status Transact(const std::function<Status(Tx&)>& fn, Access access) override {
    if (failures > 0) {
      --failures;
      return Fail("postgres: cannot connect");
    }
    return db_.Transact(fn, access);
  }
  std::string_view Dialect() const override { return db_.Dialect(); }
  std::string_view ClaimSuffix() const override { return db_.ClaimSuffix(); }
  Status LockSchema(Tx& tx) override { return db_.LockSchema(tx); }
  std::atomic<int> failures = 0;

 private:
  Db& db_;
};

// The relay took it while the database was away: it is marked sent once the database is
// back, not left to be sent again.
TEST_P(MailQueueTest, AMailSentWhileTheDatabaseIsAwayIsMarkedWhenItReturns) {
  FlakyDb flaky(*db_);
  const std::string id = Queue();
  int sends = 0;
  transport_.on_send = [&](const Mail&) -> Expected<void, SendError> {
    ++sends;
    flaky.failures = 3;
    return {};
  };
  MailSender sender(flaky, transport_, Fake());
  (void)sender.RunOnce();
  EXPECT_EQ(Of(id).status, "sent");
  EXPECT_EQ(sends, 1);
}

// Keeps the text and parameters of every query its transactions run.
class RecordingDb final : public Db {
 public:
  explicit RecordingDb(Db& db) : db_(db) {}
  Status Transact(const std::function<Status(Tx&)>& fn, Access access) override {
    return db_.Transact([&](Tx& tx) {
      Recorder r(tx, *this);
      return fn(r);
    }, access);
  }
  std::string_view Dialect() const override { return db_.Dialect(); }
  std::string_view ClaimSuffix() const override { return db_.ClaimSuffix(); }
  Status LockSchema(Tx& tx) override { return db_.LockSchema(tx); }
  std::vector<std::pair<std::string, std::vector<Value>>> queries;

 private:
  class Recorder final : public Tx {
   public:
    Recorder(Tx& tx, RecordingDb& db) : tx_(tx), db_(db) {}
    Result<std::vector<Row>> Query(std::string_view sql, std::vector<Value> params) override {
      db_.queries.emplace_back(std::string(sql), params);
      return tx_.Query(sql, std::move(params));
    }
    Result<int64_t> Exec(std::string_view sql, std::vector<Value> params) override {
      return tx_.Exec(sql, std::move(params));
    }

   private:
    Tx& tx_;
    RecordingDb& db_;
  };
  Db& db_;
};

// A claim reads the due rows in the order of their index, however many are due: no sort
// of the whole backlog for the few it takes.
TEST_P(MailQueueTest, AClaimReadsDueMailInTheOrderOfItsIndex) {
  for (int i = 0; i < 50; ++i) (void)Queue();
  RecordingDb recording(*db_);
  MailSender sender(recording, transport_, Fake());
  ASSERT_TRUE(sender.RunOnce());
  std::vector<std::pair<std::string, std::vector<Value>>> claims;
  for (const auto& q : recording.queries) {
    if (q.first.find("JOIN mail_bodies") != std::string::npos) claims.push_back(q);
  }
  ASSERT_FALSE(claims.empty());
  const bool sqlite = db_->Dialect() == "sqlite";
  for (const auto& [sql, params] : claims) {
    std::string plan;
    ASSERT_TRUE(db_->Transact([&](Tx& tx) -> Status {
      // A table this small is read whole on PostgreSQL unless told not to.
      if (!sqlite) {
        if (auto s = tx.Exec("SET LOCAL enable_seqscan = off", {}); !s) return std::unexpected(s.error());
      }
      auto rows = tx.Query((sqlite ? "EXPLAIN QUERY PLAN " : "EXPLAIN ") + sql, params);
      if (!rows) return std::unexpected(rows.error());
      for (const Row& r : *rows) plan += r.Text(r.columns.size() - 1) + "\n";
      return Ok();
    }));
    EXPECT_NE(plan.find("notifications_due"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find(sqlite ? "TEMP B-TREE" : "Sort"), std::string::npos) << sql << "\n" << plan;
  }
}

// Far past the old limit of eight attempts, up to the queue's lifetime, then failed with
// the relay's last word.
TEST_P(MailQueueTest, RetriedUntilItsLifetimeThenFailedWithTheReason) {
  MailSender::Options o = Fake();
  o.first_retry = 30s;
  o.max_retry = 1h;
  o.lifetime = 24h;
  MailSender sender(*db_, transport_, o);
  const std::string id = Queue();
  const Time queued = now_.load();
  int attempts = 0;
  transport_.on_send = [&](const Mail&) -> Expected<void, SendError> {
    ++attempts;
    return Down();
  };
  while (Of(id).status != "failed" && now_.load() - queued < 48h) {
    ASSERT_TRUE(sender.RunOnce());
    Advance(1min);
  }
  const State st = Of(id);
  EXPECT_EQ(st.status, "failed");
  EXPECT_EQ(st.error, "relay down");
  EXPECT_GT(attempts, 20) << "retried for the whole day";
  EXPECT_GE(now_.load() - queued, 24h) << "not before the end of its lifetime";
  EXPECT_LE(now_.load() - queued, 24h + 2min) << "a last attempt at the end of its lifetime";

  // A refusal of the mail itself ends it at once.
  const std::string refused = Queue();
  transport_.on_send = [](const Mail&) -> Expected<void, SendError> { return Down(true); };
  ASSERT_TRUE(sender.RunOnce());
  EXPECT_EQ(Of(refused).status, "failed");
  EXPECT_EQ(Of(refused).attempts, 1);
}

// A code is worth mailing only while it can still be used; and its reader is waiting, so
// it goes before a backlog of event mails.
TEST_P(MailQueueTest, SignInCodesGoFirstAndOnlyWhileTheyCanBeUsed) {
  MailSender::Options o = Fake();
  o.code_lifetime = 10min;
  o.first_retry = 4min;
  MailSender sender(*db_, transport_, o);
  std::vector<std::string> sent;
  transport_.on_send = [&](const Mail& m) -> Expected<void, SendError> {
    sent.push_back(m.subject);
    return {};
  };
  for (int i = 0; i < 10; ++i) (void)Queue();
  Advance(1s);
  const std::string code = Queue("code");
  ASSERT_TRUE(sender.RunOnce());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), code);
  while (*sender.RunOnce() > 0) {
  }

  struct Case {
    const char* name;
    int failures;                       // attempts that fail before the relay takes it
    std::chrono::minutes before_first;  // how long it waits for its first attempt
    std::string status;
    int sent;
  };
  const std::vector<Case> cases = {
      {"one retry fits within the code's life", 1, 0min, "sent", 1},
      {"the next retry would come after it expired", 2, 0min, "failed", 0},
      {"expired before its first attempt", 0, 11min, "failed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = c.failures, delivered = 0;
    transport_.on_send = [&](const Mail&) -> Expected<void, SendError> {
      if (failures-- > 0) return Down();
      ++delivered;
      return {};
    };
    const std::string id = Queue("code");
    Advance(c.before_first);
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(sender.RunOnce());
      Advance(2min);
    }
    EXPECT_EQ(Of(id).status, c.status);
    EXPECT_EQ(delivered, c.sent);
  }
}

// What the code request waits for, and the drop that keeps a failed code's mail from
// going out later.
TEST_P(MailQueueTest, TheFirstAttemptAsAWaitingCallerSeesIt) {
  MailSender::Options o = Fake();
  o.poll = 20ms;
  MailSender sender(*db_, transport_, o);
  std::atomic<int> mode = 0;  // 0: taken, 1: temporary failure, 2: refused
  transport_.on_send = [&](const Mail&) -> Expected<void, SendError> {
    if (mode == 0) return {};
    return Down(mode == 2);
  };
  sender.Start();
  struct Case {
    int mode;
    FirstAttempt want;
  };
  for (const Case& c : {Case{0, FirstAttempt::kSent}, Case{1, FirstAttempt::kRetrying},
                        Case{2, FirstAttempt::kFailed}}) {
    mode = c.mode;
    const std::string id = Queue("code");
    sender.Wake();
    EXPECT_EQ(sender.AwaitFirstAttempt(id, 20s), c.want) << c.mode;
    auto dropped = sender.Drop(id, "not sent in time");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, c.want == FirstAttempt::kRetrying) << c.mode;
    EXPECT_EQ(Of(id).status, c.want == FirstAttempt::kSent ? "sent" : "failed");
  }
  sender.Stop();
  const std::string waiting = Queue("code");
  EXPECT_EQ(sender.AwaitFirstAttempt(waiting, 50ms), FirstAttempt::kPending);
}

// Each mail queued while the senders wait goes at once, never left for the next poll,
// whichever thread the wake reaches.
TEST_P(MailQueueTest, AWakeSendsQueuedMailBeforeTheNextPoll) {
  for (int connections : {1, 3}) {
    SCOPED_TRACE(connections);
    MailSender::Options o = Fake();
    o.poll = 1h;
    o.connections = connections;
    MailSender sender(*db_, transport_, o);
    sender.Start();
    for (int i = 0; i < 5; ++i) {
      const std::string id = Queue();
      sender.Wake();
      EXPECT_EQ(sender.AwaitFirstAttempt(id, 20s), FirstAttempt::kSent) << i;
    }
    sender.Stop();
  }
}

// A running sender marks a mail sent no later than with its next claim, before the next
// mail goes, also when more mail keeps coming in while it sends; the last one is marked
// although nothing follows it.
TEST_P(MailQueueTest, AStartedSenderMarksEachMailBeforeItSendsTheNext) {
  struct Case {
    const char* name;
    int at_start;  // queued before the sender starts
    int chained;   // queued, one by one, by the sends themselves
  };
  for (const Case& c :
       {Case{"a full batch", 2, 0}, Case{"mail queued while sending", 1, 5}, Case{"both", 3, 4}}) {
    SCOPED_TRACE(c.name);
    MailSender::Options o = Fake();
    o.poll = 1h;
    o.connections = 1;
    o.batch = 2;
    MailSender sender(*db_, transport_, o);
    std::vector<std::string> ids, seen;
    for (int i = 0; i < c.at_start; ++i) ids.push_back(Queue());
    int chained = c.chained;
    std::mutex mu;
    transport_.on_send = [&](const Mail& m) -> Expected<void, SendError> {
      std::lock_guard lock(mu);
      for (const auto& id : seen) EXPECT_EQ(Of(id).status, "sent") << id << " before " << m.subject;
      seen.push_back(m.subject);
      if (chained-- > 0) {
        ids.push_back(Queue());
        sender.Wake();
      }
      return {};
    };
    sender.Start();
    sender.Wake();
    std::string last;
    {
      std::lock_guard lock(mu);
      last = ids.back();
    }
    // The chain's next mail exists before the one that queued it is marked.
    for (;;) {
      EXPECT_EQ(sender.AwaitFirstAttempt(last, 20s), FirstAttempt::kSent) << last;
      std::lock_guard lock(mu);
      if (ids.back() == last) break;
      last = ids.back();
    }
    sender.Stop();
    EXPECT_EQ(seen.size(), static_cast<size_t>(c.at_start + c.chained));
    for (const auto& id : ids) EXPECT_EQ(Of(id).status, "sent") << id;
  }
}

// A slow mail keeps its claim for as long as its sender lives, and several go at once.
TEST_P(MailQueueTest, ClaimsAreRenewedWhileSendingAndConnectionsSendSideBySide) {
  MailSender::Options o;  // real time: the renewal runs on its own clock
  o.lease = 600ms;
  o.poll = 20ms;
  o.connections = 3;
  o.batch = 1;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0, most = 0;
  bool release = false;
  transport_.on_send = [&](const Mail&) -> Expected<void, SendError> {
    std::unique_lock lock(mu);
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return release; });
    --inside;
    return {};
  };
  now_ = Now();
  for (int i = 0; i < 3; ++i) (void)Queue();
  MailSender sender(*db_, transport_, o);
  sender.Start();
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return inside == 3; });
  }
  EXPECT_EQ(most, 3) << "three connections at once";
  // Held past several lifetimes of one claim: another sender finds nothing to take.
  ScriptedTransport other_transport;
  int taken = 0;
  other_transport.on_send = [&](const Mail&) -> Expected<void, SendError> {
    ++taken;
    return {};
  };
  MailSender::Options other_options;
  other_options.lease = o.lease;
  MailSender other(*db_, other_transport, other_options);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(other.RunOnce());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(taken, 0);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  sender.Stop();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Of("ntf_" + std::to_string(i)).status, "sent");
}

// A mail kept as its event goes out as the renderer writes it from that event at intake,
// whatever of the event is set; a stored event that cannot be read fails for good.
TEST_P(MailQueueTest, AMailKeptAsItsEventIsSentAsRenderedFromIt) {
  struct Case {
    std::string name;
    protocol::Event event;
    std::string device;
    MailLanguage language;
  };
  protocol::Event full;
  full.event_id = "evt_full";
  full.type = std::string(protocol::kCompleted);
  full.agent = "claude";
  full.project = "shop";
  full.session_id = "s1";
  full.task_id = "t1";
  full.started_at = now_.load() - 2h;
  full.finished_at = now_.load() - 1h;
  full.duration_seconds = 3600;
  full.input = "the prompt";
  full.output = std::string(1200, 'r');
  full.content_complete = true;
  full.summary = "summed <up> & done";
  full.project_path = "~/src/shop";
  full.utc_offset_minutes = -330;
  protocol::Event bare;
  bare.event_id = "grp_bare";
  bare.type = std::string(protocol::kPermissionRequired);
  bare.agent = "codex";
  bare.finished_at = now_.load();
  protocol::Event failed = full;
  failed.event_id = "evt_failed";
  failed.type = std::string(protocol::kFailed);
  failed.started_at.reset();
  failed.duration_seconds.reset();
  failed.utc_offset_minutes.reset();
  failed.input = "第一行\n第二行";
  const std::vector<Case> cases = {
      {"everything set, English", full, "laptop", MailLanguage::kEnglish},
      {"no texts, times or device", bare, "", MailLanguage::kChinese},
      {"failed, start unknown", failed, "desk \"2\"", MailLanguage::kChinese},
  };
  std::vector<Mail> sent;
  transport_.on_send = [&](const Mail& m) -> Expected<void, SendError> {
    sent.push_back(m);
    return {};
  };
  MailSender sender(*db_, transport_, Fake());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mail want;
    RenderEventMail(c.event, c.device, want, c.language);
    QueuedMail m{"ntf_" + c.event.event_id, std::nullopt, "event", {}};
    m.mail.to = "dev@example.com";
    m.mail.subject = EventMailSubject(c.event, c.language);
    m.mail.message_id = "<" + m.id + "@quillmark.test>";
    m.event = protocol::EncodeEvent(c.event);
    m.device = c.device;
    m.language = c.language == MailLanguage::kEnglish ? "en" : "";
    ASSERT_TRUE(db_->Transact([&](Tx& tx) { return EnqueueMail(tx, m, ToMs(now_.load())); }));
    sent.clear();
    ASSERT_EQ(sender.RunOnce().value_or(-1), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subject, want.subject);
    EXPECT_EQ(sent[0].text, want.text);
    EXPECT_EQ(sent[0].html, want.html);
    EXPECT_EQ(Of(m.id).status, "sent");
  }

  QueuedMail broken{"ntf_broken", std::nullopt, "event", {}};
  broken.mail.to = "dev@example.com";
  broken.mail.subject = "s";
  broken.mail.message_id = "<ntf_broken@quillmark.test>";
  broken.event = "{\"event_id\": 7}";
  ASSERT_TRUE(db_->Transact([&](Tx& tx) { return EnqueueMail(tx, broken, ToMs(now_.load())); }));
  sent.clear();
  ASSERT_EQ(sender.RunOnce().value_or(-1), 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(Of("ntf_broken").status, "failed");
}

INSTANTIATE_TEST_SUITE_P(Drivers, MailQueueTest, ::testing::Values("sqlite", "postgres"));

}  // namespace
}  // namespace quillmark::server
