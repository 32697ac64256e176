#include "shell/dictionary.h"

#include <gtest/gtest.h>

namespace quillmark::shell {
namespace {

// The page's own table, as embedded: entries, patterns with their numbers and names, and
// messages that wrap a cause.
TEST(English, ReadsThePagesDictionary) {
  const struct {
    const char* chinese;
    const char* english;
  } cases[] = {
      {"请先登录", "Sign in first."},
      {"云端暂时无法连接", "The Quillmark service cannot be reached right now."},
      {"3 条事件等待发送", "3 events waiting to be sent"},
      {"尝试次数过多，请在 42 秒后重试。", "Too many attempts, try again in 42 s."},
      {"Claude Code 的 Hook 配置完整", "Claude Code hooks are complete"},
      {"无法访问系统凭据存储：secret service lookup: Cannot autolaunch D-Bus",
       "Cannot access the system credential store: secret service lookup: Cannot autolaunch D-Bus"},
      {"不能安全保存登录信息：请先登录", "Cannot keep the sign-in safely: Sign in first."},
      // Nothing comes out half done: an unknown head keeps the whole text.
      {"没有这条：请先登录", "没有这条：请先登录"},
      {"没有这条译文", "没有这条译文"},
      {"snapshot failed", "snapshot failed"},
      // Each line on its own, its indentation kept.
      {"请先登录\n       云端暂时无法连接\n",
       "Sign in first.\n       The Quillmark service cannot be reached right now.\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(English(c.chinese), c.english) << c.chinese;
}

}  // namespace
}  // namespace quillmark::shell
