/*
 * Checks the transcript reader on hand-made Codex, Claude Code and Droid records. Small builders
 * turn texts into JSON lines, Join makes a file of them, and RecoverAllWays reads it with the
 * forward rule, the backward scan and, where the limits allow, the public function, which must
 * agree. Under the rule being tested, a visible prompt replaces the one before it and clears the
 * reply and outcome that followed, a visible reply replaces the last one, and a skipped record
 * changes nothing. Further tests move the byte and line limits across record edges and compare
 * both scans on random files.
 */
#include "capture/transcript.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_env.h"

namespace quillmark::capture {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// VisibleTurn. Inside the unnamed namespace below it would not be found, and a failed comparison
// would print raw bytes.
void PrintTo(const VisibleTurn& t, std::ostream* os) {
  *os << "{user: \"" << t.user_text << "\", final: \"" << t.final_text << "\", ended: " << t.ended
      << ", failure: \"" << t.failure << "\"}";
}
// VisibleTurn as the template argument makes lookup search this namespace for Result as well.
// Errors print their message, so two scans that fail in different ways can be told apart.
void PrintTo(const Result<VisibleTurn>& r, std::ostream* os) {
  if (r) {
    PrintTo(*r, os);
  } else {
    *os << "error: " << r.error().message();
  }
}

namespace {

using nlohmann::json;
using testing::TempDir;
using testing::WriteAll;

// Codex rollout records.
std::string CodexMessage(const std::string& role, const json& content) {
  // content is taken as JSON and not as text, so a case can also pass blocks of mixed types, or a
  // plain string, which the reader must skip for Codex.
  return json{{"timestamp", "2026-01-02T10:00:01.000Z"},
              {"type", "response_item"},
              {"payload", {{"type", "message"}, {"role", role}, {"content", content}}}}
      .dump();
}
// The block type goes with the role: input_text for the user, output_text for the assistant. The
// "blocks joined" case puts an input_text block into a reply and expects its text to be left out.
std::string CodexUser(const std::string& text) {
  return CodexMessage("user", json::array({{{"type", "input_text"}, {"text", text}}}));
}
std::string CodexAssistant(const std::string& text) {
  return CodexMessage("assistant", json::array({{{"type", "output_text"}, {"text", text}}}));
}
const std::string kCodexMeta =
    R"({"timestamp":"2026-01-02T10:00:00.000Z","type":"session_meta","payload":{"id":"019a","cwd":"/home/u/proj","originator":"codex_cli_rs","cli_version":"0.177.0"}})";
// This event repeats a prompt in another form. Its text differs from that of the response_item
// beside it, so a reader that took it would return "event copy" and fail the case.
const std::string kCodexEventUser =
    R"({"timestamp":"2026-01-02T10:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"event copy","kind":"plain"}})";
const std::string kCodexEventAgent =
    R"({"timestamp":"2026-01-02T10:00:02.000Z","type":"event_msg","payload":{"type":"agent_message","message":"event reply"}})";
const std::string kCodexReasoning =
    R"({"timestamp":"2026-01-02T10:00:02.000Z","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"thinking"}],"content":null,"encrypted_content":"gAAA"}})";
const std::string kCodexCall =
    R"({"timestamp":"2026-01-02T10:00:02.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"ls\"]}","call_id":"call_1"}})";
const std::string kCodexCallOutput =
    R"({"timestamp":"2026-01-02T10:00:03.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":"{\"output\":\"a\\nb\",\"metadata\":{\"exit_code\":0}}"}})";
// How Codex 0.177 ends a turn: the model's refusal (its body as the text), a server error,
// and a good turn.
const std::string kCodexRefused =
    R"({"timestamp":"2026-01-02T10:00:05.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","last_agent_message":null,"error":{"message":"{\"error\":{\"message\":\"The model refused.\",\"type\":\"invalid_request_error\",\"param\":null,\"code\":null}}","codex_error_info":"other"},"duration_ms":62}})";
// error is an object here and null in kCodexDone, which is what separates a failed turn from a
// good one. The random test mixes these records in, and because VisibleTurn compares all its
// members, both scans have to agree on ended and failure too.
const std::string kCodexServerError =
    R"({"timestamp":"2026-01-02T10:00:05.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","last_agent_message":null,"error":{"message":"We’re currently experiencing high demand.","codex_error_info":"internal_server_error"}}})";
const std::string kCodexDone =
    R"({"timestamp":"2026-01-02T10:00:05.000Z","type":"event_msg","payload":{"type":"task_complete","turn_id":"t1","last_agent_message":"fixed","error":null}})";
