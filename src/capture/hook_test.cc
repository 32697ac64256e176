/*
 * Exercises the hook decoder and the helpers beside it through their public functions. Decoding is
 * checked with tables of payload and expected result, and the main table sends each payload
 * through both parsers so that the two cannot drift apart. Further tests cover question texts,
 * payloads that must be refused, a pinned event id, the suggestion prompt and the display of
 * paths. The agent named in a case matters, since it selects the traits that switch aliases and
 * questions on.
 */
#include "capture/hook.h"

#include <gtest/gtest.h>

namespace quillmark::capture {
namespace {

// Every member, for a readable failure.
std::string Show(const Hook& h) {
  std::string out;
  // A field added to Hook has to be added here as well, or these comparisons will not notice it.
  for (const std::string* v : {&h.name, &h.session_id, &h.cwd, &h.turn_id, &h.notification_type,
                               &h.subagent_type, &h.reason, &h.request_id, &h.tool_name,
                               &h.transcript_path}) {
    // The bar after each value keeps neighbours apart: without it "s" in one field and "s" in the
    // next would look the same.
    out += *v + "|";
  }
  return out + (h.stop_hook_active ? "active" : "inactive");
}

TEST(DecodeHook, ReadsMembersAndAliases) {
  struct Case {
    const char* name;
    std::string agent, payload;
    // Fields that a case does not name keep their defaults, so each case also checks that nothing
    // else was filled in.
    Hook want;
    std::string prompt, message, origin;
  } cases[] = {
      {"codex stop",
       "codex",
       R"({"session_id":"s1","turn_id":"t1","cwd":"/w/app","hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"done","model":"gpt","_quillmark_origin":{"edition":"cli","runtime_id":"x"}})",
       {.name = "Stop", .session_id = "s1", .cwd = "/w/app", .turn_id = "t1"},
       "",
       "done",
       "cli"},
      {"names match without case", "claude", R"({"Session_Id":"s","HOOK_EVENT_NAME":"Notification","Notification_Type":"idle_prompt"})",
       {.name = "Notification", .session_id = "s", .notification_type = "idle_prompt"}, "", "", ""},
      {"prompt preference", "opencode", R"({"session_id":"s","user_prompt":"second","userPrompt":"third","output":"out"})",
       {.session_id = "s"}, "second", "out", ""},
      {"empty prompt falls through", "opencode", R"({"session_id":"s","prompt":"","userPrompt":"third"})",
       {.session_id = "s"}, "third", "", ""},
      {"grok aliases and snake names", "grok",
       R"({"hookEventName":"stop","sessionId":"g1","workspaceRoot":"/w/g","promptId":"p1","turnId":"t9","stopHookActive":true,"reason":"end_turn","toolName":"bash"})",
       {.name = "Stop", .session_id = "g1", .cwd = "/w/g", .turn_id = "p1", .stop_hook_active = true, .reason = "end_turn", .tool_name = "bash"},
       "", "", ""},
      {"main members win over aliases", "zcode", R"({"session_id":"main","sessionId":"alias","hook_event_name":"session_start","turnId":"t2"})",
       {.name = "SessionStart", .session_id = "main", .turn_id = "t2"}, "", "", ""},
      {"aliases ignored for other agents", "claude", R"({"sessionId":"alias","hookEventName":"stop"})",
       {}, "", "", ""},
      // As Claude Code 2.1 sends it.
      {"claude's prompt id is its turn id", "claude",
       R"({"session_id":"7b69","transcript_path":"/h/.claude/projects/p/7b69.jsonl","cwd":"/w/p","prompt_id":"f352","permission_mode":"default","effort":{"level":"medium"},"hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"Done.","background_tasks":[]})",
       {.name = "Stop", .session_id = "7b69", .cwd = "/w/p", .turn_id = "f352", .transcript_path = "/h/.claude/projects/p/7b69.jsonl"},
       "", "Done.", ""},
      {"a turn id wins over a prompt id", "claude", R"({"session_id":"s","prompt_id":"p","turn_id":"t"})",
       {.session_id = "s", .turn_id = "t"}, "", "", ""},
  };
  for (const auto& c : cases) {
    auto d = DecodeHook(c.agent, c.payload);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    // A number beyond 64 bits sends the payload down the general decoder: same result.
    std::string general = c.payload;
    // Position 1 is just after the opening brace, and the inserted text ends in a comma, so each
    // payload in the table must start with "{" and hold at least one member.
    general.insert(1, R"("big":123456789012345678901234567890,)");
    auto g = DecodeHook(c.agent, general);
    ASSERT_TRUE(g) << c.name;
    // The two decoders are compared with each other before the expected values, so a failure here
    // alone points to a difference between them.
    EXPECT_EQ(Show(g->hook), Show(d->hook)) << c.name;
    EXPECT_EQ(g->prompt + "|" + g->message + "|" + g->origin_edition,
              d->prompt + "|" + d->message + "|" + d->origin_edition) << c.name;
    EXPECT_EQ(Show(d->hook), Show(c.want)) << c.name;
    EXPECT_EQ(d->prompt, c.prompt) << c.name;
    EXPECT_EQ(d->message, c.message) << c.name;
    EXPECT_EQ(d->origin_edition, c.origin) << c.name;
  }
}

