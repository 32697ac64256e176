/*
 * Exercises AdditionalIntegration against real files in temporary directories, with environment
 * variables overridden for the length of a test. The path and detection tests cover where each
 * agent's file is looked for. The remaining ones run install, check and uninstall, comparing whole
 * files or prefixes byte for byte, because preserving the user's own text is part of the contract.
 * Error messages are compared too, so rewording one in the implementation means changing it here.
 */
#include "agents/additional.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteAll;

// OwnedNeedsEveryEventQualified spells this path out again inside an escaped JSON string, so the
// two must change together.
const std::string kExe = "/opt/q/quillmark";

bool exists(const std::string& p) { return std::filesystem::exists(p); }

TEST(AdditionalIntegration, PathsAndNames) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  // XDG_CONFIG_HOME and GROK_HOME point away from the default folders, so the opencode and grok
  // rows show that the variables win over HOME.
  ScopedEnv x("XDG_CONFIG_HOME", home / "xdg");
  ScopedEnv g("GROK_HOME", home / "g");
  struct Row {
    const char* id;
    const char* name;
    std::string path;
  };
  for (const Row& r : std::vector<Row>{
           {"opencode", "OpenCode", home / "xdg/opencode/plugins/quillmark.js"},
           {"droid", "Droid", home / ".factory/hooks.json"},
           {"grok", "Grok", home / "g/hooks/quillmark.json"},
           {"zcode", "ZCode", home / ".zcode/cli/config.json"},
       }) {
    AdditionalIntegration in(r.id);
    EXPECT_EQ(in.Name(), r.name);
    EXPECT_EQ(*in.SettingsPath("user"), r.path);
    EXPECT_EQ(in.SettingsPath("project").error().message(),
              "Quillmark only installs reviewed user-level integrations");
  }
  // Set only now because it outranks XDG_CONFIG_HOME and would change the result of the first row
  // above.
  ScopedEnv o("OPENCODE_CONFIG_DIR", "/etc/oc");
  EXPECT_EQ(*AdditionalIntegration("opencode").SettingsPath("user"),
            "/etc/oc/plugins/quillmark.js");
}

TEST(AdditionalIntegration, DetectsByPresenceFolder) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  // This directory does not exist yet, so an agent installed on the machine running the test
  // cannot be found through PATH.
  ScopedEnv p("PATH", home / "bin");
  ScopedEnv x("XDG_CONFIG_HOME", home / ".config");
  AdditionalIntegration droid("droid"), zcode("zcode");
  EXPECT_FALSE(droid.DetectInstalled());
  std::filesystem::create_directories(home / ".factory");
  EXPECT_TRUE(droid.DetectInstalled());
  // The folder of one agent must not make another appear installed.
  EXPECT_FALSE(zcode.DetectInstalled());
  std::filesystem::create_directories(home / "bin");
  WriteAll(home / "bin/zcode", "#!/bin/sh\n");
  std::filesystem::permissions(home / "bin/zcode", std::filesystem::perms(0755));
  // There is still no .zcode folder under this home, so the answer comes from the PATH lookup
  // alone.
  EXPECT_TRUE(zcode.DetectInstalled());
}

TEST(AdditionalIntegration, OpenCodePlugin) {
  const std::string text = OpenCodePlugin("/opt/a\"b<c>/q");
  EXPECT_TRUE(text.starts_with(std::string(kOpenCodePluginHeader) + "\r\n"));
  EXPECT_NE(text.find(R"("/opt/a\"b\u003cc\u003e/q")"), std::string::npos);
  EXPECT_EQ(text.find("__QUILLMARK_BINARY__"), std::string::npos);
  // Equal only if the first newline follows a carriage return; the loop then checks the others. As
  // the text opens with the header, no newline sits at index 0 and text[i - 1] stays in range.
  EXPECT_EQ(text.find("\n"), text.find("\r\n") + 1) << "every line ends in CRLF";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_EQ(text[i - 1], '\r') << "at " << i;
    }
  }
  // Owned compares the entire text for a given path, so two calls with the same path must produce
  // the same bytes.
  EXPECT_EQ(text, OpenCodePlugin("/opt/a\"b<c>/q")) << "a fixed template";
}

