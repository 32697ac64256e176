// The whole instance under faults: a disk that refuses writes, a pulled preference that
// cannot be saved, damaged files, a second instance. (The worker's own faults, a backlog
// and an outage, are in delivery/worker_test.cc.)
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/recording_context.h"
#include "delivery/fake_service.h"
#include "platform/memory_credential_store.h"
#include "testing/fake_clock.h"
#include "testing/test_env.h"

namespace quillmark::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs a real App on a temporary data folder, with the clock, credentials and service replaced by
// fakes. Creating the app and starting it are separate steps, so a test can break something
// between them.
class FaultsTest : public ::testing::Test {
 protected:
  // settings.json for a signed-in account, with what extra adds or replaces.
  void WriteSettings(const json& extra = json::object()) {
    auto session = service_.SignIn("dev@example.com", kDevice);
    owner_ = session.user_id;
    delivery::Tokens t{session.access_token, session.refresh_token, session.expires_at,
                       session.device_id};
    // The credential key joins the service address and the device id. Both must equal api_url and
    // device_uid below, or the app would not find the tokens and would start signed out.
    ASSERT_TRUE(credentials_->Write("Quillmark", service_.url() + "/" + kDevice,
                                    delivery::EncodeTokens(t)));
    json cfg = {{"api_url", service_.url()},
                {"device_uid", kDevice},
                {"owner_id", owner_},
                {"enabled", {{"claude", true}}}};
    // Merges at the top level only: an "enabled" in extra replaces the whole object, not just one
    // agent.
    cfg.update(extra);
    std::filesystem::create_directories(data_);
    testing::WriteAll(data_ + "/settings.json", cfg.dump());
  }
  Result<std::unique_ptr<App>> New() { return App::NewApp({clock_, credentials_, nullptr}); }
  void Start() {
    auto app = New();
    ASSERT_TRUE(app) << app.error().message();
    app_ = std::move(*app);
    app_->Startup(ctx_);
  }
  void TearDown() override {
    // Puts the real folder back first, so shutdown finds a place to write even if a test stopped
    // while it was broken.
    Restore();
    if (app_) app_->Shutdown(ctx_);
  }

  protocol::Event Event(const std::string& id, std::string_view type = protocol::kCompleted) {
    return delivery::TestEvent(id, type, clock_->Now());
  }
  std::vector<std::string> PostedIDs() { return service_.EventIDs(owner_); }
  size_t Posts() { return service_.Count("POST", "/v1/events"); }

  // A data folder replaced by a plain file refuses every write, root's too.
  void BreakDataDir() {
    // Moved, not deleted, so Restore brings back the files as they were last written.
    std::filesystem::rename(data_, moved_);
    testing::WriteAll(data_, "not a folder");
  }
  void Restore() {
    // The moved folder's presence marks a break. Without it nothing is done, so TearDown may call
    // this after a test has already restored.
    if (!std::filesystem::exists(moved_)) return;
    std::filesystem::remove(data_);
    std::filesystem::rename(moved_, data_);
  }

  static constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";
  // The home comes first because the members after it build their paths from it. app_ is declared
  // after the clock, service and context, so it is destroyed before them.
  testing::TempDir home_;
  testing::ScopedHome env_home_{home_.path()};
  testing::ScopedConfigHome env_config_{home_ / ".config"};
  testing::ScopedEnv env_dev_{"QUILLMARK_DEV", "1"};
  const std::string data_ = home_ / ".config/Quillmark";
  const std::string moved_ = home_ / "moved";
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(Now());
  std::shared_ptr<platform::MemoryCredentialStore> credentials_ =
      std::make_shared<platform::MemoryCredentialStore>();
  delivery::FakeService service_;
  RecordingContext ctx_;
  std::unique_ptr<App> app_;
  std::string owner_;
};