const std::string kCodexTokens =
    R"({"timestamp":"2026-01-02T10:00:04.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1200}}}})";

// Claude Code records.
json ClaudeBase(const std::string& type, const std::string& session) {
  json r = {{"parentUuid", nullptr}, {"isSidechain", false}, {"userType", "external"},
            {"cwd", "/home/u/proj"}, {"version", "2.1.3"},   {"gitBranch", "main"},
            {"type", type},          {"uuid", "u-" + type},  {"timestamp", "2026-01-02T10:00:00Z"}};
  // An empty session leaves the member out altogether. Such a record is used whatever session is
  // wanted, whereas one that names another session is skipped.
  if (!session.empty()) r["sessionId"] = session;
  return r;
}
// content may be a plain string or an array of blocks, and the reader accepts both shapes. Another
// type, as in ClaudeUser(42), makes it a record to skip.
std::string ClaudeUser(const json& content, const std::string& session = "s1") {
  json r = ClaudeBase("user", session);
  r["message"] = {{"role", "user"}, {"content", content}};
  return r.dump();
}
std::string ClaudeAssistant(const json& blocks, const std::string& session = "s1") {
  json r = ClaudeBase("assistant", session);
  r["message"] = {{"id", "msg_1"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude-opus"},
                  {"content", blocks},
                  {"stop_reason", nullptr},
                  {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
  r["requestId"] = "req_1";
  return r.dump();
}
std::string ClaudeText(const std::string& text, const std::string& session = "s1") {
  return ClaudeAssistant(json::array({{{"type", "text"}, {"text", text}}}), session);
}
// Sets one member of a finished line, replacing it if it is there. json keeps members sorted by
// the bytes of their names, so a new one lands by its name and not at the end. This matters when
// two names fold to the same one, because the last of them wins.
std::string ClaudeWith(std::string line, const std::string& member, const json& value) {
  json r = json::parse(line);
  r[member] = value;
  return r.dump();
}
// Needed when the new name sorts before the one it folds to. "ISSIDECHAIN" comes before
// "isSidechain", whose false would win as the later duplicate; with that member erased, true is
// the only value left. The name starting with U+017F needs no such step: its first byte sorts
// after ASCII, so it follows "sessionId" and wins by itself.
std::string ClaudeWithout(std::string line, const std::string& member) {
  json r = json::parse(line);
  r.erase(member);
  return r.dump();
}
// An assistant record without a text block: it must leave the reply before it standing.
const std::string kClaudeToolUse = ClaudeAssistant(json::array(
    {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}));
// Tool output is stored under the user role, so a reader going by record type alone would take it
// for a prompt and clear the reply.
const std::string kClaudeToolResult = ClaudeWith(
    ClaudeUser(
        json::array({{{"tool_use_id", "toolu_1"}, {"type", "tool_result"}, {"content", "a\nb"}}})),
    "toolUseResult", {{"stdout", "a\nb"}, {"stderr", ""}});
const std::string kClaudeSummary = R"({"type":"summary","summary":"Fix the bug","leafUuid":"a1"})";
const std::string kClaudeSnapshot =
    R"({"type":"file-history-snapshot","messageId":"m1","snapshot":{"messageId":"m1","trackedFileBackups":{}},"isSnapshotUpdate":false})";

// sep follows the last line too, so the result ends in a line ending. A case that needs an
// unfinished last line appends it after the call.
std::string Join(const std::vector<std::string>& lines, const std::string& sep = "\n") {
  std::string out;
  for (const auto& l : lines) out += l + sep;
  return out;
}

// Checks the rule both ways (and with tiny windows) and returns the agreed result.
Result<VisibleTurn> RecoverAllWays(const std::string& agent, const std::string& path,
                                   const std::string& session,
                                   const internal::TailLimits& limits = {}) {
  // Results are compared whole, so when one scan fails the other must fail with an equal error.
  // The checks are EXPECT because ASSERT does a plain return and would not compile in a function
  // that returns a value.
  auto forward = internal::RecoverForward(agent, path, session, limits);
  auto backward = internal::RecoverBackward(agent, path, session, limits);
  EXPECT_EQ(forward, backward) << path;
  if (testing::ReadAll(path).size() < (1 << 20)) {  // a read per few bytes: small files only
    internal::TailLimits tiny = limits;
    // Doubling from 1 up to 7 gives windows so small that their edges fall inside lines, escapes
    // and multi-byte characters. This tests how text is carried from one read to the next. tail
    // and max_line stay as given, since window sizes may change the number of reads but not the
    // result.
    tiny.first_window = 1;
    tiny.max_window = 7;
    EXPECT_EQ(forward, internal::RecoverBackward(agent, path, session, tiny)) << path;
  }
  // The public function takes no limits, so it can be compared only when the two that shape the
  // answer are at their defaults. The file's own folder is passed to satisfy the path check.
  if (limits.tail == internal::TailLimits{}.tail &&
      limits.max_line == internal::TailLimits{}.max_line) {
    EXPECT_EQ(forward, RecoverVisibleTurn(agent, path, session, {platform::DirName(path)})) << path;
  }
  return forward;
}

// Records as Droid 0.225 writes them, with its long context texts shortened.
const std::string kDroidStart =
    R"({"type":"session_start","id":"3df0f20e","title":"Say hello","owner":"unknown","version":2,"cwd":"/w/p"})";
// Hook records have the user role too, but no content and a visibility of user_only. They must
// neither become the prompt nor clear the reply, as the Stop hook after "Hello." shows.
const std::string kDroidHook =
    R"({"type":"message","id":"d6b5","timestamp":"2026-12-16T04:15:50.479Z","message":{"role":"user","content":[],"visibility":"user_only","hookEventName":"SessionStart","hookStatus":"completed","hookResults":[{"exitCode":0,"stdout":"","stderr":""}]}})";
// Role and text block are those of a prompt; visibility llm_only marks it as text the user did not
// write. One case puts it after the prompt and still expects "Say hello".
const std::string kDroidContext =
    R"({"type":"message","id":"context-a9e3","timestamp":"2026-12-16T04:15:50.885Z","message":{"role":"user","content":[{"type":"text","text":"<system-reminder>\nDeferred tools:\nWebSearch\n</system-reminder>"}],"visibility":"llm_only"}})";
// json(text).dump() returns the text already quoted and escaped, so the raw pieces around it have
// no quotes of their own. The record has no visibility member, which leaves it a visible prompt.
std::string DroidUser(const std::string& text) {
  return R"({"type":"message","id":"a9e3","parentId":"context-a9e3","timestamp":"2026-12-16T04:15:50.892Z","message":{"role":"user","content":[{"type":"text","text":)" +
         json(text).dump() + R"(}],"interactionMode":"auto"}})";
}
std::string DroidReply(const std::string& text) {
  return R"({"type":"message","id":"02c2","parentId":"a9e3","timestamp":"2026-12-16T04:15:51.149Z","message":{"role":"assistant","content":[{"type":"text","text":)" +
         json(text).dump() + R"(}],"openaiMessageId":"chatcmpl_1","modelId":"custom:Standin-0"}})";
}
const std::string kDroidStopHook =
    R"({"type":"message","id":"d4ae","parentId":"02c2","timestamp":"2026-12-16T04:15:51.190Z","message":{"role":"user","content":[],"visibility":"user_only","hookEventName":"Stop","hookStatus":"completed"}})";
// The reason "completed" sets ended and leaves failure empty, while the reason in kDroidRejected
// comes back as failure.
const std::string kDroidOutcome =
    R"({"type":"agent_turn_outcome","turnId":"a9e3","reason":"completed","resultKind":"text"})";
// A refused model request: Droid notes the error for the user only, runs its Stop hook,
// then writes the outcome.
const std::string kDroidErrorNote =
    R"({"type":"message","id":"9875","parentId":"a9e3","timestamp":"2026-12-16T04:15:51.258Z","message":{"role":"user","content":[{"type":"text","text":"BYOK Error: 400 The model refused."}],"visibility":"user_only"}})";
const std::string kDroidRejected =
    R"({"type":"agent_turn_outcome","turnId":"a9e3","reason":"model_request_rejected","resultKind":"text"})";

// One transcript and the turn expected from it. Members are filled in order, so a case that sets
// ended has to write out session first, even where it is just the default "s1".
struct OrderCase {
  const char* name;
  std::string agent;
  std::string content;
  std::string user, final_text;
  std::string session = "s1";
  bool ended = false;
  std::string failure;
};

// In the first case "first" becomes the prompt and "reply" its reply; then "second" replaces the
// prompt and clears the reply, which gives "second" and "". In the blank prompt case " \n " trims
// to nothing and is skipped, so it does not clear "a", and the "\t" reply does not overwrite it
// either.
TEST(RecoverVisibleTurn, TrickyOrders) {
  const OrderCase cases[] = {
      // Codex.
      {"codex user assistant user", "codex",
       Join({kCodexMeta, CodexUser("first"), CodexAssistant("reply"), CodexUser("second")}),
       "second", ""},
      {"codex turn among other records", "codex",
       Join({kCodexMeta, CodexUser("fix it"), kCodexEventUser, kCodexReasoning, kCodexCall,
             kCodexCallOutput, CodexAssistant("  fixed  "), kCodexEventAgent, kCodexTokens}),
       "fix it", "fixed"},
      {"codex last reply wins", "codex",
       Join({CodexUser("q"), CodexAssistant("one"), kCodexCall, CodexAssistant("two")}), "q",
       "two"},
      {"codex reply without a prompt", "codex", Join({kCodexMeta, CodexAssistant("alone")}), "",
       "alone"},
      {"codex empty", "codex", "", "", ""},
      {"codex blank prompt neither counts nor clears", "codex",
       Join({CodexUser("q"), CodexAssistant("a"), CodexUser(" \n "), CodexAssistant("\t")}), "q",
       "a"},
      {"codex blocks joined", "codex",
       Join({CodexMessage("user", json::array({{{"type", "input_text"}, {"text", " one "}},
                                               {{"type", "input_image"}, {"image_url", "data:"}},
                                               {{"type", "input_text"}, {"text", "  "}},
                                               {{"type", "input_text"}, {"text", "two"}}})),
             CodexMessage("assistant", json::array({{{"type", "output_text"}, {"text", "x"}},
                                                    {{"type", "input_text"}, {"text", "no"}},
                                                    {{"type", "output_text"}, {"text", "y"}}}))}),
       "one\n\ntwo", "x\n\ny"},
      {"codex developer and system roles are not the user", "codex",
       Join(
           {CodexUser("q"), CodexAssistant("a"),
            CodexMessage("developer", json::array({{{"type", "input_text"}, {"text", "rules"}}}))}),
       "q", "a"},
      {"codex wrong member type skips the record", "codex",
       Join(
           {CodexUser("q"), CodexAssistant("a"), CodexMessage("user", "plain string content"),
            R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":7}]}})"}),
       "q", "a"},
      {"codex member names in any case", "codex",
       Join(
           {R"({"TYPE":"response_item","Payload":{"Type":"message","ROLE":"user","content":[{"TYPE":"input_text","Text":"shout"}]}})",
            R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[]}})",
            R"({"type":"response_item","payload":{"type":"message","role":"assistant","\u0063ontent":[{"type":"output_text","text":"esc"}]}})"}),
       "shout", "esc"},
      {"codex duplicate members: the last wins", "codex",
       Join(
           {R"({"type":"event_msg","type":"response_item","payload":{"type":"message","role":"assistant","role":"user","content":[{"type":"input_text","text":"dup"}]}})"}),
       "dup", ""},
      {"codex broken lines are skipped", "codex",
       Join({CodexUser("q"), "not json", "{\"type\":", CodexAssistant("a"), "", "  ", "[]", "null",
             "\"s\"", CodexUser("cut mid-write").substr(0, 50)}),
       "q", "a"},
      {"codex last line without a line feed, CRLF endings", "codex",
       Join({CodexUser("q"), CodexAssistant("a")}, "\r\n") + CodexAssistant("b"), "q", "b"},
      {"codex text the strict parser refuses", "codex",
       Join(
           {"{\"type\":\"response_item\",\"payload\":{\"type\":\"message\",\"role\":\"user\","
            "\"content\":[{\"type\":\"input_text\",\"text\":\"bad \xFF byte\"}]}}",
            R"({"type":"response_item","n":123456789012345678901234567890,"m":-1e400,"payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"cut \ud83d emoji \ud83d\ude00"}]}})"}),
       "bad \uFFFD byte", "cut \uFFFD emoji \U0001F600"},
      {"codex deep nesting elsewhere in the record", "codex",
       Join(
           {CodexUser("q"),
            R"({"type":"response_item","x":)" + std::string(2000, '[') + std::string(2000, ']') +
                R"(,"payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"deep"}]}})"}),
       "q", "deep"},

      // Claude Code.
      {"claude prompt and reply", "claude",
       Join({kClaudeSnapshot, ClaudeUser("  fix the bug "), kClaudeToolUse, kClaudeToolResult,
             ClaudeText("Done."), kClaudeSummary}),
       "fix the bug", "Done."},
      {"claude user assistant user", "claude",
       Join({ClaudeUser("one"), ClaudeText("reply"), ClaudeUser("two")}), "two", ""},
      {"claude tool result neither counts nor clears", "claude",
       Join({ClaudeUser("q"), ClaudeText("partial"), kClaudeToolUse, kClaudeToolResult}), "q",
       "partial"},
      {"claude tool output marked by its source is not user input", "claude",
       Join({ClaudeUser("q"), ClaudeText("a"),
             ClaudeWith(ClaudeUser("skill text"), "sourceToolUseID", "toolu_1"),
             ClaudeWith(ClaudeUser("more"), "sourceToolAssistantUUID", "a-1")}),
       "q", "a"},
      {"claude sidechain and meta records are skipped", "claude",
       Join({ClaudeUser("q"), ClaudeText("a"),
             ClaudeWith(ClaudeUser("agent prompt"), "isSidechain", true),
             ClaudeWith(ClaudeText("agent reply"), "isSidechain", true),
             ClaudeWith(ClaudeUser("Caveat: local command"), "isMeta", true)}),
       "q", "a"},
      {"claude other sessions skipped, records without one used", "claude",
       Join({ClaudeUser("mine"), ClaudeUser("theirs", "s2"), ClaudeText("their reply", "s2"),
             ClaudeText("no session", "")}),
       "mine", "no session"},
      {"claude any session when none is wanted", "claude",
       Join({ClaudeUser("mine"), ClaudeUser("theirs", "s2"), ClaudeText("their reply", "s2")}),
       "theirs", "their reply", ""},
      {"claude blocks: text only, joined", "claude",
       Join({ClaudeUser(json::array({{{"type", "text"}, {"text", "look"}},
                                     {{"type", "image"}, {"source", {{"type", "base64"}}}},
                                     {{"type", "text"}, {"text", " here "}}})),
             ClaudeAssistant(
                 json::array({{{"type", "thinking"}, {"thinking", "hmm"}},
                              {{"type", "text"}, {"text", "A"}},
                              {{"type", "tool_use"}, {"id", "t"}, {"input", json::object()}},
                              {{"type", "text"}, {"text", "B"}}}))}),
       "look\n\nhere", "A\n\nB"},
      {"claude reply of thinking only leaves the last reply", "claude",
       Join({ClaudeUser("q"), ClaudeText("a"),
             ClaudeAssistant(json::array({{{"type", "thinking"}, {"thinking", "hmm"}}}))}),
       "q", "a"},
      {"claude wrong member types skip the record", "claude",
       Join({ClaudeUser("q"), ClaudeText("a"), ClaudeWith(ClaudeUser("x"), "isSidechain", "no"),
             ClaudeWith(ClaudeUser("y"), "sessionId", 5),
             ClaudeWith(ClaudeUser("z"), "message", "text"),
             ClaudeWith(ClaudeUser("w"), "message", nullptr),
             ClaudeAssistant(json::array({{{"type", "text"}, {"text", 5}}})),
             ClaudeUser(json::array({{{"type", "text"}, {"text", true}}})), ClaudeUser(42)}),
       "q", "a"},
      {"claude member names fold as in the agents' decoder", "claude",
       Join({ClaudeUser("q"), ClaudeText("a"),
             // U+0130 folds to "i" and U+017F to "s".
             ClaudeWith(ClaudeUser("meta"), "\u0130sMeta", true),
             ClaudeWith(ClaudeUser("other"), "\u017FessionID", "s2"),
             ClaudeWithout(ClaudeWith(ClaudeUser("x"), "ISSIDECHAIN", true), "isSidechain")}),
       "q", "a"},
      // Droid.
      {"droid turn among its hook and context records", "droid",
       Join({kDroidStart, kDroidHook, kDroidContext, DroidUser("Say hello"), DroidReply("Hello."),
             kDroidStopHook, kDroidOutcome}),
       "Say hello", "Hello.", "s1", true},
      {"droid refused request: the outcome's reason", "droid",
       Join({kDroidStart, kDroidHook, kDroidContext, DroidUser("Say hello"), kDroidErrorNote,
             kDroidStopHook, kDroidRejected}),
       "Say hello", "", "s1", true, "model_request_rejected"},
      {"droid outcome not written yet", "droid",
       Join({DroidUser("Say hello"), kDroidErrorNote, kDroidStopHook}), "Say hello", ""},
      {"droid last turn's outcome is not this one's", "droid",
       Join({DroidUser("one"), kDroidErrorNote, kDroidRejected, DroidUser("two"), DroidReply("2")}),
       "two", "2"},
      {"droid context after the prompt is not the prompt", "droid",
       Join({DroidUser("Say hello"), kDroidContext, DroidReply("Hello."), kDroidStopHook}),
       "Say hello", "Hello."},
      {"droid second turn, reply still coming", "droid",
       Join({DroidUser("one"), DroidReply("1"), kDroidOutcome, kDroidContext, DroidUser("two")}),
       "two", ""},
      {"claude role must match the record type", "claude",
       Join({ClaudeUser("q"), ClaudeText("a"), ClaudeWith(ClaudeUser("odd"), "type", "assistant")}),
       "q", "a"},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir / ("t" + std::to_string(n++) + ".jsonl");
    WriteAll(path, c.content);
    auto got = RecoverAllWays(c.agent, path, c.session);
    // got has to hold a turn before it is dereferenced below. ASSERT ends the test, so the cases
    // after a failing one do not run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->user_text, c.user) << c.name;
    EXPECT_EQ(got->final_text, c.final_text) << c.name;
    // Cases that leave ended out expect false. This is how the Droid case with prompts "one" and
    // "two" checks that the first turn's rejection does not stick to the second.
    EXPECT_EQ(got->ended, c.ended) << c.name;
    EXPECT_EQ(got->failure, c.failure) << c.name;
  }
}

