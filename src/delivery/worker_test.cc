// The worker against the fake service: a backlog, an outage.
#include "delivery/worker.h"

#include <gtest/gtest.h>

#include "delivery/fake_service.h"
#include "platform/memory_credential_store.h"
#include "protocol/service.h"
#include "testing/fake_clock.h"
#include "testing/test_env.h"

namespace quillmark::delivery {
namespace {

using namespace std::chrono_literals;

// Joins a real client, queue and worker to a fake service and a fake clock. Nothing is delivered
// until a test calls Start and then advances the clock.
class WorkerTest : public ::testing::Test {
 protected:
  // A signed-in client of the fake service and an empty outbox.
  void SetUp() override {
    auto session = service_.SignIn("dev@example.com", kDevice);
    owner_ = session.user_id;
    // Stored before the client is made, under the service's address and the device, so that the
    // client finds its session; without one the worker's tick posts nothing.
    credentials_->Put(kCredentialService, service_.url() + "/" + kDevice,
                      EncodeTokens({session.access_token, session.refresh_token, session.expires_at,
                                    session.device_id}));
    auto client = Client::New(
        service_.url(), kDevice, true,
        {.credentials = credentials_, .clock = [clock = clock_.get()] { return clock->Now(); }});
    ASSERT_TRUE(client) << client.error().message();
    client_ = std::move(*client);
    auto queue =
        outbox::Queue::Open(dir_.path(), {.now = [clock = clock_.get()] { return clock->Now(); }});
    ASSERT_TRUE(queue) << queue.error().message();
    queue_ = std::move(*queue);
  }
  // language: the instance's, as the worker reads it (empty: none chosen).
  void Start(std::string language = {}) {
    // A second Start in one test replaces the worker, and the old one stops as it is destroyed.
    worker_ = std::make_unique<Worker>(Worker::Parts{
        .clock = clock_.get(),
        .queue = queue_.get(),
        .account =
            [this] {
              return Worker::Account{owner_, client_, false};
            },
        .error = [this](std::string m) { error_ = std::move(m); },
        .clear_error =
            [this](const std::string& m) {
              // Only the given text is cleared, so a newer error from elsewhere would stay.
              if (error_ == m) error_.clear();
            },
        .serialize = [](const std::function<void()>& f) { f(); },
        .pulled = [this](const protocol::Preferences& p) -> quillmark::Status {
          pulled_.push_back(p);
          return Ok();
        },
        .language = [language] { return language; },
    });
    worker_->Start();
  }
  void TearDown() override {
    // Stopped while the queue, the client and the strings its callbacks use still exist.
    if (worker_) worker_->Stop();
  }

  protocol::Event Event(const std::string& id, std::string_view type = protocol::kCompleted) {
    return delivery::TestEvent(id, type, clock_->Now());
  }
  std::vector<std::string> PostedIDs() { return service_.EventIDs(owner_); }
  // Counts refused posts too, whereas PostedIDs lists only events the service took; the outage
  // test needs both.
  size_t Posts() { return service_.Count("POST", "/v1/events"); }

  static constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(Now());
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  FakeService service_;
  testing::TempDir dir_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<outbox::Queue> queue_;
  std::string owner_;
  std::string error_;  // the instance's last error, as the worker sets it
  std::vector<protocol::Preferences> pulled_;
  // Declared last and so destroyed first, ahead of the clock, client and queue it uses.
  std::unique_ptr<Worker> worker_;
};

TEST_F(WorkerTest, AWaitGoesBeforeABacklogThatDrainsInSeconds) {
  std::vector<outbox::Item> items;
  auto item = [&](protocol::Event e) {
    return outbox::Item{.owner = owner_, .event = std::move(e), .next = {clock_->Now(), 0}};
  };
  for (int i = 0; i < 320; ++i) items.push_back(item(Event("evt_c" + std::to_string(i))));
  // Added last, so it can be posted first only if the queue puts waits ahead.
  items.push_back(item(Event("evt_wait", protocol::kPermissionRequired)));
  // The backlog goes into the outbox file directly, so the queue must be opened again to read it.
  testing::WriteAll(dir_ / "outbox.json", outbox::EncodeItems(items));
  queue_.reset();
  auto queue =
      outbox::Queue::Open(dir_.path(), {.now = [clock = clock_.get()] { return clock->Now(); }});
  ASSERT_TRUE(queue);
  queue_ = std::move(*queue);
  Start();
  // Exactly one tick, which posts at most 50 events.
  clock_->Advance(3s);
  auto posted = PostedIDs();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted[0], "evt_wait") << "a wait lives 15 minutes: it cannot queue behind 320";
  EXPECT_GT(posted.size(), 1u) << "a tick goes on while the service takes events";
  // Ten more ticks. At 50 a burst, 321 events need seven ticks in all: six full ones for 300 and
  // one for the last 21.
  clock_->Advance(30s);
  EXPECT_EQ(PostedIDs().size(), 321u);
  EXPECT_EQ(Posts(), 321u) << "each posted once";
  EXPECT_EQ(queue_->Count(), 0u);
  EXPECT_EQ(error_, "");
}

// Follows five events through twenty minutes of 503 answers and the recovery, watching how often
// the service is asked.
TEST_F(WorkerTest, AfterAnOutageTheServiceIsAskedAtLeastOnceAMinute) {
  Start();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue_->Add(owner_, Event("evt_" + std::to_string(i))));

