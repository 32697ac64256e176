#include "relay/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "relay/forward.h"
#include "testing/test_env.h"

namespace quillmark::relay {
namespace {

namespace fs = std::filesystem;
using Taken = std::vector<std::pair<std::string, std::string>>;

Taken TakeAll(const std::string& dir) {
  Taken taken;
  EXPECT_TRUE(TakeSpool(dir, [&](const std::string& agent, const std::string& payload) {
    taken.emplace_back(agent, payload);
    return true;
  }));
  return taken;
}

TEST(Spool, KeepsPayloadsInOrderPrivatelyAndGivesEachOnce) {
  testing::TempDir run;
  // Order comes from the nanosecond stamp that begins each file name; pid and agent come after it.
  ASSERT_TRUE(Spool(run.path(), "claude", R"({"n":1})"));
  ASSERT_TRUE(Spool(run.path(), "codex", R"({"n":2})"));
  ASSERT_TRUE(Spool(run.path(), "opencode", R"({"n":3})"));
  for (const auto& e : fs::directory_iterator(run / kSpoolDir)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
  struct stat dir {};
  ASSERT_EQ(::stat((run / kSpoolDir).c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);

  EXPECT_EQ(TakeAll(run.path()),
            (Taken{{"claude", R"({"n":1})"}, {"codex", R"({"n":2})"}, {"opencode", R"({"n":3})"}}));
  EXPECT_TRUE(TakeAll(run.path()).empty()) << "taken once";
}

// A payload the instance cannot take for now (a full disk) stays with the ones after it;
// one it refuses goes.
TEST(Spool, KeepsWhatCannotBeTakenForNow) {
  testing::TempDir run;
  for (const char* p : {"refused", "later", "after"}) ASSERT_TRUE(Spool(run.path(), "claude", p));
  Taken seen;
  EXPECT_TRUE(TakeSpool(run.path(), [&](const std::string& agent, const std::string& payload) {
    seen.emplace_back(agent, payload);
    return payload != "later";
  }));
  EXPECT_EQ(seen, (Taken{{"claude", "refused"}, {"claude", "later"}}));
  EXPECT_EQ(TakeAll(run.path()), (Taken{{"claude", "later"}, {"claude", "after"}}));
}

TEST(Spool, DropsTheOldestPastTheLimitAndIgnoresOtherFiles) {
  testing::TempDir run;
  // 205 payloads, "0" to "204": each call past the 200th drops the oldest file, so "5" to "204"
  // remain.
  for (size_t i = 0; i < kMaxSpooled + 5; ++i) {
    ASSERT_TRUE(Spool(run.path(), "claude", std::to_string(i)));
  }
  // Three names AgentOf turns away: no .hook suffix, a leading dot as on a file still being
  // written, and an unsupported agent. The last two would sort to the front, so the check on "5"
  // would catch them.
  testing::WriteAll(run / kSpoolDir + "/notes.txt", "mine");
  testing::WriteAll(run / kSpoolDir + "/.00000000000000000001-1-claude.hook", "half written");
  testing::WriteAll(run / kSpoolDir + "/00000000000000000001-1-nosuchagent.hook", "?");
  Taken taken = TakeAll(run.path());
  ASSERT_EQ(taken.size(), kMaxSpooled);
  EXPECT_EQ(taken.front().second, "5");
  EXPECT_EQ(taken.back().second, std::to_string(kMaxSpooled + 4));
  EXPECT_TRUE(fs::exists(run / kSpoolDir + "/notes.txt"));
}

TEST(Spool, RefusesAPlantedLinkAndAnUnknownAgent) {
  testing::TempDir run, elsewhere;
  fs::create_directory_symlink(elsewhere.path(), run / kSpoolDir);
  EXPECT_FALSE(Spool(run.path(), "claude", "{}"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing written through the link";
  EXPECT_FALSE(TakeSpool(run.path(), [](const std::string&, const std::string&) { return true; }));

  testing::TempDir other;
  EXPECT_FALSE(Spool(other.path(), "nosuchagent", "{}"));
}

// The relay keeps a hook when no instance runs (no runtime.json, or one whose port
// nobody listens on) and posts nothing anywhere.
TEST(Spool, TheRelayKeepsAHookWhenNoInstanceAnswers) {
  testing::TempDir run;
  auto forward = [&](const std::string& payload) {
    // Payloads here are short enough for the pipe's buffer, so the write returns before anyone
    // reads. Closing the write end gives Forward its end of input.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], payload.data(), payload.size()),
              static_cast<ssize_t>(payload.size()));
    ::close(fds[1]);
    auto s = Forward(run.path(), "claude", fds[0]);
    ::close(fds[0]);
    return s;
  };
  // Forward still returns an error when the payload was kept: false here means not delivered, not
  // lost.
  EXPECT_FALSE(forward(R"({"hook_event_name":"Stop","n":1})"));
  // A port that was free a moment ago: nobody answers there.
  testing::WriteAll(run / "runtime.json",
                    R"({"port":1,"secret":")" + std::string(64, 'a') + R"("})");
  EXPECT_FALSE(forward(R"({"hook_event_name":"Stop","n":2})"));
  EXPECT_EQ(TakeAll(run.path()), (Taken{{"claude", R"({"hook_event_name":"Stop","n":1})"},
                                        {"claude", R"({"hook_event_name":"Stop","n":2})"}}));
}

}  // namespace
}  // namespace quillmark::relay
