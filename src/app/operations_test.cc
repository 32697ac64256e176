// The interface's operations against a whole instance, called through the bridge as
// every shell calls them.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/autostart.h"
#include "app/bridge.h"
#include "app/icons.h"
#include "app/test_app.h"
#include "platform/net.h"
#include "protocol/event.h"

namespace quillmark::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class OperationsTest : public AppTest {
 protected:
  // The operation's result as JSON; a failure fails the test.
  json Call(std::string_view op, json args = json::array()) {
    auto r = Bridge(*app_).Call(op, args.dump());
    EXPECT_TRUE(r) << op << ": " << r.error().message();
    return r ? json::parse(*r) : json();
  }
  // The operation's error text; success fails the test.
  std::string Refusal(std::string_view op, json args = json::array()) {
    auto r = Bridge(*app_).Call(op, args.dump());
    EXPECT_FALSE(r) << op << " succeeded";
    return r ? "" : r.error().message();
  }
  json Settings() {
    return json::parse(testing::ReadAll(home_ / ".config/Quillmark/settings.json"));
  }
  std::string ClaudeSettings() { return home_ / ".claude/settings.json"; }
  void QueueOne() {
    protocol::Event e;
    e.event_id = "evt_" + std::to_string(++queued_);
    e.type = "completed";
    e.agent = "claude";
    e.session_id = "s";
    e.input = "the prompt";
    e.output = "the answer";
    e.finished_at = clock_->Now();
    ASSERT_TRUE(app_->queue().Add(owner_, e));
  }
  int queued_ = 0;
};

// Errors come in layers: the name, then the array, then the count and kinds of arguments. In the
// last row the argument is an object as required, and only decoding its member fails.
TEST_F(OperationsTest, BridgeChecksNamesCountsAndTypes) {
  Start();
  const struct {
    const char* op;
    const char* args;
    const char* error;
  } cases[] = {
      {"Nope", "[]", "unknown operation: Nope"},
      {"Snapshot", "[1]", "Snapshot takes no arguments"},
      {"Snapshot", "{}", "the arguments must be a JSON array"},
      {"Snapshot", "[", "the arguments must be a JSON array"},
      {"SendCode", "[]", "SendCode takes 1 argument: text"},
      {"EnableAgent", R"(["claude","yes"])", "EnableAgent takes 2 arguments: text, a boolean"},
      {"SavePreferences", "[[]]", "SavePreferences takes 1 argument: an object"},
      {"SavePreferences", R"([{"paused":"yes"}])", "cannot read paused as bool"},
  };
  for (const auto& c : cases) {
    auto r = Bridge(*app_).Call(c.op, c.args);
    ASSERT_FALSE(r) << c.op << " " << c.args;
    EXPECT_EQ(r.error().message(), c.error) << c.op << " " << c.args;
  }
  for (const auto& name : Bridge::Operations()) {
    EXPECT_FALSE(name.empty());
  }
}

TEST_F(OperationsTest, SnapshotShowsTheStateAndCountsOnlyTheSignedInAccountsQueue) {
  Start();
  QueueOne();
  json s = Call("Snapshot");
  for (const char* key : {"version", "os", "settings", "agents", "codex_connection",
                          "codex_human_attention", "last_seen", "queued", "error", "notice",
                          "notice_error", "tray_ready", "logged_in", "native"}) {
    EXPECT_TRUE(s.contains(key)) << key;
  }
#ifdef _WIN32
  EXPECT_EQ(s["os"], "windows");
#else
  EXPECT_EQ(s["os"], "linux");
#endif
  EXPECT_EQ(s["version"], std::string(kAppVersion));
  EXPECT_EQ(s["queued"], 1);
  EXPECT_EQ(s["logged_in"], true);
  EXPECT_EQ(s["settings"]["api_url"], service_.url());
  EXPECT_EQ(s["agents"].size(), 7u);
  EXPECT_EQ(s["codex_human_attention"]["state"], "unsupported");

  ASSERT_TRUE(app_->Logout());
  QueueOne();
  s = Call("Snapshot");
  EXPECT_EQ(s["logged_in"], false);
  EXPECT_EQ(s["queued"], 0) << "signed out, nothing counts as queued";
}