TEST_F(FaultsTest, ADiskThatRefusesWritesLosesNoEventAndPostsNoneTwice) {
  WriteSettings();
  Start();
  ASSERT_TRUE(app_->queue().Add(owner_, Event("evt_before")));
  protocol::Event old = Event("evt_stale");
  // A day old, which is too old to post: the event leaves the queue without reaching the service.
  old.finished_at -= 24h;
  ASSERT_TRUE(app_->queue().Add(owner_, old));
  BreakDataDir();

  // The hook's event cannot be kept: it is refused for now, so that its relay keeps it.
  auto stop = [&] {
    // The same hook is sent before and after the break, so the later event can be compared with
    // the refused one.
    return app_->intake().Handle("claude", json{{"hook_event_name", "Stop"},
                                                {"session_id", "s1"},
                                                {"cwd", "/home/dev/src/shop"},
                                                {"prompt", "run the tests"},
                                                {"last_assistant_message", "done"}}
                                               .dump());
  };
  auto refused = stop();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().later());
  EXPECT_EQ(app_->LastError(), refused.error().message());
  // Just the two events added by hand: the refused one was not left in memory either, or it could
  // be posted now and again when its relay retries.
  ASSERT_EQ(app_->queue().Count(), 2u);
  // 45 seconds of ticks while no removal can be saved. The delivered event must still count as
  // gone in memory, or a later tick would post it again.
  for (int tick = 0; tick < 15; ++tick) clock_->Advance(3s);
  EXPECT_EQ(Posts(), 1u) << "each delivered event once, the stale one never";
  EXPECT_EQ(app_->queue().Count(), 0u);
  const std::string error = app_->LastError();
  EXPECT_NE(error, "") << "the refused writes show";

  Restore();
  // One tick is enough to write the emptied queue and clear the error, without a new event.
  clock_->Advance(3s);
  EXPECT_EQ(testing::ReadAll(data_ + "/outbox.json"), "[]") << "written once there is room";
  EXPECT_EQ(app_->LastError(), "");
  ASSERT_TRUE(stop()) << "taken once there is room";
  for (int tick = 0; tick < 3; ++tick) clock_->Advance(3s);
  // evt_before and the repeated hook; the refused attempt and the stale event add nothing.
  ASSERT_EQ(Posts(), 2u);
  EXPECT_EQ(service_.Events(owner_).back()["output"], "done")
      << "the same event as the refused one, not an empty repeat of its turn";

  // Refused again, the refusal shows until an event is taken.
  const json hook = {{"hook_event_name", "Stop"},
                     {"session_id", "s2"},
                     {"cwd", "/home/dev/src/shop"},
                     {"last_assistant_message", "next"}};
  const std::string next = hook.dump();
  BreakDataDir();
  ASSERT_FALSE(app_->intake().Handle("claude", next));
  EXPECT_NE(app_->LastError(), "");
  Restore();
  // The clock is not advanced here, so accepting the event is by itself what clears the error.
  ASSERT_TRUE(app_->intake().Handle("claude", next));
  EXPECT_EQ(app_->LastError(), "");
}

// The service away for 600 turns: the full outbox makes room by dropping its oldest
// completions, so every wait and the newest completions arrive, and the drops are told.
TEST_F(FaultsTest, AFullOutboxDropsTheOldestCompletionsForNewEvents) {
  WriteSettings();
  // Set before Start, so the service is away from the app's first request on.
  service_.AnswerAll(delivery::FakeService::Answer::Error(503, "maintenance", "维护中"));
  Start();
  constexpr int kTurns = 600;
  for (int i = 0; i < kTurns; ++i) {
    const std::string session = "s" + std::to_string(i);
    json hook = {{"session_id", session}, {"cwd", "/home/dev/src/shop"}};
    // Turns 9, 19, up to 599 are waits: 60 of them against 540 completions.
    if (i % 10 == 9) {
      hook.update({{"hook_event_name", "Notification"},
                   {"notification_type", "idle_prompt"},
                   {"message", "waiting " + std::to_string(i)}});
    } else {
      hook.update({{"hook_event_name", "Stop"}, {"last_assistant_message", "done " + session}});
    }
    // Each hook must be accepted, also once the queue is full; room is made by dropping, not by
    // refusing.
    ASSERT_TRUE(app_->intake().Handle("claude", hook.dump())) << i;
  }
  EXPECT_EQ(app_->queue().Count(), outbox::kMaxItems);
  // 600 events less 100 dropped leaves the 500 the queue holds.
  EXPECT_EQ(app_->queue().Dropped(), 100u);
  const std::string dropped = outbox::DroppedNotice(100);
  EXPECT_NE(app_->Diagnose().find(dropped), std::string::npos) << app_->Diagnose();

  service_.AnswerAll(std::nullopt);
  // At most 200 ticks, ten minutes of fake time, so a queue that does not drain fails the counts
  // below instead of looping forever.
  for (int tick = 0; tick < 200 && app_->queue().Count() > 0; ++tick) clock_->Advance(3s);
  const auto events = service_.Events(owner_);
  size_t waits = 0;
  std::set<std::string> done;
  for (const auto& e : events) {
    if (e["event_type"] == protocol::kNeedsInput) {
      ++waits;
    } else {
      // Collected in a set by session, so an event posted twice would not raise the number of
      // completions.
      done.insert(e["session_id"].get<std::string>());
    }
  }
  EXPECT_EQ(waits, 60u);
  // 540 completions less the 100 dropped. Turns 0 to 110 are 111 turns with 11 waits among them,
  // which makes exactly 100 completions, so s110 is the last one dropped and s111 the first one
  // kept.
  EXPECT_EQ(done.size(), 440u);
  EXPECT_TRUE(done.contains("s598") && done.contains("s111")) << "the newest arrive";
  EXPECT_FALSE(done.contains("s0") || done.contains("s110")) << "the oldest made room";
}