TEST(RecoverVisibleTurn, ChecksThePath) {
  TempDir dir;
  WriteAll(dir / "upper.JSONL", CodexUser("q") + "\n");
  WriteAll(dir / "plain.json", CodexUser("q") + "\n");
  // The spaces and the line feed around the path have to be trimmed before the check, since a path
  // that starts with a space is not absolute.
  auto ok = RecoverVisibleTurn("codex", "  " + (dir / "upper.JSONL") + "\n", "", {dir.path()});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->user_text, "q");

  // The elements are all std::string because a braced list in a range-for must have one type. The
  // test writes only plain.json of these, yet the others get the same message and not a system
  // error, so the name is checked before the file is opened. In "/a.jsonl/b" the ending belongs to
  // a folder and does not count.
  for (std::string bad :
       {std::string(""), std::string("   "), std::string("rel/x.jsonl"), dir / "plain.json",
        dir / "x.jsonl/", dir / "x.jsonl.bak", dir / "nodot", std::string("/a.jsonl/b")}) {
    auto r = RecoverVisibleTurn("codex", bad, "", {dir.path()});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid transcript path") << bad;
  }
}

// Limits scaled down, so every edge of the window and line limits is cheap to build.
TEST(RecoverVisibleTurn, WindowAndLineLimits) {
  // The 100 extra characters make u2 longer than u1 and a1, so a max_line can be chosen that lets
  // the early records through and stops the late prompt.
  const std::string late = "late" + std::string(100, '!');
  const std::string u1 = CodexUser("early"), a1 = CodexAssistant("early reply");
  const std::string u2 = CodexUser(late), a2 = CodexAssistant("late reply");
  const std::string tail2 = u2 + "\n" + a2 + "\n";
  // The overlong cases rest on this order of sizes. If an edit to the texts changed it, max_line
  // would skip other lines than the case names say.
  ASSERT_GT(u2.size(), std::max(u1.size(), a1.size()));
  ASSERT_GT(a2.size(), u1.size());
  // The window starts at content.size() - tail; unless it covers the whole file, everything
  // through its first line feed is dropped. With tail2.size() it starts on the first byte of u2,
  // and u2 is lost because nothing in the window shows that a line begins there. One byte more
  // takes in the line feed before it, only that is dropped, and u2 counts. With u2.size() + 1 the
  // only line feed is the last byte: nothing remains, which is an empty turn and no error.
  struct Case {
    const char* name;
    std::string content;
    uint64_t tail;
    // Counted without the line feed. A limit of u2.size() still reads the late prompt, which
    // clears "early reply"; the larger of u1 and a1 skips it, and the early turn stays.
    size_t max_line;
    std::string user, final_text, error;
  } cases[] = {
      {"window starts inside the last prompt: its line is dropped", u1 + "\n" + tail2,
       tail2.size() - 1, 1 << 20, "", "late reply", ""},
      {"window starts exactly at a line: that line is still dropped", u1 + "\n" + tail2,
       tail2.size(), 1 << 20, "", "late reply", ""},
      {"window starts at the line feed before it", u1 + "\n" + tail2, tail2.size() + 1, 1 << 20,
       late, "late reply", ""},
      {"whole file fits", u1 + "\n" + a1 + "\n" + tail2, 1 << 20, 1 << 20, late, "late reply", ""},
      {"no line feed in the window", u1 + "\n" + u2, u2.size(), 1 << 20, "", "",
       "transcript tail contains no complete record"},
      {"no line feed at all but the file fits", u2, u2.size(), 1 << 20, late, "", ""},
      {"only line feed is the last byte", u1 + "\n" + u2 + "\n", u2.size() + 1, 1 << 20, "", "",
       ""},
      {"overlong prompt line is skipped", u1 + "\n" + a1 + "\n" + u2 + "\n", 1 << 20,
       std::max(u1.size(), a1.size()), "early", "early reply", ""},
      {"a line of exactly the limit counts", u1 + "\n" + a1 + "\n" + u2 + "\n", 1 << 20, u2.size(),
       late, "", ""},
      {"overlong reply is skipped", u1 + "\n" + a2 + "\n", 1 << 20, u1.size(), "early", "", ""},
  };
  TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir / ("w" + std::to_string(n++) + ".jsonl");
    WriteAll(path, c.content);
    // The window sizes keep their defaults, and RecoverAllWays repeats the scan with its tiny
    // ones. Since tail is not the default in these cases, the public function is left out.
    internal::TailLimits limits{.tail = c.tail, .max_line = c.max_line};
    auto got = RecoverAllWays("codex", path, "", limits);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      // got holds an error here, so the checks below would dereference a turn that does not exist.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->user_text, c.user) << c.name;
    EXPECT_EQ(got->final_text, c.final_text) << c.name;
  }
}

