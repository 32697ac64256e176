#include "agents/hook_entries.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark {
namespace {

TEST(OrderedSettings, ReadsBlankFilesAndRewritesOnlyOnChange) {
  testing::TempDir tmp;
  const std::string path = tmp / "claude/settings.json";
  auto missing = ReadOrderedSettings(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Len(), 0u);

  std::filesystem::create_directories(tmp / "claude");
  testing::WriteAll(path, " \n\t ");
  auto blank = ReadOrderedSettings(path);
  ASSERT_TRUE(blank);
  blank->Set("model", "\"opus\"");
  ASSERT_TRUE(WriteOrderedSettings(path, *blank));
  // Two spaces of indentation and no newline at the end; the byte comparisons further down depend
  // on this form.
  EXPECT_EQ(testing::ReadAll(path), "{\n  \"model\": \"opus\"\n}");

  // A byte-identical document is not rewritten and leaves no backup.
  std::filesystem::remove(path + ".quillmark.bak");
  auto again = ReadOrderedSettings(path);
  ASSERT_TRUE(again);
  ASSERT_TRUE(WriteOrderedSettings(path, *again));
  EXPECT_FALSE(std::filesystem::exists(path + ".quillmark.bak"));

  testing::WriteAll(path, "[");
  EXPECT_FALSE(ReadOrderedSettings(path));
  EXPECT_FALSE(ReadOrderedSettings(tmp.path())) << "a folder is not a missing file";
}


using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Ownership is decided by this text alone; kCommand ends with it, which is how a second run
// recognises what the first one added.
constexpr std::string_view kMarker = "quillmark-hook-claude";
constexpr std::string_view kCommand = R"("/opt/q/quillmark" quillmark-hook-claude)";
// Events new to a document are appended in this order, which the key order checks rely on.
const std::vector<std::string> kEvents = {"SessionStart", "Stop"};

const std::string kRefusalTail = ";无法安全追加 Quillmark hook,请先手动改成数组形式后重试";

OrderedObject Decode(std::string_view text) {
  auto obj = DecodeOrderedObject(text);
  // The message is evaluated just when the check fails, so error() is not called on a good result.
  // After a failure the test goes on with an empty object.
  EXPECT_TRUE(obj) << text << ": " << obj.error().message();
  return obj ? *obj : OrderedObject();
}

std::string Managed(std::string_view command = kCommand) { return *NewManagedEntry(command); }

// The read-modify-write an agent installer does around the events object.
Status InstallFile(const std::string& path, std::string_view command = kCommand) {
  auto doc = ReadOrderedSettings(path);
  if (!doc) return std::unexpected(doc.error());
  auto events = ChildObject(*doc, "hooks");
  if (!events) return std::unexpected(events.error());
  if (auto st =
          InstallManagedHooks(*events, kEvents, kMarker, command, RefuseNonArrayEvent("hooks"));
      !st) {
    return st;
  }
  SetChildObject(*doc, "hooks", *events);
  return WriteOrderedSettings(path, *doc);
}

// Stricter than UninstallHooksFile: a hooks member that is not an object is an error here, and
// there is no early return for a missing file.
Status UninstallFile(const std::string& path) {
  auto doc = ReadOrderedSettings(path);
  if (!doc) return std::unexpected(doc.error());
  auto events = ChildObject(*doc, "hooks");
  if (!events) return std::unexpected(events.error());
  if (auto st = UninstallManagedHooks(*events, kMarker); !st) return st;
  if (events->Len() == 0) {
    doc->Delete("hooks");
  } else {
    SetChildObject(*doc, "hooks", *events);
  }
  return WriteOrderedSettings(path, *doc);
}

TEST(HookEntries, RawElementsAndErrors) {
  // Blanks around elements go, blanks inside stay. The comma and bracket in "x,]" belong to a
  // string and the comma in [1, [2]] is nested, so none of them splits; 1.50 and 1e3 are not
  // turned into numbers and back.
  auto entries = HookEntries(R"( [ {"a": 1.50} , "x,]" ,[1, [2]], 1e3 ] )");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(*entries, (std::vector<std::string>{R"({"a": 1.50})", R"("x,]")", "[1, [2]]", "1e3"}));

  for (std::string_view empty : {"", "  ", "null", " null ", "[]", "[ ]"}) {
    auto none = HookEntries(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  struct Case {
    std::string raw, error;
  } cases[] = {
      {R"({"hooks":[]})", "期望数组,实际是对象"},
      {R"("[x]")", "期望数组,实际是字符串"},
      {"12", "期望数组,实际是数字"},
      {"false", "期望数组,实际是布尔值"},
  };
  for (const auto& c : cases) {
    auto r = HookEntries(c.raw);
    ASSERT_FALSE(r) << c.raw;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_FALSE(HookEntries("[1,]"));
  EXPECT_FALSE(HookEntries("[1] 2"));
}

TEST(HookEntries, NewManagedEntryShape) {
  EXPECT_EQ(
      Managed(R"("C:/a b/q.exe" quillmark-hook-claude && x)"),
      R"({"hooks":[{"command":"\"C:/a b/q.exe\" quillmark-hook-claude \u0026\u0026 x","timeout":5,"type":"command"}]})");
}