  // Twenty minutes away: each item's own back-off reaches 16 minutes by then.
  service_.AnswerAll(FakeService::Answer::Error(503, "down", "维护中"));
  Time last = clock_->Now();
  std::chrono::nanoseconds longest{0};
  size_t seen = 0;
  // Each step is one tick, 400 in all. A failure worth retrying ends the burst, so no step sends
  // the worker on to a second event.
  for (auto t = 0s; t < 20min; t += 3s) {
    clock_->Advance(3s);
    if (Posts() != seen) {
      seen = Posts();
      longest = std::max(longest, clock_->Now() - last);
      last = clock_->Now();
    }
  }
  // With every item backing off, a tick 54 s after the last try holds still and the one at 57 s
  // probes, which keeps within the minute.
  EXPECT_LE(longest, 60s) << "the longest silence towards the service";
  // The bound is 100 posts, a quarter of the 400 ticks.
  EXPECT_LT(seen, 20u * 60 / 3 / 4) << "but no hammering either";
  // A probe that fails is postponed, not counted as a try of the item.
  EXPECT_EQ(queue_->Count(), 5u) << "tries of items not yet due do not use up their attempts";
  EXPECT_NE(error_, "");
  EXPECT_NE(worker_->LastFailure(), "");

  service_.AnswerAll(std::nullopt);
  const Time back = clock_->Now();
  while (PostedIDs().empty() && clock_->Now() - back < 5min) clock_->Advance(3s);
  // The last try before the recovery is under a minute old, so the next probe falls within this
  // bound.
  EXPECT_LE(clock_->Now() - back, 60s) << "first delivery after the service came back";
  // The first success after failures resumes the owner's other items, so one more tick is enough
  // for the remaining four.
  clock_->Advance(3s);
  EXPECT_EQ(PostedIDs().size(), 5u) << "the rest need not wait out their back-off";
  EXPECT_EQ(error_, "");
  EXPECT_EQ(worker_->LastFailure(), "");
}

TEST(ShouldRetry, OnlyWhatMaySucceedLater) {
  struct Case {
    int status;
    bool retry;
  } cases[] = {{400, false}, {401, true}, {404, false}, {422, false},
               {429, true},  {500, true}, {503, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldRetry(APIError{.status = c.status}), c.retry) << c.status;
  }
  // A failure that carries no APIError has no status to judge and is retried.
  EXPECT_TRUE(ShouldRetry(Error("connection refused"))) << "no answer at all";
}

// The account's mails follow the instance's language: the pull hands it over when the
// service holds another, and only then.
TEST_F(WorkerTest, ThePullHandsTheInstancesLanguageToTheService) {
  const struct {
    std::string instance, service_before, service_after;
    size_t patches;
  } cases[] = {
      {"en", "", "en", 1},
      {"zh", "en", "zh", 1},
      {"en", "en", "en", 0},
      {"", "en", "en", 0},  // none chosen: the account's stays
  };
  // The rows share one account, so their order matters: the row with an empty service_before must
  // come first, while no language has been set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance + " over " + c.service_before);
    if (!c.service_before.empty()) {
      ASSERT_TRUE(client_->Request("PATCH", protocol::kPreferencesPath,
                                   nlohmann::json{{"language", c.service_before}}.dump()));
    }
    // Taken after the PATCH that prepares the row, so that only the worker's own are counted.
    const size_t before = service_.Count("PATCH", std::string(protocol::kPreferencesPath));
    pulled_.clear();
    Start(c.instance);
    // Long enough for the pull, which is due at once, and too short for the first tick at 3 s.
    clock_->Advance(1s);
    worker_->Stop();
    EXPECT_EQ(service_.PreferencesOf(owner_).language, c.service_after);
    EXPECT_EQ(service_.Count("PATCH", std::string(protocol::kPreferencesPath)) - before, c.patches);
    // The preferences are handed over once in each row, whether or not a PATCH was sent.
    ASSERT_EQ(pulled_.size(), 1u);
    EXPECT_EQ(pulled_[0].language, "") << "the instance keeps its own language";
  }
}

}  // namespace
}  // namespace quillmark::delivery
