#include "codex/status.h"

#include <gtest/gtest.h>

#include "base/json_decode.h"

namespace quillmark::codex {
namespace {

TEST(Hook, DecodesCodexMembersAndEncodesThemInOrder) {
  // The input also has a null matcher, which must come out as an empty string, and an unknown
  // member, which is ignored.
  auto json = ParseJSON(R"({"KEY":"user:stop:0","currentHash":"sha256:ab","eventName":"stop",
    "command":"\"/opt/q\" quillmark-hook-codex","sourcePath":"/h/.codex/hooks.json","source":"user",
    "handlerType":"command","isManaged":false,"matcher":null,"async":true,"timeoutSec":30,
    "trustStatus":"untrusted","enabled":true,"unknown":[1,2]})");
  ASSERT_TRUE(json);
  auto hook = DecodeHook(*json);
  ASSERT_TRUE(hook) << hook.error().message();
  EXPECT_EQ(hook->key, "user:stop:0");  // member names match without regard to case
  EXPECT_EQ(hook->timeout, 30u);
  // The command holds quotation marks, so this also checks that they are escaped again on the way
  // out.
  EXPECT_EQ(
      EncodeHook(*hook),
      R"({"key":"user:stop:0","currentHash":"sha256:ab","eventName":"stop",)"
      R"("command":"\"/opt/q\" quillmark-hook-codex","sourcePath":"/h/.codex/hooks.json",)"
      R"("source":"user","handlerType":"command","isManaged":false,"matcher":"","async":true,)"
      R"("timeoutSec":30,"trustStatus":"untrusted","enabled":true})");
}

// The last text is an array, which fails before any member is read; the others are objects with
// one bad member.
TEST(Hook, WrongMemberTypesFail) {
  for (const char* text : {R"({"enabled":"yes"})", R"({"key":5})", R"({"timeoutSec":-1})",
                           R"({"timeoutSec":1.5})", R"({"timeoutSec":"30"})", R"([])"}) {
    auto json = ParseJSON(text);
    // The texts must parse, so that the failure below comes from DecodeHook and not from the
    // parser.
    ASSERT_TRUE(json) << text;
    EXPECT_FALSE(DecodeHook(*json)) << text;
  }
}

TEST(Status, JSONShape) {
  // Empty members left out where they may be, hooks never null.
  EXPECT_EQ(
      EncodeStatus(Status{.state = "not_found", .detail = "未找到"}),
      R"({"state":"not_found","detail":"未找到","cli":"","can_open":false,"command":"","hooks":[]})");

  RuntimeStatus rs;
  rs.id = "0123456789abcdef01234567";
  rs.edition = "cli";
  rs.cli = "/usr/lib/node_modules/@openai/codex-linux-x64/bin/codex";
  rs.home = "/home/a&b/.codex";
  rs.state = "ready";
  rs.detail = "ok";
  rs.connection = Status{.runtime_id = rs.id,
                         .state = "ready",
                         .can_open = true,
                         .hooks = {Hook{.key = "k", .enabled = true}}};
  const std::string connection =
      R"({"runtime_id":"0123456789abcdef01234567","state":"ready","detail":"","cli":"",)"
      R"("can_open":true,"command":"","hooks":[{"key":"k","currentHash":"","eventName":"",)"
      R"("command":"","sourcePath":"","source":"","handlerType":"","isManaged":false,)"
      R"("matcher":"","async":false,"timeoutSec":0,"trustStatus":"","enabled":true}]})";
  const std::string runtime = R"("id":"0123456789abcdef01234567","edition":"cli",)"
                              R"("cli":"/usr/lib/node_modules/@openai/codex-linux-x64/bin/codex",)"
                              R"("home":"/home/a\u0026b/.codex","state":"ready","detail":"ok",)";
  EXPECT_EQ(EncodeRuntimeStatus(rs), "{" + runtime + R"("connection":)" + connection + "}");

  rs.last_seen = Time(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250));
  Status all{.runtime_id = rs.id, .runtimes = {rs}, .state = "ready"};
  EXPECT_EQ(
      EncodeStatus(all),
      R"({"runtime_id":"0123456789abcdef01234567","runtimes":[{)" + runtime +
          R"("last_seen":"2026-01-01T00:00:00.25Z","connection":)" + connection +
          R"(}],"state":"ready","detail":"","cli":"","can_open":false,"command":"","hooks":[]})");

  EXPECT_EQ(EncodeRuntime(rs), "{" + runtime.substr(0, runtime.find(",\"state\"")) + "}");
  EXPECT_EQ(relay::EncodeOrigin(relay::Origin{"id", "cli", "/x<y>", "/h"}),
            R"({"runtime_id":"id","edition":"cli","cli":"/x\u003cy\u003e","home":"/h"})");
}

}  // namespace
}  // namespace quillmark::codex