TEST_F(OperationsTest, EnablingNeedsAnAccountAndDisablingDoesNot) {
  Start({.signed_in = false, .enabled = {}});
  EXPECT_EQ(Refusal("EnableAgent", {"claude", true}), kSignInToEnable);
  EXPECT_FALSE(std::filesystem::exists(ClaudeSettings())) << "files untouched";

  Call("SendCode", {"dev@example.com"});
  Call("VerifyCode", {"dev@example.com", service_.CodeFor("dev@example.com")});
  Call("EnableAgent", {"claude", true});
  EXPECT_NE(testing::ReadAll(ClaudeSettings()).find("quillmark-hook-claude"), std::string::npos);
  EXPECT_EQ(Settings()["enabled"]["claude"], true);
  ASSERT_TRUE(Hook("claude", {{"hook_event_name", "SessionStart"}}).has_value());
  ASSERT_TRUE(app_->intake().LastSeen("claude").has_value());
  Call("EnableAgent", {"claude", true});
  EXPECT_FALSE(app_->intake().LastSeen("claude").has_value()) << "enabling forgets the last hook";
  json agents = Call("Snapshot")["agents"];
  EXPECT_EQ(agents[1]["id"], "claude");
  EXPECT_EQ(agents[1]["installed"], true) << "the agent list is detected again";

  Call("Logout");
  Call("EnableAgent", {"claude", false});
  EXPECT_EQ(testing::ReadAll(ClaudeSettings()).find("quillmark-hook-claude"), std::string::npos);
  EXPECT_EQ(Settings()["enabled"]["claude"], false);
}

// An address is refused in two ways, by the login state and by its shape, and the valid one is
// then stored unchanged with the owner emptied.
TEST_F(OperationsTest, ServiceAddressChangesOnlyWhileSignedOut) {
  Start();
  EXPECT_EQ(Refusal("SetAPIURL", {"https://other.example"}), kSignOutFirst);
  Call("Logout");
  // A path is not allowed in the address, although the lone slash in the next call is.
  EXPECT_EQ(Refusal("SetAPIURL", {"https://other.example/v1"}), delivery::kURLShapeMessage);
  Call("SetAPIURL", {"https://other.example/"});
  EXPECT_EQ(Settings()["api_url"], "https://other.example/") << "kept as typed";
  EXPECT_EQ(Settings()["owner_id"], "");
}

// Verifying again as the same account keeps the queued event; only a different account empties the
// queue.
TEST_F(OperationsTest, SigningInAsAnotherAccountDropsTheQueue) {
  Start();
  QueueOne();
  const struct {
    const char* email;
    // The number of events expected to remain after signing in with this address.
    size_t left;
  } cases[] = {{"dev@example.com", 1}, {"other@example.com", 0}};
  // The order of the rows matters: the first keeps the event that the second is then seen to drop.
  for (const auto& c : cases) {
    Call("SendCode", {c.email});
    Call("VerifyCode", {c.email, service_.CodeFor(c.email)});
    EXPECT_EQ(app_->queue().Count(), c.left) << c.email;
    EXPECT_EQ(Settings()["owner_id"], service_.UserID(c.email));
    EXPECT_EQ(Call("Snapshot")["logged_in"], true);
  }
  // A wrong code fails at the service, so the owner saved by the last successful sign-in must
  // remain.
  EXPECT_FALSE(Refusal("VerifyCode", {"dev@example.com", "000000"}).empty());
  EXPECT_EQ(Settings()["owner_id"], service_.UserID("other@example.com")) << "unchanged";
}

// Checks three places for each change: the service, the settings file and the queue.
TEST_F(OperationsTest, PreferencesFollowTheServiceAndPrivacyScrubsTheQueue) {
  Start();
  QueueOne();
  Call("SavePreferences", {{{"privacy_mode", true}, {"min_duration_seconds", 0}}});
  EXPECT_EQ(service_.PreferencesOf(owner_).privacy, true);
  EXPECT_EQ(Settings()["preferences"]["privacy_mode"], true);
  // Zero is a real choice and must be stored as 0, not replaced by a default.
  EXPECT_EQ(Settings()["preferences"]["min_duration_seconds"], 0);
  // The event itself stays in the queue and will still be sent; only its prompt and answer are
  // gone.
  auto item = app_->queue().Soonest(owner_);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->event.input, "") << "queued content is blanked";
  EXPECT_EQ(item->event.output, "");

  // The tray's pause item goes the same way; signed out it records why it could not.
  app_->TogglePause();
  EXPECT_EQ(service_.PreferencesOf(owner_).paused, true);
  EXPECT_EQ(Settings()["preferences"]["paused"], true);
  Call("Logout");
  app_->TogglePause();
  // TogglePause returns nothing, so the last error is the only trace of the refusal.
  EXPECT_EQ(app_->LastError(), delivery::kSignInFirst);
}

