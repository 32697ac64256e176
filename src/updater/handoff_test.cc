/*
 * Runs the helper mode in-process, with shell scripts in the places of the installer and the
 * installed executable, so that what ran can be read from the files the scripts leave behind. The
 * main test goes from a command line through RunUpdateHelper to ConsumeUpdateResult, one table row
 * per outcome. The smaller tests cover other command lines, the refusal to hand over, file copying
 * and the stored result with its cleanup. Each test works in its own temporary folder, and the
 * scripts need a Unix-like system with /bin/sh.
 */
#include "updater/handoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "testing/test_env.h"
#include "updater/update_result.h"

namespace quillmark::updater {
namespace {

using namespace std::chrono_literals;

// ASSERT_TRUE returns from this function alone, so a failed chmod marks the test as failed but the
// caller still goes on.
void WriteScript(const std::string& path, const std::string& body) {
  testing::WriteAll(path, "#!/bin/sh\n" + body + "\n");
  ASSERT_TRUE(platform::Chmod(path, 0755));
}

// Polls for up to 1000 x 10 ms, about ten seconds, because a started instance writes its file at
// its own pace. The check after the loop decides, so a file that appears during the last sleep
// still counts.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000 && !platform::IsRegularFile(path); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return platform::IsRegularFile(path);
}

// The pid of a process that has ended and been reaped.
int GonePID() {
  platform::ProcessSpec spec;
  spec.argv = {"/bin/true"};
  auto child = platform::Child::Start(spec);
  EXPECT_TRUE(child);
  const int pid = child->pid();
  // Waiting also reaps the child. Without that its pid would stay taken by a zombie and could
  // still look like a running instance.
  EXPECT_TRUE(child->Wait(10s));
  return pid;
}

// The helper mode from its command line to the result the next start reads.
TEST(HandOffTest, HelperModeRecordsWhatHappened) {
  // The defaults describe a successful update, and a row names just what differs. An empty message
  // stands for success and also decides the expected error flag and whether the installer file
  // should be gone.
  struct Case {
    const char* name;
    std::string installer = "updates/Quillmark-update-1.exe";  // under data/, or absolute
    std::string executable = "app/Quillmark.exe";              // under the test folder
    std::string pid;          // empty: one that has gone
    std::string sha256;       // empty: the installer's
    int installer_exit = 0;
    bool old_instance_stays = false;
    bool installer_removes_executable = false;
    std::string message;  // empty: the success message
    bool ran = true;      // the installer was run
  };
  // Rows with ran = false must be refused before the installer starts. The two failing rows that
  // leave ran true, a non-zero exit and a missing executable, can be noticed only after it has
  // run.
  const Case cases[] = {
      {.name = "updated"},
      {.name = "an installer outside the update folder",
       .installer = "Quillmark-update-1.exe",
       .message = "自动更新失败：更新文件位置无效",
       .ran = false},
      {.name = "an installer that climbs out of it",
       .installer = "updates/../Quillmark-update-1.exe",
       .message = "自动更新失败：更新文件位置无效",
       .ran = false},
      {.name = "the update folder itself",
       .installer = "updates",
       .message = "自动更新失败：更新文件位置无效",
       .ran = false},
      {.name = "another installer than downloaded",
       .sha256 = std::string(64, 'a'),
       .message = "自动更新失败：更新文件校验失败",
       .ran = false},
      {.name = "an executable of another name",
       .executable = "app/quillmark-desktop",
       .message = "自动更新失败：更新路径无效",
       .ran = false},
      {.name = "a relative path",
       .installer = "relative",
       .message = "自动更新失败：更新路径无效",
       .ran = false},
      {.name = "the old instance does not end",
       .old_instance_stays = true,
       .message = "自动更新失败：等待旧版本退出超时",
       .ran = false},
      {.name = "the installer fails",
       .installer_exit = 3,
       .message = "自动更新失败：安装程序执行失败"},
      {.name = "the installer leaves no executable",
       .installer_removes_executable = true,
       .message = "自动更新失败：更新后未找到 Quillmark.exe"},
      {.name = "no process id", .pid = "12x", .message = "自动更新失败：invalid process id: 12x",
       .ran = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_TRUE(platform::MakeDirs(data + "/updates", 0700));
    ASSERT_TRUE(platform::MakeDirs(dir / "app", 0700));
    const std::string executable = dir / c.executable;
    // The / binds before the +, so the closing quote travels with the file name and the script
    // reads: echo started >> '<dir>/started'.
    WriteScript(executable, "echo started >> '" + dir / "started'");
    // "relative" is a marker, not a file name. It passes the usual installer's path without the
    // data folder in front, while the file itself still exists in its proper place.
    const std::string installer =
        c.installer == "relative" ? "updates/Quillmark-update-1.exe" : data + "/" + c.installer;
    const std::string installer_file = data + "/updates/Quillmark-update-1.exe";
    std::string script = "echo \"$@\" > '" + dir / "ran'";
    if (c.installer_removes_executable) script += "\nrm '" + executable + "'";
    script += "\nexit " + std::to_string(c.installer_exit);
    WriteScript(installer_file, script);
    // The outside installer really exists and would run, so its refusal must come from where it
    // lies and not from a missing file.
    if (c.installer == "Quillmark-update-1.exe") {
      WriteScript(installer, script);
    }

    // Declared outside the branch so that the sleeping child's handle lasts until the end of this
    // row.
    std::optional<platform::Child> old;
    std::string pid = c.pid;
    // The child sleeps for 60 seconds, far longer than the 200 ms the helper is given below, so
    // the wait has to run out.
    if (c.old_instance_stays) {
      platform::ProcessSpec spec;
      spec.argv = {"/bin/sleep", "60"};
      auto started = platform::Child::Start(spec);
      ASSERT_TRUE(started);
      old.emplace(std::move(*started));
      pid = std::to_string(old->pid());
    } else if (pid.empty()) {
      pid = std::to_string(GonePID());
    }
    // Hashed after the script is written. The outside copy has the same content, so this hash fits
    // it too and cannot be the cause of that row's failure.
    auto sha = FileSHA256(installer_file);
    ASSERT_TRUE(sha);

    // The arguments after the mode word follow the field order of HandOff. True is expected even
    // for failed updates, since it says that the helper mode was asked for, not that the update
    // worked.
    EXPECT_TRUE(RunUpdateHelper({kApplyUpdateMode, pid, installer, executable, data, "0.1.5.5",
                                 "0.1.6", c.sha256.empty() ? *sha : c.sha256},
                                200ms));

    // Reading the result also deletes its file, which the check on kUpdateResultFile below relies
    // on.
    const UpdateResult result = ConsumeUpdateResult(data);
    EXPECT_EQ(result.message, c.message.empty() ? "Quillmark 已从 v0.1.5.5 更新到 v0.1.6。" : c.message);
    EXPECT_EQ(result.error, !c.message.empty());
    EXPECT_FALSE(platform::IsRegularFile(data + "/" + kUpdateResultFile)) << "read once";
    EXPECT_EQ(platform::IsRegularFile(dir / "ran"), c.ran);
    if (c.ran) {
      EXPECT_EQ(testing::ReadAll(dir / "ran"), "/S /UPDATE\n");
    }
    EXPECT_EQ(platform::IsRegularFile(installer_file), !c.message.empty())
        << "the installer goes after a successful update only";
    // The row whose installer deletes the executable has nothing left to start. The others must
    // start it, including the row whose executable name is refused.
    if (!c.installer_removes_executable) {
      EXPECT_TRUE(WaitForFile(dir / "started")) << "an instance is started whatever happened";
    }
  }
}

TEST(HandOffTest, OtherCommandLines) {
  testing::TempDir dir;
  EXPECT_FALSE(RunUpdateHelper({}));
  EXPECT_FALSE(RunUpdateHelper({"--background"}));
  // Seven arguments follow, the right number, so it is the one extra letter in the mode word that
  // makes this an ordinary start.
  EXPECT_FALSE(RunUpdateHelper({"quillmark-apply-updates", "1", "2", "3", dir.path(), "5", "6", "7"}));
  // The mode word with the wrong number of arguments does nothing, and says so by ending.
  EXPECT_TRUE(RunUpdateHelper({kApplyUpdateMode, "1", "2", "3", dir.path(), "5", "6"}));
  // dir.path() stood in the data folder's position above, so a recorded failure would have
  // appeared here.
  EXPECT_FALSE(platform::IsRegularFile(dir / kUpdateResultFile));
}

// The running path lies in a temporary folder and is not the installed executable. The check must
// come before any preparation, so not even the "updates" folder may appear.
TEST(HandOffTest, APortableCopyDoesNotHandOver) {
  testing::TempDir dir;
  HandOff h{.pid = 1, .installer = dir / "updates/x.exe", .data_dir = dir.path()};
  auto s = LaunchUpdateInstaller(h, dir / "Quillmark.exe");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kPortable);
  auto listed = platform::ListDir(dir.path());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty()) << "no helper copy made";
}