TEST(HookEntries, InstallIntoMissingNullAndEmptyEvents) {
  OrderedObject events = Decode(R"({"Stop":null,"Other":[{"hooks":[]}],"SessionStart":[]})");
  // Null and empty events get their entry without moving: Stop stays first though kEvents names
  // SessionStart first. Other is not named and keeps its value.
  ASSERT_TRUE(
      InstallManagedHooks(events, kEvents, kMarker, kCommand, RefuseNonArrayEvent("hooks")));
  EXPECT_EQ(events.MarshalJSON(), R"({"Stop":[)" + Managed() +
                                      R"(],"Other":[{"hooks":[]}],"SessionStart":[)" + Managed() +
                                      "]}");

  OrderedObject fresh;
  ASSERT_TRUE(InstallManagedHooks(fresh, kEvents, kMarker, kCommand, RefuseNonArrayEvent("hooks")));
  EXPECT_EQ(fresh.Keys(), kEvents);
  EXPECT_TRUE(HasManagedHook(fresh, kEvents, kMarker));
}

// An agent that complains about long limits on one event: Quillmark's hooks there keep
// within it, old entries included; the user's own hooks are left as they are.
TEST(HookEntries, TimeLimitsAnAgentAccepts) {
  struct Case {
    const char* name;
    std::string before;  // the SessionEnd value
    std::string after;
  };
  // The 60 is over the limit of 3 in the last case, yet stays, since the hook lacks the marker.
  const std::string user = R"({"hooks":[{"command":"notify-send bye","timeout":60,"type":"command"}]})";
  const std::string ours3 = R"({"hooks":[{"command":"\"/opt/q/quillmark\" quillmark-hook-claude","timeout":3,"type":"command"}]})";
  const Case cases[] = {
      {"added with the shorter limit", "[]", "[" + ours3 + "]"},
      {"an entry written with the old limit is ours and is shortened",
       R"([{"hooks":[{"command":"\"/opt/q/quillmark\" quillmark-hook-claude","timeout":5,"type":"command"}]}])",
       "[" + ours3 + "]"},
      {"no limit is the agent's default, which is longer; the limit joins at the end",
       R"([{"hooks":[{"command":"\"/opt/q/quillmark\" quillmark-hook-claude","type":"command"}]}])",
       R"([{"hooks":[{"command":"\"/opt/q/quillmark\" quillmark-hook-claude","type":"command","timeout":3}]}])"},
      {"a shorter limit stays",
       R"([{"hooks":[{"command":"\"/opt/q/quillmark\" quillmark-hook-claude","timeout":2,"type":"command"}]}])",
       R"([{"hooks":[{"command":"\"/opt/q/quillmark\" quillmark-hook-claude","timeout":2,"type":"command"}]}])"},
      {"the user's hook keeps its own", "[" + user + "]", "[" + user + "," + ours3 + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedObject events = Decode(R"({"SessionEnd":)" + c.before + "}");
    // The limit covers SessionEnd alone; Stop is missing from the document, so it is appended with
    // the default of 5 that Managed() also uses.
    ASSERT_TRUE(InstallManagedHooks(events, {"SessionEnd", "Stop"}, kMarker, kCommand,
                                    RefuseNonArrayEvent("hooks"), {{"SessionEnd", 3}}));
    EXPECT_EQ(events.MarshalJSON(), R"({"SessionEnd":)" + c.after + R"(,"Stop":[)" + Managed() + "]}");
  }
}

