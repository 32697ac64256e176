/*
 * Checks what Directory makes of a run folder found in different states. Each case gets a fresh
 * temporary home, prepares the folder there and then calls Directory, which must either return it
 * with mode 0700 or fail with a telling message. A separate test, which needs root, covers a
 * folder owned by someone else.
 */
#include "relay/endpoint_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::relay {
namespace {

// The run folder holds the secret and every hook passes through it: only its user may
// use it, whatever state it was found in.
TEST(Endpoint, DirectoryIsPrivateToTheUser) {
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> prepare;
    std::string error;  // empty: usable, and then 0700
  } cases[] = {
      {"missing", [](const std::string&) {}, ""},
      {"group and world writable",
       [](const std::string& home) {
         // The mode is set by a separate chmod because the umask can remove bits when the folder
         // is created.
         std::filesystem::create_directories(home + "/.quillmark/run");
         ::chmod((home + "/.quillmark/run").c_str(), 0777);
       },
       ""},
      {"group readable",
       [](const std::string& home) {
         std::filesystem::create_directories(home + "/.quillmark/run");
         ::chmod((home + "/.quillmark/run").c_str(), 0750);
       },
       ""},
      {"a link to a private folder",
       [](const std::string& home) {
         // The target exists and is a real folder, so the link itself is the reason for refusal.
         std::filesystem::create_directories(home + "/elsewhere");
         std::filesystem::create_directories(home + "/.quillmark");
         ::symlink((home + "/elsewhere").c_str(), (home + "/.quillmark/run").c_str());
       },
       "symbolic link"},
      {"a file",
       [](const std::string& home) {
         // Creates the parent only, so that the name run is free for the file.
         std::filesystem::create_directories(home + "/.quillmark");
         testing::WriteAll(home + "/.quillmark/run", "");
       },
       "not a directory"},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    // Directory builds its path from the home folder, so HOME must point here before the call.
    testing::ScopedEnv env("HOME", home.path());
    c.prepare(home.path());
    auto dir = Directory();
    if (!c.error.empty()) {
      ASSERT_FALSE(dir) << c.name;
      EXPECT_NE(dir.error().message().find(c.error), std::string::npos)
          << c.name << ": " << dir.error().message();
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().message();
    EXPECT_EQ(*dir, home.path() + "/.quillmark/run");
    struct stat st;
    // lstat does not follow a link, so this looks at the run entry itself.
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
  }
}

TEST(Endpoint, DirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  testing::TempDir home;
  testing::ScopedEnv env("HOME", home.path());
  const std::string run = home / ".quillmark/run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  // The mode is already 0700, which leaves the owner as the only ground for refusal.
  ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
  auto dir = Directory();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message().find("owned by user 65534"), std::string::npos)
      << dir.error().message();
  struct stat st;
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  // Root could take the folder over, but Directory must refuse it without changing the owner.
  EXPECT_EQ(st.st_uid, 65534u) << "left as it was";
}

}  // namespace
}  // namespace quillmark::relay