TEST_F(OperationsTest, SecretsAreHiddenUntilTheSwitchIsOff) {
  Start();
  const std::string token = "ghp_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d";
  ClaudeTurn("pushed with " + token);
  EXPECT_EQ(app_->queue().Recent().at(0).event.output, "pushed with [已隐藏: GitHub 令牌]");
  EXPECT_FALSE(Settings().contains("hide_secrets")) << "on by default";

  Call("SetHideSecrets", {false});
  EXPECT_EQ(Settings()["hide_secrets"], false);
  EXPECT_EQ(Call("Snapshot")["settings"]["hide_secrets"], false);
  clock_->Advance(1min);
  ClaudeTurn("pushed with " + token);
  EXPECT_EQ(app_->queue().Recent().at(0).event.output, "pushed with " + token);

  // A stored choice holds from the start.
  app_->Shutdown(ctx_);
  app_.reset();
  Start({.hide_secrets = false});
  clock_->Advance(1min);
  ClaudeTurn("again " + token);
  EXPECT_EQ(app_->queue().Recent().at(0).event.output, "again " + token);
  Call("SetHideSecrets", {true});
  clock_->Advance(1min);
  ClaudeTurn("again " + token);
  EXPECT_EQ(app_->queue().Recent().at(0).event.output, "again [已隐藏: GitHub 令牌]");

  // The markers follow the language chosen on the page.
  Call("SetLanguage", {"en"});
  clock_->Advance(1min);
  ClaudeTurn("again " + token);
  EXPECT_EQ(app_->queue().Recent().at(0).event.output, "again [hidden: GitHub token]");
}

// The service writes the account's mails in the page's language.
TEST_F(OperationsTest, TheLanguageTravelsWithThePreferences) {
  Start();
  Call("SetLanguage", {"en"});
  EXPECT_EQ(service_.PreferencesOf(owner_).language, "en");
  EXPECT_FALSE(Settings()["preferences"].contains("language")) << "kept once, as the setting";
  Call("SetLanguage", {"zh"});
  EXPECT_EQ(service_.PreferencesOf(owner_).language, "zh");
  // A save from the page, which sends no language, carries the instance's.
  Call("SavePreferences", {{{"paused", true}, {"language", nullptr}}});
  EXPECT_EQ(service_.PreferencesOf(owner_).language, "zh");
  EXPECT_EQ(service_.PreferencesOf(owner_).paused, true);
}

// The answers keep the service's own shape, so members are read here just as the service names
// them.
TEST_F(OperationsTest, ServiceObjectsPassThroughAndIdsAreEscaped) {
  Start();
  json me = Call("Account");
  EXPECT_EQ(me["user"]["email"], "dev@example.com");
  json sent = Call("TestEmail");
  ASSERT_TRUE(sent.contains("notification_id"));
  // Uses the id from the test mail just sent, so the id passes through the path and back to the
  // same notification.
  EXPECT_EQ(Call("NotificationStatus", {sent["notification_id"]})["status"], "sent");
  EXPECT_TRUE(Call("History").contains("events"));
  // The call is expected to fail, as no such device exists; what matters is the target the service
  // received, which is checked below.
  EXPECT_FALSE(Refusal("RemoveDevice", {"a/b"}).empty());
  bool escaped = false;
  for (const auto& r : service_.requests()) escaped |= r.target == "/v1/devices/a%2Fb";
  EXPECT_TRUE(escaped);
}

// The Linux forms; the Run key of Windows has its test in app/windows/.
TEST_F(OperationsTest, AutostartEntryFollowsTheSettings) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux autostart entry";
#endif
  testing::ScopedEnv no_user_manager("XDG_RUNTIME_DIR", "");
  Start();
  const std::string entry = home_ / ".config/autostart/quillmark.desktop";
  Call("SetAutostart", {true});
  const std::string text = testing::ReadAll(entry);
  EXPECT_NE(text.find("Exec=\""), std::string::npos) << text;
  EXPECT_NE(text.find("\" --background\n"), std::string::npos) << text;
  EXPECT_EQ(Settings()["autostart"], true);
  Call("SetAutostart", {false});
  EXPECT_FALSE(std::filesystem::exists(entry));
  Call("SetAutostart", {false}) /* nothing to remove */;

  // A save that cannot happen takes the entry back out.
  const std::string settings = home_ / ".config/Quillmark/settings.json";
  std::filesystem::remove(settings);
  std::filesystem::create_directories(settings + "/blocked");
  EXPECT_FALSE(Refusal("SetAutostart", {true}).empty());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(app_->Config().autostart);
}