// Claude Code 2.1 asks AskUserQuestion's questions through a PermissionRequest for it;
// OpenCode's plugin sends the questions with the input wait's Notification.
TEST(DecodeHook, ReadsTheQuestionsOfAQuestionTool) {
  // Of the five entries only the first and the last give text; the empty question, the entry
  // without one and the bare 7 are skipped. The blanks around the first question check the
  // trimming. This is a fragment without outer braces, to be joined to the head of each payload.
  const std::string input =
      R"("tool_input":{"questions":[{"question":" Which colour? ","header":"Colour","options":[{"label":"Red"}]},{"question":""},{"header":"no question"},7,{"question":"How big?"}]})";
  // Apart from the case of the wrong shape, the payloads carry the same questions, so an empty
  // result comes from the agent, event, tool or notification type and not from missing text.
  struct Case {
    const char* name;
    std::string agent, payload, question;
  } cases[] = {
      {"as Claude Code sends it", "claude",
       R"({"session_id":"s","prompt_id":"p","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion",)" +
           input + "}",
       "Which colour?\nHow big?"},
      {"another tool", "claude",
       R"({"session_id":"s","hook_event_name":"PermissionRequest","tool_name":"Bash",)" + input +
           "}",
       ""},
      {"not a permission request", "claude",
       R"({"session_id":"s","hook_event_name":"Notification","tool_name":"AskUserQuestion",)" +
           input + "}",
       ""},
      {"an agent without question tools", "droid",
       R"({"session_id":"s","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion",)" +
           input + "}",
       ""},
      {"OpenCode's input wait", "opencode",
       R"({"session_id":"s","turn_id":"t","hook_event_name":"Notification","notification_type":"elicitation_dialog","tool_name":"",)" +
           input + "}",
       "Which colour?\nHow big?"},
      {"OpenCode's permission prompt", "opencode",
       R"({"session_id":"s","hook_event_name":"Notification","notification_type":"permission_prompt","tool_name":"bash",)" +
           input + "}",
       ""},
      {"an input wait of an agent that sends no questions with it", "claude",
       R"({"session_id":"s","hook_event_name":"Notification","notification_type":"elicitation_dialog",)" +
           input + "}",
       ""},
      {"questions of the wrong shape", "claude",
       R"({"session_id":"s","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":"Which?"}})",
       ""},
      {"through the general decoder", "claude",
       R"({"big":123456789012345678901234567890,"session_id":"s","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion",)" +
           input + "}",
       "Which colour?\nHow big?"},
  };
  for (const auto& c : cases) {
    auto d = DecodeHook(c.agent, c.payload);
    // Holds for the misshapen tool_input too: it loses the question but must not fail the hook.
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->question, c.question) << c.name;
  }
}

