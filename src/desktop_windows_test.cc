// The desktop executable under Wine, which has no desktop here (no display): a start of
// the instance, from the entry executable or straight, goes on to the headless instance.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;

TEST(WindowsDesktop, AStartWithoutADesktopRunsTheInstanceWithoutItsWindow) {
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } cases[] = {
      {"the entry executable, through the desktop one", {QUILLMARK_EXE}},
      {"the desktop executable", {QUILLMARK_DESKTOP_EXE, "--background"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    testing::ScopedHome scoped_home(home.path());
    testing::ScopedConfigHome config(home / "roaming");
    testing::ScopedEnv dev("QUILLMARK_DEV", "1");
    auto child = platform::PipedChild::Start({.argv = c.argv});
    ASSERT_TRUE(child) << child.error().message();
    auto line = testing::ReadFirstLine(*child, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_NE(line->find("found no display and runs without its window"), std::string::npos)
        << *line;
    child->Kill();
    (void)child->Wait(30s);
  }
}

}  // namespace
}  // namespace quillmark