TEST(HookEntries, RepairsManagedHookInPlace) {
  // The first hook is the user's; the second is managed, with an old path, an extra member and its
  // own timeout. matcher and z stand on either side of hooks so that a change of member order
  // would show.
  const std::string entry =
      R"({"matcher":"Bash|Edit","hooks":[{"type":"command","command":"echo \"hi\" && true"},)"
      R"({"x-user":[1.50,1e3],"command":"\"/old/q\" quillmark-hook-claude","timeout":9,"type":"command"}],"z":1})";
  OrderedObject events = Decode(R"({"Stop":[)" + entry + "]}");
  ASSERT_TRUE(
      InstallManagedHooks(events, {"Stop"}, kMarker, kCommand, RefuseNonArrayEvent("hooks")));
  EXPECT_EQ(
      events.MarshalJSON(),
      R"({"Stop":[{"matcher":"Bash|Edit","hooks":[{"type":"command","command":"echo \"hi\" \u0026\u0026 true"},)"
      R"({"x-user":[1.50,1e3],"command":"\"/opt/q/quillmark\" quillmark-hook-claude","timeout":9,"type":"command"}],"z":1}]})");

  // Already current: nothing changes, nothing is added.
  const std::string before = events.MarshalJSON();
  ASSERT_TRUE(
      InstallManagedHooks(events, {"Stop"}, kMarker, kCommand, RefuseNonArrayEvent("hooks")));
  EXPECT_EQ(events.MarshalJSON(), before);

  std::string raw;
  events.Get("Stop", &raw);
  auto entries = HookEntries(raw);
  ASSERT_EQ(entries->size(), 1u);
  StrippedEntry stripped = StripManagedHooks((*entries)[0], kMarker);
  EXPECT_TRUE(stripped.keep);
  EXPECT_EQ(
      stripped.entry,
      R"({"matcher":"Bash|Edit","hooks":[{"type":"command","command":"echo \"hi\" \u0026\u0026 true"}],"z":1})");
}

TEST(HookEntries, EveryManagedHookGetsTheCommand) {
  // Managed hooks sit twice in the first entry and once in the third, with the user's entry
  // between them, so a search that stopped at the first hit would fail here. No hook has a timeout
  // and none is added, as there is no limit.
  OrderedObject events = Decode(
      R"({"Stop":[{"hooks":[{"command":"a quillmark-hook-claude"},{"command":"b quillmark-hook-claude"}]},)"
      R"({"hooks":[{"command":"user"}]},{"hooks":[{"command":"c quillmark-hook-claude"}]}]})");
  ASSERT_TRUE(
      InstallManagedHooks(events, {"Stop"}, kMarker, kCommand, RefuseNonArrayEvent("hooks")));
  std::string raw;
  events.Get("Stop", &raw);
  const std::string c = R"({"command":"\"/opt/q/quillmark\" quillmark-hook-claude"})";
  EXPECT_EQ(raw, "[{\"hooks\":[" + c + "," + c +
                     "]},{\"hooks\":[{\"command\":\"user\"}]},{\"hooks\":[" + c + "]}]");
}

TEST(HookEntries, UninstallDropsEmptiedEntriesAndEvents) {
  // Stop loses one hook of its first entry and the whole second entry; SessionEnd, Empty and Null
  // end with no entries and are deleted. NotArray cannot be read as entries, OtherAgent carries a
  // different marker, and nothing in Odd has a string command to match.
  OrderedObject events = Decode(R"({
    "Stop": [{"matcher": "x", "hooks": [{"command": "user"}, {"command": "q quillmark-hook-claude"}]},
             {"hooks": [{"command": "q quillmark-hook-claude"}]}],
    "SessionEnd": [{"hooks": [{"command": "q quillmark-hook-claude"}]}],
    "Empty": [],
    "Null": null,
    "NotArray": {"hooks": [{"command": "q quillmark-hook-claude"}]},
    "OtherAgent": [{"hooks": [{"command": "q quillmark-hook-codex"}]}],
    "Odd": ["text", 12, {"hooks": "nope"}, {"nohooks": []}, {"hooks": [{"command": 7}, "s", null]}]
  })");
  ASSERT_TRUE(UninstallManagedHooks(events, kMarker));
  EXPECT_EQ(events.Keys(), (std::vector<std::string>{"Stop", "NotArray", "OtherAgent", "Odd"}));
  std::string raw;
  events.Get("Stop", &raw);
  EXPECT_EQ(raw, R"([{"matcher":"x","hooks":[{"command":"user"}]}])");
  events.Get("NotArray", &raw);
  EXPECT_EQ(raw, R"({"hooks": [{"command": "q quillmark-hook-claude"}]})") << "left alone";
  events.Get("Odd", &raw);
  // Nothing is removed from Odd, but its list is still written back, which compacts it; NotArray
  // above is skipped before that step and keeps its blanks.
  EXPECT_EQ(raw,
            R"(["text",12,{"hooks":"nope"},{"nohooks":[]},{"hooks":[{"command":7},"s",null]}])");
}

