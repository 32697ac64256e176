#include <gtest/gtest.h>

#include "agents/codex/hooks_file.h"
#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

TEST(EnableCodexHooksFeature, EditsTheLeastText) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "[features]\nhooks = true\n"},
      {"model = \"o3\"", "model = \"o3\"\n\n[features]\nhooks = true\n"},
      {"model = \"o3\"\n", "model = \"o3\"\n\n[features]\nhooks = true\n"},
      {"[features] # mine\r\nx = 1\r\nhooks = false # old\r\n[other]\nhooks = 1\n",
       "[features] # mine\r\nx = 1\r\nhooks = true\n[other]\nhooks = 1\n"},
      {"[features]\nx = 1\n[other]\nhooks = false\n",
       "[features]\nhooks = true\nx = 1\n[other]\nhooks = false\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "config.toml";
    if (!c.before.empty()) WriteAll(path, c.before);
    ASSERT_TRUE(EnableCodexHooksFeature(path)) << c.before;
    EXPECT_EQ(ReadAll(path), c.after) << c.before;
  }
}

TEST(EnableCodexHooksFeature, RefusalsAndNoOps) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"features = { x = true }\n", " 中 features 使用了内联表写法,请手动加入 hooks = true"},
      {"features.x = true\n", " 中 features 使用了内联表写法,请手动加入 hooks = true"},
      {"[features]\nhooks = true\n", ""},
      {"features = { hooks = true }\n", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "config.toml";
    WriteAll(path, c.text);
    auto st = EnableCodexHooksFeature(path);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text;
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().message(), path + c.error);
    }
    EXPECT_EQ(ReadAll(path), c.text);
  }
  TempDir dir;
  const std::string path = dir / "config.toml";
  WriteAll(path, "a = [\n");
  auto st = EnableCodexHooksFeature(path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("解析 " + path + " 失败(未做任何修改): "));
  EXPECT_EQ(ReadAll(path), "a = [\n");
}

}  // namespace
}  // namespace quillmark::agents