TEST(AdditionalIntegration, OpenCodeInstallUninstall) {
  TempDir dir;
  const std::string path = dir / "plugins/quillmark.js";
  AdditionalIntegration oc("opencode");
  std::filesystem::create_directories(dir / "plugins");

  // A file without the header belongs to the user: install and uninstall must both refuse it and
  // leave it alone.
  WriteAll(path, "export const Mine = 1;\n");
  EXPECT_EQ(oc.Install(path, kExe).error().message(),
            "quillmark.js already exists and is not an Quillmark plugin; left unchanged");
  EXPECT_EQ(oc.Uninstall(path).error().message(), "quillmark.js ownership changed; left unchanged");
  EXPECT_EQ(ReadAll(path), "export const Mine = 1;\n");
  EXPECT_FALSE(*oc.IsHookInstalled(path));

  // An existing but empty file holds nothing to lose, so install may fill it.
  WriteAll(path, "");
  ASSERT_TRUE(oc.Install(path, kExe));
  EXPECT_EQ(ReadAll(path), OpenCodePlugin(kExe));
  EXPECT_TRUE(*oc.IsHookInstalled(path));
  EXPECT_TRUE(oc.Owned(ReadAll(path), kExe));
  EXPECT_FALSE(oc.Owned(ReadAll(path), "/elsewhere/quillmark"));

  // The header marks the file as Quillmark's, so a new path replaces the old plugin, and the
  // backup keeps the one for kExe.
  ASSERT_TRUE(oc.Install(path, "/new/quillmark"));
  EXPECT_EQ(ReadAll(path + ".quillmark.bak"), OpenCodePlugin(kExe));
  ASSERT_TRUE(oc.Uninstall(path));
  EXPECT_FALSE(exists(path));
  // Uninstall writes its own backup first, so the copy for kExe has now given way to the plugin
  // just removed.
  EXPECT_EQ(ReadAll(path + ".quillmark.bak"), OpenCodePlugin("/new/quillmark"));
  EXPECT_TRUE(oc.Uninstall(path)) << "a missing plugin is already gone";
  EXPECT_FALSE(*oc.IsHookInstalled(path));
}

// Each refusal leaves the file byte-identical.
TEST(AdditionalIntegration, RefusesHostileShapes) {
  // The error field is a prefix: "hooks.Stop " fixes which event is named and leaves the rest of
  // the message open.
  struct Case {
    const char* id;
    const char* content;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"droid", R"({"hooks": {"Stop": []}})",
       "Droid hooks.json expects events at the root; existing wrapped config was left unchanged"},
      {"droid", R"({"Stop": {"hooks": []}})", "hooks.Stop "},
      {"droid", "[1]", ""},
      {"grok", R"({"hooks": []})", ""},
      {"grok", R"({"hooks": {"Stop": "x"}})", "hooks.Stop "},
      {"zcode", R"({"hooks": {"enabled": false}})",
       "ZCode 全局 Hooks 未启用；请先在 ZCode 检查并启用 Hooks，Quillmark 不会代为启用其他脚本"},
      {"zcode", R"({"hooks": {"debug": true}})",
       "ZCode hooks.debug 不在当前支持的配置结构中；请先在 ZCode 检查配置，原文件未修改"},
      {"zcode", R"({"hooks": {"events": {"Notification": []}}})",
       "ZCode hooks.events.Notification 不是当前支持的事件；请先在 ZCode 检查配置，原文件未修改"},
      {"zcode", R"({"hooks": {"events": {"Stop": {}}}})",
       "ZCode hooks.events.Stop 必须是数组；原文件未修改"},
      {"zcode", R"({"hooks": {"events": {"Stop": [1,}}})", ""},
      {"zcode", R"({"hooks": "on"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.content);
    TempDir dir;
    const std::string path = dir / "f.json";
    WriteAll(path, c.content);
    Status st = AdditionalIntegration(c.id).Install(path, kExe);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_EQ(ReadAll(path), c.content);
    // A refusal has to come before any write, and a backup file would show that one had begun.
    EXPECT_FALSE(exists(path + ".quillmark.bak"));
  }
  // The content here is valid JSON, so the refusal depends on the agent and not on the input.
  EXPECT_EQ(AdditionalIntegration("opencode").Merge("{}", kExe, true).error().message(),
            "OpenCode uses a standalone plugin, not JSON hooks");
}