TEST(HandOffTest, CopyFileNeverOverwrites) {
  testing::TempDir dir;
  testing::WriteAll(dir / "source", std::string(200000, 'q'));
  ASSERT_TRUE(CopyFile(dir / "source", dir / "copy"));
  EXPECT_EQ(testing::ReadAll(dir / "copy"), std::string(200000, 'q'));
  // The copy has to be executable by its owner, because the helper is started from it.
  EXPECT_EQ(*platform::FileMode(dir / "copy"), 0700u);
  EXPECT_EQ(*FileSHA256(dir / "copy"), Sha256Hex(std::string(200000, 'q')));

  testing::WriteAll(dir / "taken", "mine");
  // Removing the target after a failure must not reach a file that was there before the call, so
  // the old content has to survive.
  EXPECT_FALSE(CopyFile(dir / "source", dir / "taken"));
  EXPECT_EQ(testing::ReadAll(dir / "taken"), "mine");
  EXPECT_FALSE(CopyFile(dir / "missing", dir / "copy2"));
  EXPECT_FALSE(platform::IsRegularFile(dir / "copy2")) << "a failed copy leaves nothing";
}

TEST(UpdateResultTest, ReadOnceAndLeftoversCleared) {
  testing::TempDir dir;
  WriteUpdateResult(dir.path(), {"自动更新失败：x", true});
  // The result file is readable and writable by its owner alone.
  EXPECT_EQ(*platform::FileMode(dir / kUpdateResultFile), 0600u);
  UpdateResult r = ConsumeUpdateResult(dir.path());
  EXPECT_EQ(r.message, "自动更新失败：x");
  EXPECT_TRUE(r.error);
  // An empty message is how a caller learns that there is no result. The first reading used the
  // stored one up.
  EXPECT_EQ(ConsumeUpdateResult(dir.path()).message, "");

  // Broken content counts as no result and is deleted as well, so it is not met again at the next
  // start.
  testing::WriteAll(dir / kUpdateResultFile, "{not json");
  EXPECT_EQ(ConsumeUpdateResult(dir.path()).message, "");
  EXPECT_FALSE(platform::IsRegularFile(dir / kUpdateResultFile)) << "unreadable content deleted";

  // The folder's name begins like a leftover installer, but cleanup removes matching files, not
  // folders. Of the three files below, the two with the update prefixes go and notes.txt stays.
  ASSERT_TRUE(platform::MakeDirs(dir / "updates/Quillmark-update-dir", 0700));
  for (const char* name : {"Quillmark-update-1.exe", "Quillmark-updater-2.exe", "notes.txt"}) {
    testing::WriteAll(dir / "updates/" + name, "x");
  }
  CleanupUpdateArtifacts(dir.path());
  auto listed = platform::ListDir(dir / "updates");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.name);
  // Sorted because the listing's order is not relied on. Capital letters come before small ones in
  // byte order, so "Quillmark-update-dir" precedes "notes.txt".
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Quillmark-update-dir", "notes.txt"}));
}

}  // namespace
}  // namespace quillmark::updater
