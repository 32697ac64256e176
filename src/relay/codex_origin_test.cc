/*
 * Checks the way from a hook's ancestor processes to the member stamped into its payload. Fixed
 * lists of executables go to ClassifyOrigin, AncestorPaths reads the real process tree, and
 * StampOrigin gets its origin from a callback with a fixed answer. The stamp tests also cover the
 * ways the stamp is withheld: an empty origin, a payload that is not an object, and one too close
 * to the size limit.
 */
#include "relay/codex_origin.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/json_decode.h"
#include "testing/test_env.h"

namespace quillmark::relay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ClassifyOrigin, TheNearestCodexAncestor) {
  const std::string home = "/home/a/.codex";
  const std::string desktop_cli = "/c/Users/a/AppData/Local/OpenAI/Codex/bin/codex.exe";
  const std::string gui = "/c/Program Files/WindowsApps/OpenAI.Codex_26.1_x64__abc/app/Codex.exe";
  // RuntimeID itself computes the expected id, so the table checks which executable is chosen, not
  // the hash.
  auto cli = [&](const std::string& exe) {
    return Origin{RuntimeID("cli", exe, home), "cli", exe, home};
  };
  struct Case {
    const char* name;
    std::vector<std::string> ancestors;
    std::string home;
    // When true, the desktop command line counts only if the window is the next codex.exe above
    // it; under a terminal or another codex.exe it gives no origin.
    bool desktop_edition;
    Origin want;
  } cases[] = {
      {"the native executable under bash",
       {"/usr/bin/bash", "/opt/codex/vendor/bin/codex", "/usr/bin/node", "/usr/bin/zsh"},
       home,
       false,
       cli("/opt/codex/vendor/bin/codex")},
      {"the nearest of two", {"/a/codex", "/b/codex"}, home, false, cli("/a/codex")},
      {"home cleaned", {"/a/codex"}, "/home/a/x/../.codex/", false, cli("/a/codex")},
      {"any case of codex.exe", {"/tools/CODEX.EXE"}, home, false, cli("/tools/CODEX.EXE")},
      {"only exactly codex without .exe",
       {"/tools/Codex", "/tools/codex-helper", "/tools/codex.js"},
       home,
       false,
       {}},
      {"no ancestor at all", {}, home, false, {}},
      {"relative home", {"/a/codex"}, ".codex", false, {}},
      {"no desktop edition: the desktop folder is an ordinary one",
       {desktop_cli},
       home,
       false,
       cli(desktop_cli)},
      {"desktop: its command line below its window",
       {desktop_cli, "/c/x/sh.exe", gui},
       home,
       true,
       Origin{RuntimeID("desktop", desktop_cli, home), "desktop", desktop_cli, home}},
      {"desktop: its command line started from a terminal",
       {desktop_cli, "/c/x/cmd.exe"},
       home,
       true,
       {}},
      {"desktop: another codex.exe comes first",
       {desktop_cli, "/c/npm/codex.exe", gui},
       home,
       true,
       {}},
      {"desktop: the window itself is skipped",
       {gui, "/c/npm/codex.exe"},
       home,
       true,
       cli("/c/npm/codex.exe")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyOrigin(c.ancestors, c.home, "/c/Users/a/AppData/Local", c.desktop_edition),
              c.want)
        << c.name;
  }
}

