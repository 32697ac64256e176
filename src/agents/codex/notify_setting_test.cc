#include "agents/codex/notify_setting.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

const char kManaged[] = R"(notify = ["/opt/q/quillmark", "quillmark-notify-codex"])";

// A row with want_err set leaves want unused, since the file is then compared with config itself.
struct Case {
  const char* name;
  std::string config;
  std::string backup;    // empty: no record
  std::string want;      // expected config.toml afterwards
  std::string want_err;  // non-empty: the error text, file unchanged
};

TEST(CodexNotifyUninstall, Table) {
  const std::string user_line = R"(notify = ["notify-send", "codex"])";
  const std::vector<Case> cases = {
      {"managed line and its blank lines above go", "model = \"o3\"\n\n\n" +
           std::string(kManaged) + "\n[tui]\nx = 1\n",
       "", "model = \"o3\"\n[tui]\nx = 1\n", ""},
      {"crlf line keeps nothing of itself", "a = 1\r\n" + std::string(kManaged) + "\r\nb = 2\r\n",
       "", "a = 1\r\nb = 2\r\n", ""},
      {"user's line restored", "a = 1\n" + std::string(kManaged) + "\n[x]\n",
       R"({"had_previous":true,"previous":["notify-send","codex"],"previous_line":)" +
           std::string(R"("notify = [\"notify-send\", \"codex\"]"})"),
       "a = 1\n" + user_line + "\n[x]\n", ""},
      {"a record naming Quillmark is not restored", std::string(kManaged) + "\n",
       R"({"had_previous":true,"previous":["x","quillmark-notify-codex"],"previous_line":"notify = 1"})",
       "", ""},
      {"user's own notify untouched", user_line + "\n", "", user_line + "\n", ""},
      {"no notify", "a = 1\n", "", "a = 1\n", ""},
      {"notify in a table is not top-level", "[x]\n" + std::string(kManaged) + "\n", "",
       "[x]\n" + std::string(kManaged) + "\n", ""},
      {"multi-line array refused",
       "notify = [\n  \"/opt/q/quillmark\",\n  \"quillmark-notify-codex\",\n]\n", "", "",
       "config.toml 的 notify 使用了多行写法，未做修改"},
      {"not a string array", "notify = \"x\"\n", "", "", "Codex notify 必须是字符串数组"},
      {"bad record", std::string(kManaged) + "\n", R"({"had_previous":"yes"})", "",
       "Quillmark 的 Codex 通知备份无效："},
      {"syntax error", "notify = [\n", "", "", "解析 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "config.toml";
    WriteAll(path, c.config);
    if (!c.backup.empty()) WriteAll(dir / "quillmark-notify-backup.json", c.backup);
    Status st = RemoveCodexNotify(path);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message().rfind(c.want_err, 0), 0u) << st.error().message();
      EXPECT_EQ(ReadAll(path), c.config);
      EXPECT_FALSE(std::filesystem::exists(path + ".quillmark.bak"));
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadAll(path), c.want);
    if (c.want != c.config) {
      EXPECT_EQ(ReadAll(path + ".quillmark.bak"), c.config);
      EXPECT_FALSE(std::filesystem::exists(dir / "quillmark-notify-backup.json"));
    }
  }
}

TEST(CodexNotifyUninstall, MissingFileSucceeds) {
  TempDir dir;
  EXPECT_TRUE(RemoveCodexNotify(dir / "config.toml"));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.toml"));
}

TEST(CodexNotifyUninstall, KeepsFileMode) {
#ifdef _WIN32
  GTEST_SKIP() << "no mode bits on Windows";
#endif
  TempDir dir;
  const std::string path = dir / "config.toml";
  WriteAll(path, std::string(kManaged) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms(0640));
  ASSERT_TRUE(RemoveCodexNotify(path));
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
}

}  // namespace
}  // namespace quillmark::agents