TEST(DecodeHook, FailsOnWrongTypesAndNonObjects) {
  // Wrong member types come first, then "[]" and "\"text\"", which parse but are no objects, then
  // "{" and the empty payload, which do not parse at all.
  for (const char* bad : {R"({"session_id":5})", R"({"stop_hook_active":"yes"})",
                          R"({"_quillmark_origin":"cli"})", R"({"_quillmark_origin":{"edition":1}})",
                          R"({"prompt":["x"]})", "[]", "\"text\"", "{", ""}) {
    EXPECT_FALSE(DecodeHook("claude", bad)) << bad;
  }
  // The same payload on the next line passes for claude: where sessionId is not an alias it is an
  // unknown member, and its type is not looked at.
  EXPECT_FALSE(DecodeHook("grok", R"({"sessionId":1})"));
  EXPECT_TRUE(DecodeHook("claude", R"({"sessionId":1})")) << "not an alias outside grok and zcode";
  // A bare null decodes to an empty hook. Normalize refuses it later for want of a session id.
  EXPECT_TRUE(DecodeHook("claude", "null"));
  // The byte 0xFF cannot occur in UTF-8, so simdjson refuses the payload and this also runs the
  // general decoder.
  auto bad_bytes = DecodeHook("claude", "{\"session_id\":\"s\xff\"}");
  ASSERT_TRUE(bad_bytes) << "invalid UTF-8 reads as U+FFFD";
  // One bad byte becomes one replacement character, and the s before it is kept.
  EXPECT_EQ(bad_bytes->hook.session_id, "s\uFFFD");
}

TEST(StableEventID, MatchesTheKnownValue) {
  // Pins the order of the parts, the colons between them and the cut to 16 bytes. The text hashed
  // is "codex:s1:t1:completed"; a change to any of these would give known events new ids.
  EXPECT_EQ(StableEventID("codex", "s1", "t1", "completed"), "evt_a65c5085cd95a1ff460c66b8e6f950cc");
  // Only the type differs, so one turn can report two outcomes without their ids colliding.
  EXPECT_NE(StableEventID("codex", "s1", "t1", "failed"), StableEventID("codex", "s1", "t1", "completed"));
}

TEST(SuggestionPrompt, NeedsAllThreePhrases) {
  // The text around the phrases shows that they are searched for and need not make up the whole
  // prompt.
  const std::string all =
      "  Generate 0 to 3 hyperpersonalized suggestions for what this user can do with Codex.\n"
      "Optimize for relief: choose suggestions that...\n"
      "The best suggestions feel like Codex read the user's mind.  ";
  EXPECT_TRUE(IsCodexInternalSuggestionPrompt(all));
  // The first line takes 86 characters and the second phrase 39, so a cut at 120 ends inside the
  // second and leaves only the first whole.
  EXPECT_FALSE(IsCodexInternalSuggestionPrompt(all.substr(0, 120)));
  EXPECT_FALSE(IsCodexInternalSuggestionPrompt("optimize for relief: choose suggestions"));
}

TEST(ProjectPath, ShowsTheHomeFolderAsATilde) {
  // Trailing slashes are dropped from either side before the comparison, backslashes are turned
  // only in cwd, and a home of "/" shortens nothing.
  struct {
    const char* cwd;
    const char* home;
    const char* want;
  } cases[] = {
      {"/home/u/src/app/", "/home/u", "~/src/app"},
      {"/home/u", "/home/u/", "~"},
      {"/home/user2/app", "/home/u", "/home/user2/app"},  // a name that only starts alike
      {"/srv/app", "/home/u", "/srv/app"},
      {"C:\\Users\\u\\proj", "C:/Users/u", "~/proj"},
      {"/srv/app", "/", "/srv/app"},
      {"", "/home/u", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProjectPath(c.cwd, c.home), c.want) << c.cwd;
}

TEST(ProjectName, TakesTheLastElement) {
  EXPECT_EQ(ProjectName("/home/u/src/app/"), "app");
  // The literal ends in two backslashes; both have to go, or the last element would be empty.
  EXPECT_EQ(ProjectName("C:\\Users\\u\\proj\\\\"), "proj");
  EXPECT_EQ(ProjectName("app"), "app");
  // An empty directory gives an empty name and not a placeholder, which is left to the normaliser.
  EXPECT_EQ(ProjectName(""), "");
}

}  // namespace
}  // namespace quillmark::capture