TEST(HookEntries, WhatCountsAsManaged) {
  struct Case {
    std::string hook;
    bool managed;
  } cases[] = {
      {R"({"command":"q quillmark-hook-claude"})", true},
      {R"({"command":"my-script --also quillmark-hook-claude-ish"})", true},  // plain substring
      {R"({"Command":"q quillmark-hook-claude"})", true},  // names match any case
      {R"({"command":"q QUILLMARK-HOOK-CLAUDE"})", false},
      {R"({"command":"q quillmark-hook-codex"})", false},
      {R"({"command":["quillmark-hook-claude"]})", false},
      {R"({"command":null,"args":"quillmark-hook-claude"})", false},
      {R"("quillmark-hook-claude")", false},
      {R"(["quillmark-hook-claude"])", false},
  };
  // Each entry holds just the one hook, so stripping drops it exactly when the hook is managed.
  // The three functions must agree, or an install could refresh a hook that an uninstall leaves
  // behind.
  for (const auto& c : cases) {
    const std::string entry = R"({"hooks":[)" + c.hook + "]}";
    EXPECT_EQ(EntryHasManagedHook(entry, kMarker), c.managed) << c.hook;
    StrippedEntry s = StripManagedHooks(entry, kMarker);
    EXPECT_EQ(s.keep, !c.managed) << c.hook;
    if (!c.managed) {
      EXPECT_EQ(s.entry, entry) << c.hook;
    }
    EXPECT_EQ(SyncEntryCommand(entry, kMarker, kCommand).found, c.managed) << c.hook;
  }
  // Entries of other shapes are never managed, changed or dropped.
  for (std::string entry :
       {R"("quillmark-hook-claude")", R"({"hooks":{"command":"quillmark-hook-claude"}})",
        R"({"hook":[{"command":"quillmark-hook-claude"}]})", "[]", "null"}) {
    // Three of these contain the marker text, but not in the command of an object inside a hooks
    // array, which is the one place that counts.
    EXPECT_FALSE(EntryHasManagedHook(entry, kMarker)) << entry;
    SyncedEntry synced = SyncEntryCommand(entry, kMarker, kCommand);
    EXPECT_FALSE(synced.found || synced.changed) << entry;
    EXPECT_EQ(synced.entry, entry);
    EXPECT_TRUE(StripManagedHooks(entry, kMarker).keep) << entry;
  }
  // An empty marker must not claim the user's hooks.
  EXPECT_FALSE(EntryHasManagedHook(R"({"hooks":[{"command":"user"},{}]})", ""));
}

TEST(HookEntries, HasManagedHook) {
  OrderedObject events = Decode(
      R"({"Stop":{"hooks":[{"command":"quillmark-hook-claude"}]},"Notification":[{"hooks":[{"command":"quillmark-hook-claude"}]}],)"
      R"("SessionStart":[{"hooks":[{"command":"user"}]}]})");
  // Stop has the marker inside an object instead of an array and is passed over without an error;
  // SessionStart is the user's, and Missing has no value.
  EXPECT_FALSE(HasManagedHook(events, {"Stop", "SessionStart", "Missing"}, kMarker));
  EXPECT_TRUE(HasManagedHook(events, {"Stop", "Notification"}, kMarker));
  EXPECT_FALSE(HasManagedHook(events, {"Notification"}, "quillmark-hook-codex"));
}