// Without a display but with a systemd user manager, the switch is the user unit, enabled
// and disabled through systemctl --user (a stand-in here that records its calls).
TEST_F(OperationsTest, AutostartOnAServerIsTheUserUnit) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux user unit";
#endif
  testing::ScopedEnv no_display("DISPLAY", "");
  testing::ScopedEnv no_wayland("WAYLAND_DISPLAY", "");
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", home_ / "run");
  std::filesystem::create_directories(home_ / "run/systemd");
  auto manager = platform::ListenUnix(home_ / "run/systemd/private");
  ASSERT_TRUE(manager) << manager.error().message();
  std::filesystem::create_directories(home_ / "bin");
  const std::string calls = home_ / "systemctl.calls";
  testing::WriteAll(home_ / "bin/systemctl",
                    "#!/bin/sh\necho \"$*\" >>'" + calls + "'\n[ \"$2\" != enable ] || [ ! -e '" +
                        (home_ / "refuse") +
                        "' ] || { echo 'Failed to enable unit' >&2; exit 1; }\n");
  std::filesystem::permissions(home_ / "bin/systemctl", std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", home_ / "bin");
  relay_ = "/opt/quill mark/quillmark";
  Start();

  const std::string unit = home_ / ".config/systemd/user/quillmark.service";
  Call("SetAutostart", {true});
  const std::string text = testing::ReadAll(unit);
  EXPECT_NE(text.find("\nExecStart=\"/opt/quill mark/quillmark\" --headless\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nRestart=on-failure\n"), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/autostart/quillmark.desktop"));
  EXPECT_EQ(testing::ReadAll(calls), "--user daemon-reload\n--user enable quillmark.service\n");
  EXPECT_EQ(Settings()["autostart"], true);

  // Off also takes out an entry written in a desktop session.
  const std::string entry = home_ / ".config/autostart/quillmark.desktop";
  std::filesystem::create_directories(home_ / ".config/autostart");
  testing::WriteAll(entry, AutostartEntry(relay_));
  Call("SetAutostart", {false});
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(testing::ReadAll(calls),
            "--user daemon-reload\n--user enable quillmark.service\n"
            "--user disable quillmark.service\n--user daemon-reload\n");
  EXPECT_EQ(Settings()["autostart"], false);

  // systemctl's refusal is the answer, and the setting stays off.
  testing::WriteAll(home_ / "refuse", "");
  EXPECT_EQ(Refusal("SetAutostart", {true}), "systemctl --user enable: Failed to enable unit");
  EXPECT_FALSE(app_->Config().autostart);
  EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST_F(OperationsTest, CapabilityFileIsWrittenWithEachDetection) {
  Start();
  Call("Snapshot");
  const std::string path = home_ / ".quillmark/run/capabilities.json";
  json first = json::parse(testing::ReadAll(path));
  EXPECT_EQ(first["source"], "local_capability_probe");
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["agents"]["claude"]["capabilities"]["transcript_fallback"], true);
  EXPECT_EQ(first["agents"]["opencode"]["capabilities"]["local_session_api"], true);
#ifndef _WIN32  // Windows has an owner-only access list instead (platform/windows/)
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  clock_->Advance(5s);
  Call("RedetectAgents");
  EXPECT_NE(json::parse(testing::ReadAll(path))["generated_at"], first["generated_at"]);
}

// BeforeClose returns true when the window must stay open, because it was hidden or a question is
// pending, and false when it may close. The sections build on each other: the event, hide and quit
// counts run on through the whole test.
TEST_F(OperationsTest, CloseQuestion) {
  Start();
  // Behaviour "quit": the window may close.
  Call("SetCloseBehavior", {"quit"});
  EXPECT_FALSE(app_->BeforeClose(ctx_));
  // "tray" before the tray exists asks; a second close while asked emits again.
  Call("SetCloseBehavior", {"tray"});
  // The stored behaviour is "tray", but hiding a window without a tray would leave no way back, so
  // the user is asked.
  EXPECT_TRUE(app_->BeforeClose(ctx_));
  EXPECT_TRUE(app_->BeforeClose(ctx_));
  auto events = ctx_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, kCloseRequestedEvent);
  EXPECT_EQ(json::parse(events[1].second), json({{"requested", true}, {"tray_ready", false}}));
  EXPECT_EQ(Refusal("ResolveClose", {"tray", false}), kTrayNotReady);
  EXPECT_EQ(Refusal("ResolveClose", {"ask", false}), kBadCloseChoice);
  Call("CancelClose");
  // Once cancelled there is no open question, so a late answer must not quit the app.
  EXPECT_EQ(Refusal("ResolveClose", {"quit", false}), kCloseCancelled);
  EXPECT_EQ(Refusal("SetCloseBehavior", {"minimise"}), kBadCloseBehavior);

  // With the tray: asked once, the choice remembered, then closes hide without asking.
  app_->SetTrayReady(true);
  Call("SetCloseBehavior", {"ask"});
  EXPECT_TRUE(app_->BeforeClose(ctx_));
  EXPECT_EQ(Call("GetCloseState"), json({{"requested", true}, {"tray_ready", true}}));
  // The second argument asks to remember the choice, which is why the settings change from "ask"
  // to "tray" below.
  Call("ResolveClose", {"tray", true});
  EXPECT_EQ(ctx_.hides, 1);
  EXPECT_EQ(Settings()["close_behavior"], "tray");
  EXPECT_TRUE(app_->BeforeClose(ctx_));
  EXPECT_EQ(ctx_.hides, 2);
  // Two events came from the closes before the tray was ready and one from the "ask" after it; the
  // last close only hid the window.
  EXPECT_EQ(ctx_.Events().size(), 3u) << "no new question";

  // Quitting sticks: every later close passes.
  Call("SetCloseBehavior", {"ask"});
  EXPECT_TRUE(app_->BeforeClose(ctx_));
  // Not remembered this time, yet the next close passes although the setting is still "ask": the
  // running instance keeps the decision to quit.
  Call("ResolveClose", {"quit", false});
  EXPECT_EQ(ctx_.quits, 1);
  EXPECT_FALSE(app_->BeforeClose(ctx_));
}