// The real limits: a 20 MiB transcript read from 16 MiB before its end, and 4 MiB lines.
TEST(RecoverVisibleTurn, RealSizedTranscripts) {
  constexpr size_t kMiB = 1 << 20;
  TempDir dir;
  // The result is exactly bytes long, and bytes must be at least 1. The loop stops while there is
  // still room for the last line feed: for 400 bytes and a rec of 150 it adds two, then come 400 -
  // 300 - 1 = 99 spaces and the line feed.
  auto filler = [](size_t bytes) {  // records that say nothing, bytes long with line feeds
    std::string out;
    const std::string rec = kCodexTokens + "\n";
    while (out.size() + rec.size() < bytes) out += rec;
    out.append(bytes - out.size() - 1, ' ');  // a blank line of spaces pads it out
    out += '\n';
    return out;
  };

  {  // The prompt at the start lies before the window; the prompt cut by it is dropped.
    std::string head = CodexUser("before the window") + "\n" + filler(4 * kMiB - 200);
    std::string cut = CodexUser("cut by the window") + "\n";
    std::string reply = CodexAssistant("reply") + "\n";
    // body is 16 MiB less half of cut, so the window reaches back over the second half of cut. If
    // cut had 160 bytes, the window would start 80 bytes into it.
    std::string body = reply + filler(16 * kMiB - cut.size() / 2 - reply.size());
    std::string content = head + cut + body;
    // Make the window start inside the cut line.
    size_t start = content.size() - 16 * kMiB;
    ASSERT_GT(start, head.size());
    ASSERT_LT(start, head.size() + cut.size() - 1);
    std::string path = dir / "big.jsonl";
    WriteAll(path, content);
    auto got = RecoverAllWays("codex", path, "");
    ASSERT_TRUE(got) << got.error().message();
    // No prompt turns up, so the backward scan has to go through the whole window. The reply is
    // still returned, because its line is complete.
    EXPECT_EQ(*got, (VisibleTurn{"", "reply"}));
  }
  {  // A window without a line feed.
    // The last 16 MiB are all 'x', so the read must fail although the file begins with a complete
    // record.
    std::string content = CodexUser("q") + "\n" + std::string(17 * kMiB, 'x');
    std::string path = dir / "oneline.jsonl";
    WriteAll(path, content);
    auto got = RecoverVisibleTurn("codex", path, "", {dir.path()});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "transcript tail contains no complete record");
  }
  {  // Lines over 4 MiB are skipped, a line of exactly 4 MiB is read.
    auto padded_user = [](const std::string& text, size_t size) {
      std::string line = ClaudeUser(text);
      // Inserted right after the opening brace, the member adds 9 bytes besides its value: 7 for
      // "pad":" and 2 for the closing quote and comma. A line of 300 bytes thus gets size - 309
      // letters. size must be at least the line's length plus 9, or the unsigned subtraction
      // wraps.
      line.insert(1, "\"pad\":\"" + std::string(size - line.size() - 9, 'p') + "\",");
      EXPECT_EQ(line.size(), size);
      return line;
    };
    // Join adds the line feed on top of the 4 MiB, so the limit applies to the line without it.
    // "exactly four" replaces "small", "a1" answers it, and the last prompt, one byte too long, is
    // skipped and so does not clear "a1".
    std::string content = Join({ClaudeUser("small"), padded_user("exactly four", 4 * kMiB),
                                ClaudeText("a1"), padded_user("too long", 4 * kMiB + 1)});
    std::string path = dir / "long.jsonl";
    WriteAll(path, content);
    auto got = RecoverAllWays("claude", path, "s1");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (VisibleTurn{"exactly four", "a1"}));
  }
}