TEST(HookEntries, RefusalDecidesAboutNonArrayEvents) {
  OrderedObject events = Decode(R"({"SessionStart":"x","Stop":[]})");
  // A refusal that lets the event pass: it is skipped, the others are installed.
  std::vector<std::string> refused;
  auto skip = [&](std::string_view event, const Error& e) -> Status {
    refused.push_back(std::string(event) + ": " + e.message());
    return Ok();
  };
  // SessionStart comes first and is refused; because skip returns success, the loop goes on to
  // Stop.
  ASSERT_TRUE(InstallManagedHooks(events, kEvents, kMarker, kCommand, skip));
  EXPECT_EQ(refused, (std::vector<std::string>{"SessionStart: 期望数组,实际是字符串"}));
  std::string raw;
  events.Get("SessionStart", &raw);
  EXPECT_EQ(raw, R"("x")");
  EXPECT_TRUE(HasManagedHook(events, {"Stop"}, kMarker));
}

// Round trips through real files: everything of the user's survives byte for byte
// once re-formatted, and writing again changes nothing.
TEST(HookEntriesFile, InstallThenUninstallRestoresTheDocument) {
  // Holds what a parse into plain numbers and maps would lose: an integer of 30 digits, 1.50,
  // -0.0, 1E+2, two members named dup, and escapes in several forms.
  const std::string original = R"({
  "model": "opus",
  "big": 123456789012345678901234567890,
  "ratio": 1.50,
  "exp": 1e3,
  "dup": 1,
  "text": "a && b \u00e9 \"q\" \\ <x> \ud83d\ude00 \/",
  "dup": [2, -0.0, 1E+2],
  "hooks": {
    "PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo a && echo b", "timeout": 1.50}]}],
    "Stop": [{"hooks": [{"type": "command", "command": "notify-send done", "timeout": 12345678901234567890}]}]
  },
  "tail": {}
})";
  // The first round starts from the text as typed, the second from the form the writer produces;
  // both must end in expected, since writing formats the whole document.
  for (bool pre_formatted : {false, true}) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    const std::string expected = IndentJSON(original);
    WriteAll(path, pre_formatted ? expected : original);

    ASSERT_TRUE(InstallFile(path));
    const std::string installed = ReadAll(path);
    for (std::string_view kept :
         {"123456789012345678901234567890", "1.50", "1e3", "-0.0", "1E+2", "12345678901234567890",
          R"(\ud83d\ude00 \/)", R"(a \u0026\u0026 b)", R"("dup": 1,)",
          R"(\"q\" \\ \u003cx\u003e)"}) {
      EXPECT_NE(installed.find(kept), std::string::npos) << kept << "\n" << installed;
    }
    auto doc = DecodeOrderedObject(installed);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Keys(), (std::vector<std::string>{"model", "big", "ratio", "exp", "dup", "text",
                                                     "dup", "hooks", "tail"}));
    auto events = ChildObject(*doc, "hooks");
    // SessionStart is first in kEvents but new to this document, so it lands behind the events
    // already there.
    EXPECT_EQ(events->Keys(), (std::vector<std::string>{"PreToolUse", "Stop", "SessionStart"}));
    std::string stop;
    events->Get("Stop", &stop);
    // The user's entry stays in front with its timeout of 20 digits; ours is added behind it.
    EXPECT_EQ(
        CompactJSON(stop),
        R"([{"hooks":[{"type":"command","command":"notify-send done","timeout":12345678901234567890}]},)" +
            Managed() + "]");

    ASSERT_TRUE(InstallFile(path));
    EXPECT_EQ(ReadAll(path), installed) << "a second install changes nothing";

    ASSERT_TRUE(UninstallFile(path));
    EXPECT_EQ(ReadAll(path), expected);
  }
}

TEST(HookEntriesFile, UninstallRemovesHooksItAdded) {
  TempDir dir;
  const std::string path = dir / "settings.json";
  // Already in the writer's format and without hooks, so the last check can compare bytes: once
  // SessionStart and Stop are gone, the empty hooks object is deleted as well.
  const std::string original = "{\n  \"a\": 1.50\n}";
  WriteAll(path, original);
  ASSERT_TRUE(InstallFile(path));
  EXPECT_EQ(ReadAll(path + ".quillmark.bak"), original);
  // The marker is the same and the path is not, so the hook is found and rewritten instead of
  // doubled.
  ASSERT_TRUE(InstallFile(path, R"("/moved/q" quillmark-hook-claude)"));
  const std::string moved = ReadAll(path);
  EXPECT_NE(moved.find(R"(\"/moved/q\" quillmark-hook-claude)"), std::string::npos);
  EXPECT_EQ(moved.find("/opt/q"), std::string::npos);
  ASSERT_TRUE(UninstallFile(path));
  EXPECT_EQ(ReadAll(path), original);
}

