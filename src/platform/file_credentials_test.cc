#include "platform/file_credentials.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/memory_credential_store.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

[[maybe_unused]] unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(FileCredentialStore, KeepsEntriesOwnerOnlyAndRemovesTheLastOne) {
  testing::TempDir dir;
  const std::string path = dir / "private/tokens.json";
  FileCredentialStore store(path);
  auto none = store.Read("Quillmark", "a");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store.Write("Quillmark", "a", "{\"refresh\":\"r\\n1\"}"));
  ASSERT_TRUE(store.Write("Quillmark", "b", "two"));
#ifndef _WIN32  // no mode bits there: the profile's folders are the user's own
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "private"), 0700u);
#endif
  // Read back by a store of its own, as at the next start.
  FileCredentialStore again(path);
  EXPECT_EQ(again.Read("Quillmark", "a").value(), "{\"refresh\":\"r\\n1\"}");
  EXPECT_EQ(again.Read("Other", "a").value(), std::nullopt);
  EXPECT_FALSE(store.Write("Quillmark", "c", std::string(kMaxSecretBytes + 1, 'x')));

  ASSERT_TRUE(store.Delete("Quillmark", "a"));
  ASSERT_TRUE(store.Delete("Quillmark", "a"));  // a missing entry is a success
  EXPECT_EQ(again.Read("Quillmark", "b").value(), "two");
  ASSERT_TRUE(store.Delete("Quillmark", "b"));
  EXPECT_FALSE(std::filesystem::exists(path));

  testing::WriteAll(path, "not json");
  EXPECT_FALSE(store.Read("Quillmark", "a")) << "a damaged file is an error, not no entry";
}

// Without a keyring the tokens go to the file and the notice says where; once the keyring
// answers they move into it and the file is gone.
TEST(FallbackCredentialStore, UsesTheFileOnlyWhileNoKeyringAnswers) {
  testing::TempDir dir;
  const std::string path = dir / "private/tokens.json";
  auto keyring = std::make_shared<MemoryCredentialStore>();
  FallbackCredentialStore store(keyring, path);

  keyring->FailReads("Cannot autolaunch D-Bus without X11 $DISPLAY");
  keyring->FailWrites("Cannot autolaunch D-Bus without X11 $DISPLAY");
  keyring->FailDeletes("Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(store.Read("Quillmark", "a").value(), std::nullopt);
  EXPECT_EQ(store.KeyringError(), "Cannot autolaunch D-Bus without X11 $DISPLAY");
  EXPECT_EQ(store.file(), path);
  ASSERT_TRUE(store.Write("Quillmark", "a", "t1"));
  EXPECT_EQ(FileCredentialStore(path).Read("Quillmark", "a").value(), "t1");
  EXPECT_EQ(store.Read("Quillmark", "a").value(), "t1");

  // A keyring appears, still holding an older entry: the file's copy wins and moves.
  keyring->Heal();
  keyring->Put("Quillmark", "a", "t0");
  EXPECT_EQ(store.Read("Quillmark", "a").value(), "t1");
  EXPECT_EQ(keyring->Get("Quillmark", "a"), "t1");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(store.KeyringError(), "");

  ASSERT_TRUE(store.Write("Quillmark", "a", "t2"));
  EXPECT_EQ(keyring->Get("Quillmark", "a"), "t2");
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(store.Delete("Quillmark", "a"));
  EXPECT_EQ(keyring->size(), 0u);

  // Neither answers: the error names both.
  keyring->FailWrites("no bus");
  std::filesystem::remove_all(dir / "private");
  testing::WriteAll(dir / "private", "a file where the folder would be");
  auto s = store.Write("Quillmark", "a", "t3");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no keyring answers (no bus)"), std::string::npos)
      << s.error().message();
  EXPECT_NE(s.error().message().find(path), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace quillmark::platform
