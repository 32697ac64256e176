/*
 * Checks the path helpers and the runtime id built on them. CleanPath, SamePath and DesktopGUI run
 * on tables of text and need no files. RuntimeID is checked first against a pinned digest, then on
 * a temporary file whose time and size are changed one at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/fs.h"
#include "relay/codex_origin.h"
#include "testing/test_env.h"

namespace quillmark::relay {
namespace {

// The row that gives "../../mno" covers a ".." with nothing left to remove: "abc/def/../../.."
// leaves "..", the next two ".." remove jkl and ghi, and the last adds a second ".." instead of
// erasing the first.
TEST(CleanPath, DotsAndSeparatorsResolvedWithoutTheDisk) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//abc", "/abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"/../abc", "/abc"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/home/u/.codex/../.codex/", "/home/u/.codex"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// The Ä rows need case folding beyond ASCII. In the last row a rooted and a relative path stay
// different, because cleaning does not resolve against a working directory.
TEST(SamePath, CleanedAndFoldedOnlyWhereTheFileSystemIgnoresCase) {
  struct Case {
    const char* a;
    const char* b;
    bool ignore_case;
    bool want;
  } cases[] = {
      {"/home/A/.codex", "/home/a/.codex", false, false},
      {"/home/A/.codex", "/home/a/.codex", true, true},
      {"/Home/Ä/.codex/hooks.json", "/home/ä/.codex/./hooks.json", false, false},
      {"/Home/Ä/.codex/hooks.json", "/home/ä/.codex/./hooks.json", true, true},
      {"/home/a/x/../.codex", "/home/a/.codex/", false, true},
      {"/home/a/x/../.codex", "/HOME/A/.codex/", true, true},
      {"/home/a/.codex", "/home/b/.codex", true, false},
      {"/home/a/.codex", "home/a/.codex", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SamePath(c.a, c.b, c.ignore_case), c.want)
        << c.a << " vs " << c.b << " ignore_case=" << c.ignore_case;
  }
  // Linux file names are case-sensitive, and that is the default here.
  EXPECT_FALSE(platform::kPathsIgnoreCase);
  EXPECT_FALSE(SamePath("/home/A/.codex", "/home/a/.codex"));
}

// Folder and file name must both match: the helper has the right folder but the wrong name,
// Other.App_1 the right name but the wrong folder.
TEST(DesktopGUI, OnlyTheWindowExecutableInsideTheAppPackage) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {R"(C:\Program Files\WindowsApps\OpenAI.Codex_26.1.0.0_x64__2p2nqsd0c76g0\app\Codex.exe)",
       true},
      {"/c/program files/windowsapps/openai.codex_1/CODEX.EXE", true},
      {R"(C:\Program Files\WindowsApps\OpenAI.Codex_1\app\codex-helper.exe)", false},
      {R"(C:\Program Files\WindowsApps\Other.App_1\Codex.exe)", false},
      {R"(C:\Users\a\AppData\Local\OpenAI\Codex\bin\codex.exe)", false},
      {"/usr/lib/node_modules/@openai/codex-linux-x64/vendor/x/bin/codex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DesktopGUI(c.path), c.want) << c.path;
}

TEST(RuntimeID, PinnedFormAndLetterCase) {
  // SHA-256 of "cli\0<cli>\0<home>", lower-cased where case is folded, first 12 bytes.
  constexpr const char* kPinned = "602057101a1046732f950378";
  // With no file at the cli path, no size or time enters the hash, so the digest can be pinned.
  // Folding covers the edition too, which is why "CLI" gives the pinned id when ignore_case is
  // set.
  struct Case {
    const char* edition;
    const char* cli;
    const char* home;
    bool ignore_case;
    bool pinned;
  } cases[] = {
      {"cli", "/nonexistent/codex", "/home/a/.codex", false, true},
      {"cli", "/nonexistent/codex", "/home/a/.codex", true, true},
      {"cli", "/nonexistent/./x/../codex", "/home/a/.codex/", false, true},
      {"CLI", "/NonExistent/./x/../Codex", "/Home/A/.codex/", true, true},
      {"cli", "/nonexistent/codex", "/home/A/.codex", false, false},
      {"cli", "/nonexistent/Codex", "/home/a/.codex", false, false},
      {"desktop", "/nonexistent/codex", "/home/a/.codex", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuntimeID(c.edition, c.cli, c.home, c.ignore_case) == kPinned, c.pinned)
        << c.edition << " " << c.cli << " " << c.home << " ignore_case=" << c.ignore_case;
  }
  // Leaves ignore_case at its default: folding would turn A into a and give the pinned id.
  EXPECT_NE(RuntimeID("cli", "/nonexistent/codex", "/home/A/.codex"), kPinned);
}

TEST(RuntimeID, FollowsTheExecutableFile) {
  testing::TempDir dir;
  const std::string exe = dir / "codex";
  testing::WriteAll(exe, "v1!");
  // Writing the file changes its time, so each step sets the time by hand to control exactly what
  // differs.
  auto set_mtime = [&](long sec, long nsec) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, exe.c_str(), times, 0), 0);
  };
  set_mtime(1700000000, 123456789);
  const std::string id = RuntimeID("cli", exe, "/home/a/.codex");
  // Twelve digest bytes give 24 hex digits.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}"))) << id;
  EXPECT_EQ(RuntimeID("cli", exe, "/home/a/./.codex/"), id);
  // The path differs, and with no file there no size or time is hashed.
  EXPECT_NE(RuntimeID("cli", dir / "missing", "/home/a/.codex"), id);

  testing::WriteAll(exe, "v2!");  // same size, new time
  set_mtime(1700000001, 0);
  const std::string updated = RuntimeID("cli", exe, "/home/a/.codex");
  EXPECT_NE(updated, id);
  testing::WriteAll(exe, "v2!!");  // same time, new size
  set_mtime(1700000001, 0);
  EXPECT_NE(RuntimeID("cli", exe, "/home/a/.codex"), updated);
}

}  // namespace
}  // namespace quillmark::relay