// A theme change reaches the settings file, the window's dark flag and background, and the tray
// icon.
TEST_F(OperationsTest, ThemeSwitchesWindowAndIcons) {
  Start();
  EXPECT_EQ(Call("GetTheme"), "dark");
  EXPECT_EQ(Refusal("SetTheme", {"system"}), kBadTheme);
  Call("SetTheme", {"light"});
  EXPECT_EQ(Settings()["theme"], "light");
  EXPECT_FALSE(ctx_.dark);
  EXPECT_EQ(ctx_.background, 0xF3F5F8);
  const auto icons = ctx_.Icons();
  ASSERT_FALSE(icons.empty());
  EXPECT_EQ(icons.back(), ThemeIcon("light"));

  // A failing icon must not hold up the theme: the call succeeds, the background changes, and the
  // failure is kept as the last error.
  ctx_.icon_error = "no tray";
  Call("SetTheme", {"dark"});
  EXPECT_EQ(ctx_.background, 0x111318);
  EXPECT_EQ(app_->LastError(), std::string(kIconsNotUpdated) + "：no tray");
}

// With the address set but no client (the keyring did not answer at start), every
// operation that needs the service names that cause, not a missing address.
TEST_F(OperationsTest, WithoutAClientTheCauseIsNamedNotTheAddress) {
  credentials_->FailReads("Cannot autolaunch D-Bus without X11 $DISPLAY");
  Start({.signed_in = false});
  for (auto s :
       {app_->SendCode("dev@example.com"), app_->VerifyCode("dev@example.com", "123456")}) {
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find("Cannot autolaunch D-Bus"), std::string::npos)
        << s.error().message();
    EXPECT_EQ(s.error().message().find(kNoServiceAddress), std::string::npos);
  }
}

// The language lives in the settings for every browser; until chosen, the system's
// locale gives the first one.
TEST_F(OperationsTest, LanguageIsASettingAndTheLocaleGivesTheFirstChoice) {
  testing::ScopedEnv all("LC_ALL", ""), messages("LC_MESSAGES", ""), lang("LANG", "en_GB.UTF-8");
  Start({.signed_in = false});
  EXPECT_EQ(app_->InitialLanguage(), "en");
  {
    testing::ScopedEnv chinese("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(app_->InitialLanguage(), "zh");
  }
  ASSERT_TRUE(app_->SetLanguage("zh"));
  EXPECT_EQ(app_->InitialLanguage(), "zh");
  EXPECT_NE(
      testing::ReadAll(home_ / ".config/Quillmark/settings.json").find("\"language\": \"zh\""),
      std::string::npos);
  EXPECT_FALSE(app_->SetLanguage("de"));
  EXPECT_EQ(app_->InitialLanguage(), "zh");
}

}  // namespace
}  // namespace quillmark::app
