/*
 * Checks the JSON form of an event, its reading back, and the limits on its members. The tests
 * mostly start from Sample, a complete event, and change only what the case is about. Sample must
 * itself stay acceptable, or the refusal cases could name a member other than the one they
 * changed.
 */
#include "protocol/event.h"

#include <functional>

#include <gtest/gtest.h>

namespace quillmark::protocol {
namespace {

Event Sample() {
  Event e;
  e.event_id = "evt_a65c5085cd95a1ff460c66b8e6f950cc";
  e.type = std::string(kCompleted);
  e.agent = "codex";
  e.project = "app";
  e.session_id = "s1";
  e.task_id = "t1";
  e.started_at = ParseRFC3339("2026-01-02T03:04:05Z")->time;
  e.finished_at = ParseRFC3339("2026-01-02T03:04:17.5Z")->time;
  // Twelve for a span of 12.5 seconds: the duration is a value of its own, which neither encoding
  // nor decoding derives from the two times.
  e.duration_seconds = 12;
  e.input = "fix <the> bug";
  e.output = "done";
  return e;
}

TEST(Event, EncodesKeysInOrderAndLeavesOutFalseCompleteness) {
  Event e = Sample();
  EXPECT_EQ(
      EncodeEvent(e),
      R"({"event_id":"evt_a65c5085cd95a1ff460c66b8e6f950cc","event_type":"completed","agent":"codex",)"
      R"("project":"app","session_id":"s1","task_id":"t1","started_at":"2026-01-02T03:04:05Z",)"
      R"("finished_at":"2026-01-02T03:04:17.5Z","duration_seconds":12,"summary":"",)"
      R"("input":"fix \u003cthe\u003e bug","output":"done"})");
  // With both gone, the members must stay in the text as null, while content_complete, missing
  // from the text above, now appears after output.
  e.started_at.reset();
  e.duration_seconds.reset();
  e.content_complete = true;
  const std::string text = EncodeEvent(e);
  EXPECT_NE(text.find(R"("started_at":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("duration_seconds":null,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("output":"done","content_complete":true})"));

  // Where and when come last, and only when known.
  e.project_path = "~/src/app";
  e.utc_offset_minutes = 330;
  EXPECT_TRUE(EncodeEvent(e).ends_with(
      R"("content_complete":true,"project_path":"~/src/app","utc_offset_minutes":330})"));
}

TEST(Event, RoundTripsAndRejectsWrongTypes) {
  // Only the second pass sets the optional members, so the first also shows that leaving them out
  // decodes to the same defaults.
  for (bool complete : {false, true}) {
    Event e = Sample();
    e.content_complete = complete;
    if (complete) {
      e.project_path = "/srv/app";
      e.utc_offset_minutes = -210;
    }
    auto back = DecodeEvent(nlohmann::json::parse(EncodeEvent(e)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);
  }
  // Each body has one flaw; 1081 is a minute past the limit of 18 * 60 = 1080, and the empty array
  // is no object at all.
  for (const char* bad : {R"({"event_id":1})", R"({"duration_seconds":1.5})",
                          R"({"started_at":"yesterday"})", R"({"content_complete":"yes"})",
                          R"({"utc_offset_minutes":"+08:00"})", R"({"utc_offset_minutes":1081})",
                          R"({"project_path":7})", "[]"}) {
    EXPECT_FALSE(DecodeEvent(nlohmann::json::parse(bad))) << bad;
  }
  // Members are found in capitals or mixed case, and a body with only these two still decodes.
  auto upper = DecodeEvent(
      nlohmann::json::parse(R"({"EVENT_ID":"x","Finished_At":"2026-01-02T11:04:05+08:00"})"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->event_id, "x");
  EXPECT_EQ(FormatRFC3339(upper->finished_at), "2026-01-02T03:04:05Z");
}

TEST(Event, InvalidMemberNamesTheFirstTheServiceRefuses) {
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    const char* want;  // nullptr: acceptable
  } cases[] = {
      {"as sampled", [](Event&) {}, nullptr},
      {"no start, no duration, no texts",
       [](Event& e) {
         e.started_at.reset();
         e.duration_seconds.reset();
         e.input.clear();
         e.output.clear();
       },
       nullptr},
      {"longest id", [](Event& e) { e.event_id = std::string(kMaxIDBytes, 'e'); }, nullptr},
      {"longest texts",
       [](Event& e) {
         e.project = std::string(kMaxNameBytes, 'p');
         e.output = std::string(kMaxTextBytes, 'o');
       },
       nullptr},
      {"empty id", [](Event& e) { e.event_id.clear(); }, "event_id"},
      {"long id", [](Event& e) { e.event_id = std::string(kMaxIDBytes + 1, 'e'); }, "event_id"},
      {"space in id", [](Event& e) { e.event_id = "evt 1"; }, "event_id"},
      {"DEL in id", [](Event& e) { e.event_id = "evt\x7f"; }, "event_id"},
      {"unknown type", [](Event& e) { e.type = "started"; }, "event_type"},
      {"no agent", [](Event& e) { e.agent.clear(); }, "agent"},
      {"no finish", [](Event& e) { e.finished_at = kZeroTime; }, "finished_at"},
      {"negative duration", [](Event& e) { e.duration_seconds = -1; }, "duration_seconds"},
      {"long project", [](Event& e) { e.project = std::string(kMaxNameBytes + 1, 'p'); },
       "project"},
      {"long task", [](Event& e) { e.task_id = std::string(kMaxNameBytes + 1, 't'); }, "task_id"},
      {"long output", [](Event& e) { e.output = std::string(kMaxTextBytes + 1, 'o'); }, "output"},
      {"long path", [](Event& e) { e.project_path = std::string(kMaxPathBytes + 1, '/'); },
       "project_path"},
      {"the first of two",
       [](Event& e) {
         // Both members are wrong, but agent is checked earlier, so its name comes back and not
         // summary's.
         e.agent.clear();
         e.summary = std::string(kMaxTextBytes + 1, 's');
       },
       "agent"},
  };
  for (const auto& c : cases) {
    Event e = Sample();
    c.change(e);
    const auto got = InvalidMember(e);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the check fails, and then got holds a name to
      // read.
      EXPECT_FALSE(got) << c.name << ": " << *got;
    } else {
      // An event accepted where a refusal is wanted shows up as "(none)" instead of a read of an
      // empty optional.
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmark::protocol