// Hostile shapes: each install is refused with its exact text and the file keeps its bytes.
TEST(HookEntriesFile, RefusalsLeaveTheFileAlone) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {R"({"hooks": {"Stop": {"hooks": []}}})", "hooks.Stop 期望数组,实际是对象" + kRefusalTail},
      {R"({"hooks": {"Stop": "quillmark-hook-claude"}})",
       "hooks.Stop 期望数组,实际是字符串" + kRefusalTail},
      {R"({"hooks": {"SessionStart": 5, "Stop": []}})",
       "hooks.SessionStart 期望数组,实际是数字" + kRefusalTail},
      {R"({"hooks": {"SessionStart": [], "Stop": true}})",
       "hooks.Stop 期望数组,实际是布尔值" + kRefusalTail},
      {R"({"hooks": []})", "期望 JSON 对象,实际读到 ["},
      {R"({"hooks": "x"})", "期望 JSON 对象,实际读到 x"},
      {R"({"hooks": 1e3})", "期望 JSON 对象,实际读到 1e3"},
      {R"([{"hooks": {}}])", "期望 JSON 对象,实际读到 ["},
      {R"({"hooks": {}} {})", "JSON 对象之后存在多余内容"},
      {R"({"hooks": {"Stop": [1,]}})", ""},
      {"{\"hooks\": {\"Stop\": [\"\x01\"]}}", ""},
  };
  // In the case with an empty SessionStart and a Stop of true, the first event has already been
  // changed in memory when the second is refused; the file must not show it.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    WriteAll(path, c.text);
    auto st = InstallFile(path);
    ASSERT_FALSE(st) << c.text;
    // An empty error means that the install must fail but its wording is not compared.
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error) << c.text;
    }
    EXPECT_EQ(ReadAll(path), c.text);
    EXPECT_FALSE(std::filesystem::exists(path + ".quillmark.bak")) << c.text;
  }
}

TEST(HookEntries, PathsAndCommandLines) {
  EXPECT_EQ(ResolveBinaryPath("  C:\\Program Files\\Q\\q.exe \n"), "C:/Program Files/Q/q.exe");
  EXPECT_EQ(ResolveBinaryPath("/opt/q/quillmark"), "/opt/q/quillmark");
  const std::string self = ResolveBinaryPath(" ");
#ifdef _WIN32
  EXPECT_EQ(self.find('\\'), std::string::npos) << self;
  EXPECT_TRUE(self.ends_with("/agents_tests.exe")) << self;
#else
  EXPECT_TRUE(self.starts_with("/")) << self;
  EXPECT_TRUE(self.ends_with("/agents_tests")) << self;
#endif

  struct Case {
    std::string path, quoted;
  } quotes[] = {
      {"/opt/q/quillmark", R"("/opt/q/quillmark")"},
      {R"(/a "b"/q)", R"("/a \"b\"/q")"},
      {R"(/a\b/$HOME/`id`/q)", R"("/a\\b/\$HOME/\`id\`/q")"},
      {"/it's/&;|/q", R"("/it's/&;|/q")"},
  };
  for (const auto& c : quotes) EXPECT_EQ(QuotePathForShell(c.path), c.quoted) << c.path;

  EXPECT_EQ(PosixHookCommand("/opt/my q/quillmark", "quillmark-hook-claude"),
            R"("/opt/my q/quillmark" quillmark-hook-claude)");
  EXPECT_EQ(
      PowerShellHookCommand("C:/Apps/Q/q.exe", "quillmark-hook-codex"),
      R"(powershell.exe -NoProfile -NonInteractive -Command "& 'C:/Apps/Q/q.exe' quillmark-hook-codex")");
  EXPECT_EQ(
      PowerShellHookCommand(R"(C:\O'Brien\q.exe)", "quillmark-hook-grok"),
      R"(powershell.exe -NoProfile -NonInteractive -Command "& 'C:/O''Brien/q.exe' quillmark-hook-grok")");
#ifndef _WIN32
  EXPECT_EQ(HookCommandLine("/opt/q/quillmark", "quillmark-hook-droid"),
            R"("/opt/q/quillmark" quillmark-hook-droid)");
#endif
}

}  // namespace
}  // namespace quillmark
