#include "platform/fs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

// What another program can plant where a file is read: each is refused at once instead
// of holding the reader (a FIFO blocks an open until a writer comes).
TEST(ReadFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
  testing::TempDir dir;
  const std::string fifo = dir / "settings.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, dir.path(), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto whole = ReadFile(path, 1024);
    ASSERT_FALSE(whole);
    auto limited = ReadFileLimited(path, 1024);
    ASSERT_FALSE(limited);
    EXPECT_NE(limited.error().message().find("not a regular file"), std::string::npos)
        << limited.error().message();
  }
  testing::WriteAll(dir / "plain.json", "{}");
  EXPECT_EQ(ReadFile(dir / "plain.json", 1024).value(), "{}");
  auto missing = ReadFileLimited(dir / "missing.json", 1024);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
}

// A backslash is a file name's own character here, not a separator.
TEST(Paths, AbsoluteFromTheRootAndOnlySlashesSeparate) {
  struct Case {
    std::string path;
    bool absolute;
  } cases[] = {
      {"/home/u/x.jsonl", true},    {"//twice", true},
      {"relative/x", false},        {"C:\\Users\\me", false},
      {"\\\\server\\share", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
  EXPECT_TRUE(IsPathSeparator('/'));
  EXPECT_FALSE(IsPathSeparator('\\'));
}

}  // namespace
}  // namespace quillmark::platform