TEST(AdditionalIntegration, JsonRoundTrips) {
  struct Case {
    const char* id;
    std::string before;     // "" for a missing file
    std::string installed;  // prefix the installed file must start with
    std::string after;      // after uninstall
  };
  const std::vector<Case> cases = {
      {"grok", "", "{\n  \"hooks\": {\n    \"SessionStart\": [", "{\n  \"hooks\": {}\n}"},
      {"zcode", "", "{\n  \"hooks\": {\n    \"enabled\": true,\n    \"events\": {\n      \"SessionStart\"",
       "{\n  \"hooks\": {\n    \"enabled\": true,\n    \"events\": {}\n  }\n}"},
      {"zcode", "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"timeoutMs\": 1e3\n  }\n}",
       "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"timeoutMs\": 1e3,\n    \"enabled\": true,",
       "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"timeoutMs\": 1e3,\n    \"enabled\": true,\n    \"events\": {}\n  }\n}"},
      {"droid",
       "{\n  \"Stop\": [\n    {\n      \"hooks\": [\n        {\n          \"command\": \"say && done\",\n          \"type\": \"command\"\n        }\n      ]\n    }\n  ],\n  \"n\": 12345678901234567890\n}",
       "{\n  \"Stop\": [\n    {\n      \"hooks\": [\n        {\n          \"command\": \"say \\u0026\\u0026 done\"",
       "{\n  \"Stop\": [\n    {\n      \"hooks\": [\n        {\n          \"command\": \"say \\u0026\\u0026 done\",\n          \"type\": \"command\"\n        }\n      ]\n    }\n  ],\n  \"n\": 12345678901234567890\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.before);
    TempDir dir;
    const std::string path = dir / "f.json";
    if (!c.before.empty()) WriteAll(path, c.before);
    AdditionalIntegration in(c.id);
    ASSERT_TRUE(in.Install(path, kExe));
    const std::string installed = ReadAll(path);
    EXPECT_TRUE(installed.starts_with(c.installed)) << installed;
    EXPECT_TRUE(*in.IsHookInstalled(path));
    EXPECT_TRUE(in.Owned(installed, kExe));
    // The hooks are complete, but they name kExe, so asking about another path must fail.
    EXPECT_FALSE(in.Owned(installed, "/moved/quillmark"));
    if (!c.before.empty()) {
      EXPECT_EQ(ReadAll(path + ".quillmark.bak"), c.before);
    }
    for (const std::string& event : in.Events()) {
      EXPECT_NE(installed.find("\"" + event + "\""), std::string::npos) << event;
    }
    // Merge has to reproduce its own output exactly, or each connect would rewrite the file and
    // replace the backup.
    ASSERT_TRUE(in.Install(path, kExe));
    EXPECT_EQ(ReadAll(path), installed) << "a second install changes nothing";

    ASSERT_TRUE(in.Install(path, "/moved/quillmark"));
    EXPECT_TRUE(in.Owned(ReadAll(path), "/moved/quillmark"));

    // The path has changed since the first install; removal goes by the marker, so no path is
    // needed to find the hooks.
    ASSERT_TRUE(in.Uninstall(path));
    EXPECT_EQ(ReadAll(path), c.after);
    EXPECT_FALSE(*in.IsHookInstalled(path));
  }
}

TEST(AdditionalIntegration, OwnedNeedsEveryEventQualified) {
  AdditionalIntegration grok("grok");
  auto full = grok.Merge("", kExe, true);
  ASSERT_TRUE(full);
  EXPECT_TRUE(grok.Owned(*full, ""));
  const std::string cmd = AdditionalCommand(kExe, "grok");
  struct Case {
    const char* name;
    std::string from, to;
  };
  // The command contains quotes of its own, which appear as \" inside the JSON text. The assertion
  // confirms this shape.
  const std::string managed = "\"command\": \"" + std::string("\\\"/opt/q/quillmark\\\" quillmark-hook-grok") + "\"";
  ASSERT_NE(full->find(managed), std::string::npos) << *full;
  // Each change spoils a single event and leaves the others intact, which is enough because Owned
  // needs a qualifying entry for each one.
  for (const Case& c : std::vector<Case>{
           {"disabled hook", "\"type\": \"command\"", "\"type\": \"command\", \"enabled\": false"},
           {"other matcher", "\"hooks\": [", "\"matcher\": \"Bash\", \"hooks\": ["},
           {"matcher of another type", "\"hooks\": [", "\"matcher\": 1, \"hooks\": ["},
           {"other type", "\"type\": \"command\"", "\"type\": \"prompt\""},
       }) {
    SCOPED_TRACE(c.name);
    std::string text = *full;
    size_t at = text.find(c.from);  // the first event's entry only
    ASSERT_NE(at, std::string::npos);
    text.replace(at, c.from.size(), c.to);
    EXPECT_FALSE(grok.Owned(text, ""));
  }
  std::string star = *full;
  // 10 is the length of "hooks": [ with its quotes. The search passes over the outer hooks member,
  // which is followed by a brace instead of a bracket.
  star.replace(star.find("\"hooks\": ["), 10, "\"matcher\": \"*\", \"hooks\": [");
  EXPECT_TRUE(grok.Owned(star, ""));

  AdditionalIntegration zcode("zcode");
  auto z = zcode.Merge("", kExe, true);
  ASSERT_TRUE(z);
  EXPECT_TRUE(zcode.Owned(*z, ""));
  std::string no_enabled = *z;
  // 16 is the length of "enabled": true, including the comma, so the remaining text is still valid
  // JSON and the failure comes from the missing member.
  no_enabled.erase(no_enabled.find("\"enabled\": true,"), 16);
  EXPECT_FALSE(zcode.Owned(no_enabled, "")) << no_enabled;
}

TEST(AdditionalIntegration, DroidStartsFromSettingsOrRefusesLegacy) {
  TempDir dir;
  const std::string path = dir / ".factory/hooks.json";
  std::filesystem::create_directories(dir / ".factory");
  // Holds a user's own Stop hook, which has to turn up in the new hooks.json next to Quillmark's.
  const std::string settings = R"({"model":"x","hooks":{"Stop":[{"hooks":[{"type":"command","command":"mine"}]}]}})";
  WriteAll(dir / ".factory/settings.json", settings);
  AdditionalIntegration droid("droid");
  ASSERT_TRUE(droid.Install(path, kExe));
  const std::string hooks = ReadAll(path);
  EXPECT_NE(hooks.find("\"command\": \"mine\""), std::string::npos) << hooks;
  EXPECT_TRUE(droid.Owned(hooks, kExe));
  // The hooks are copied out of settings.json, not moved.
  EXPECT_EQ(ReadAll(dir / ".factory/settings.json"), settings);

  TempDir legacy;
  std::filesystem::create_directories(legacy / ".factory/hooks");
  // Even an empty object here blocks the install: the check is for the file's existence, not its
  // content.
  WriteAll(legacy / ".factory/hooks/hooks.json", "{}");
  EXPECT_EQ(droid.Install(legacy / ".factory/hooks.json", kExe).error().message(),
            "Droid legacy hooks found; open Droid once to migrate them before connecting Quillmark");
  EXPECT_FALSE(exists(legacy / ".factory/hooks.json"));
}

}  // namespace
}  // namespace quillmark::agents