TEST_F(FaultsTest, APulledPreferenceThatCannotBeSavedIsAnError) {
  WriteSettings();
  auto app = New();
  ASSERT_TRUE(app);
  app_ = std::move(*app);
  // Scripted before Startup, where the pull of the account's preferences begins.
  service_.Script("GET", "/v1/me",
                  delivery::FakeService::Answer::JSON(
                      200, {{"user", {{"id", owner_}}}, {"preferences", {{"paused", true}}}}));
  // The app was created while its folder was still whole; only the later save of the pulled
  // preference is meant to fail.
  BreakDataDir();
  app_->Startup(ctx_);
  // Runs the work that is already due without moving the time.
  clock_->Advance(0s);
  EXPECT_NE(app_->LastError(), "");
  EXPECT_FALSE(app_->Config().preferences.paused) << "what could not be saved does not count";
}

TEST_F(FaultsTest, DamagedFilesAreSetAsideAndTheInstanceStarts) {
  WriteSettings();
  // Cut short after the device identity and the owner.
  testing::WriteAll(data_ + "/settings.json",
                    R"({"api_url":")" + service_.url() + R"(","device_uid":")" + kDevice +
                        R"(","owner_id":")" + owner_ + R"(","enabled":{"claude":tr)");
  // A whole entry. The one placed after it lacks fields and has "soon" for a time, so the file is
  // damaged but this event should survive.
  const std::string item =
      R"({"owner":")" + owner_ +
      R"(","event":{"event_id":"evt_kept","event_type":"completed","finished_at":")" +
      FormatRFC3339(clock_->Now()) + R"("},"attempts":0,"next":")" + FormatRFC3339(clock_->Now()) +
      R"(","expires_at":"0001-01-01T00:00:00Z"})";
  testing::WriteAll(data_ + "/outbox.json",
                    "[" + item + R"(,{"owner":"x","event":{"event_id":"evt_bad"},"next":"soon"}])");
  // The update itself succeeded, so a true failed flag below can come only from the damaged files.
  testing::WriteAll(data_ + "/update-result.json", R"({"message":"已更新","error":false})");

  Start();
  auto [notice, failed] = app_->StartupNotice();
  EXPECT_TRUE(failed);
  EXPECT_TRUE(notice.starts_with("已更新\n")) << "after the update's own notice: " << notice;
  EXPECT_NE(notice.find("settings.json.damaged-"), std::string::npos) << notice;
  EXPECT_NE(notice.find("outbox.json.damaged-"), std::string::npos) << notice;
  // The stored tokens are filed under this id, so losing it would also sign the account out.
  EXPECT_EQ(app_->Config().device_uid, kDevice) << "the device keeps its identity";
  EXPECT_EQ(app_->Config().owner_id, owner_);
  EXPECT_EQ(testing::ReadAll(data_ + "/settings.json").find('\0'), std::string::npos);
  clock_->Advance(3s);
  // Only the whole entry is posted; evt_bad is not.
  EXPECT_EQ(PostedIDs(), std::vector<std::string>{"evt_kept"})
      << "still signed in, still delivering";

  // Another instance (another instance identifier, the same data folder) does not start.
  auto second = New();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), outbox::kInUse);
}

}  // namespace
}  // namespace quillmark::app