TEST(AncestorPaths, StartsWithTheParent) {
  auto ancestors = AncestorPaths();
  ASSERT_FALSE(ancestors.empty());
  EXPECT_LE(ancestors.size(), 16u);
  // The first entry is the parent, not the test's own executable.
  EXPECT_EQ(ancestors[0],
            fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe").string());
}

const Origin kOrigin{"0123456789abcdef01234567", "cli", "/opt/a&b/codex", "/home/a/.codex"};
const std::string kStamp =
    R"("_quillmark_origin":{"runtime_id":"0123456789abcdef01234567","edition":"cli",)"
    R"("cli":"/opt/a\u0026b/codex","home":"/home/a/.codex"})";

Result<std::string> Stamp(const std::string& payload, const Origin& origin = kOrigin) {
  return StampOrigin(payload, [&] { return origin; });
}

TEST(StampOrigin, ObjectsComeOutCompactSortedAndStamped) {
  struct Case {
    const char* name;
    // The 37 plain bytes in the long row are 32 + 5: the scanner passes 32 in whole blocks and
    // must then stop at the & inside the next one.
    std::string payload;
    std::string want;
  } cases[] = {
      {"replaces a stamp already there",
       "{ \"b\" : 1,\n \"a\": {\"y\" : [1, 2.50e+1, true]},\"_quillmark_origin\":{\"forged\":true} "
       "}",
       "{" + kStamp + R"(,"a":{"y":[1,2.50e+1,true]},"b":1})"},
      {"keys in byte order", R"({"é":1,"a":3,"Z":2})", R"({"Z":2,)" + kStamp + R"(,"a":3,"é":1})"},
      {"the last of a repeated key", R"({"a":1,"a":{"n":2}})", "{" + kStamp + R"(,"a":{"n":2}})"},
      {"html characters escaped in values", "{\"m\":\"<a href='x'>&\xe2\x80\xa8\\u003c\\\"</a>\"}",
       "{" + kStamp + R"(,"m":"\u003ca href='x'\u003e\u0026\u2028\u003c\"\u003c/a\u003e"})"},
      {"keys unescaped and encoded again", R"({"\u0041":1,"<":2,"\ud800x":3,"\ud83d\ude00":4})",
       "{\"\\u003c\":2,\"A\":1," + kStamp + ",\"\xef\xbf\xbdx\":3,\"\xf0\x9f\x98\x80\":4}"},
      {"long strings, escapes found wherever they stand",
       "{\"msg\":\"" + std::string(37, 'x') + "&" + "中文中文中文中文\xe2\x80\xa9" +
           std::string(20, 'y') + "\\n<\",\"键键键键键键键键\":[ 1 ]}",
       "{" + kStamp + ",\"msg\":\"" + std::string(37, 'x') + "\\u0026中文中文中文中文\\u2029" +
           std::string(20, 'y') + "\\n\\u003c\",\"键键键键键键键键\":[1]}"},
      {"an empty object", " {} ", "{" + kStamp + "}"},
  };
  for (const auto& c : cases) {
    auto out = Stamp(c.payload);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.name;
    EXPECT_TRUE(ParseJSON(*out)) << c.name;
  }

  auto unstamped = Stamp(R"({"b":1,"_quillmark_origin":"old"})", Origin{});
  ASSERT_TRUE(unstamped);
  EXPECT_EQ(*unstamped, R"({"b":1})") << "an empty origin removes the old stamp";
}

TEST(StampOrigin, AnythingButAnObjectPassesUnchanged) {
  std::string deep(10001, '[');
  // The object is level 1 and the 9999 arrays bring it to 10000, the deepest accepted. The last
  // entry of cases has one array more and is refused.
  std::string deepest = "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  const std::string cases[] = {
      "[1, {\"a\": 2}]",
      "null",
      "\"text\"",
      "12",
      " true ",
      "",
      "{\"a\":}",
      "{\"a\":1} x",
      "{\"a\":1,}",
      "{\"a\":01}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\\x\"}",
      "{'a':1}",
      "{\"a\":1",
      "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}",  // too deep
  };
  for (const auto& payload : cases) {
    // The origin may be asked for only once the payload has parsed as an object, so a payload
    // passed through costs no call.
    bool asked = false;
    auto out = StampOrigin(payload, [&] {
      asked = true;
      return kOrigin;
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, payload) << payload.substr(0, 40);
    EXPECT_FALSE(asked) << payload.substr(0, 40);
  }
  auto out = Stamp(deepest);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("_quillmark_origin"), std::string::npos) << "10000 levels are still fine";
}

TEST(StampOrigin, NearTheLimitTheStampIsLeftOut) {
  const std::string head = R"({"pad":")";
  // Eight bytes of head and two closing bytes make this kMaxStampedPayload - 18 long, which leaves
  // less room than the stamp needs. StampOrigin then encodes again without it.
  std::string payload = head + std::string(kMaxStampedPayload - 20 - head.size(), 'x') + "\"}";
  auto out = Stamp(payload);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, payload);

  // Escaping alone makes it too large.
  std::string html = head + std::string(kMaxStampedPayload - 20 - head.size(), '<') + "\"}";
  auto failed = Stamp(html);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "payload too large");
}

}  // namespace
}  // namespace quillmark::relay