// Random transcripts and random limits: the backward scan always agrees with the plain rule.
TEST(RecoverVisibleTurn, BackwardScanAgreesWithThePlainRule) {
  // Two different prompts and replies make a mix-up visible in the texts. The blank, broken and
  // non-message lines between them must change nothing in either scan.
  const std::vector<std::string> codex_lines = {CodexUser("u1"),
                                                CodexUser("u2"),
                                                CodexAssistant("a1"),
                                                CodexAssistant("a2"),
                                                CodexUser(" "),
                                                CodexAssistant(""),
                                                kCodexMeta,
                                                kCodexCall,
                                                kCodexReasoning,
                                                "",
                                                "garbage",
                                                CodexUser("a long prompt " + std::string(300, 'x')),
                                                kCodexRefused,
                                                kCodexServerError,
                                                kCodexDone,
                                                "\r"};
  // Records of s1, of s2 and without a session are all here, so the session picked below changes
  // which lines count.
  const std::vector<std::string> claude_lines = {
      ClaudeUser("u1"),
      ClaudeUser("u2", "s2"),
      ClaudeUser("u3", ""),
      ClaudeText("a1"),
      ClaudeText("a2", "s2"),
      kClaudeToolUse,
      kClaudeToolResult,
      kClaudeSummary,
      ClaudeWith(ClaudeUser("side"), "isSidechain", true),
      ClaudeText(" "),
      "",
      "{",
      ClaudeText("a long reply " + std::string(300, 'y'))};
  // The seed is fixed and the standard defines the generator's output, so a failing iteration
  // comes back on the next run. Plain % keeps it so, while the standard distributions may differ
  // between libraries.
  std::mt19937 rng(20260102);
  TempDir dir;
  for (int iter = 0; iter < 600; ++iter) {
    const std::string path = dir / ("r" + std::to_string(iter) + ".jsonl");  // truncating waits
    const bool codex = iter % 2 == 0;
    const auto& vocab = codex ? codex_lines : claude_lines;
    std::string content;
    const int lines = static_cast<int>(rng() % 12);
    for (int i = 0; i < lines; ++i) content += vocab[rng() % vocab.size()] + "\n";
    // Without its line feed the last line still counts if it is a complete record, so both scans
    // must take the end of the file as the end of a line.
    if (rng() % 3 == 0 && !content.empty()) content.pop_back();  // no final line feed
    WriteAll(path, content);
    internal::TailLimits limits;
    // From 1 byte to 20 more than the file has, so some windows cut into it and others hold all of
    // it. The + 20 also keeps the divisor above zero for an empty file.
    limits.tail = 1 + rng() % (content.size() + 20);
    // Up to 400 bytes, so that the limit falls on either side of the record lengths, the ones with
    // 300 letters of padding included.
    limits.max_line = 1 + rng() % 400;
    limits.first_window = 1 + rng() % 64;
    // Built on first_window so that it is never the smaller of the two.
    limits.max_window = limits.first_window + rng() % 256;
    const std::string session = rng() % 2 ? "s1" : "";
    auto forward = internal::RecoverForward(codex ? "codex" : "claude", path, session, limits);
    auto backward = internal::RecoverBackward(codex ? "codex" : "claude", path, session, limits);
    // An error counts as a result as well: when the window has no line feed, both scans must
    // report it. The iteration and content are printed because the file goes with the temporary
    // folder.
    ASSERT_EQ(forward, backward) << "iteration " << iter << "\n" << content;
  }
}

}  // namespace
}  // namespace quillmark::capture
