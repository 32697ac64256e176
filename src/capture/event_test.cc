/*
 * Checks the event encoding byte for byte, then decodes it again and compares whole events. Both
 * tests start from the one event that Sample builds; the second also feeds in hand-written JSON
 * for wrong types and key case.
 */
#include "capture/event.h"

#include <gtest/gtest.h>

namespace quillmark::capture {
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
  // The two times are 12.5 seconds apart, while the duration holds whole seconds.
  e.duration_seconds = 12;
  e.input = "fix <the> bug";
  e.output = "done";
  return e;
}

TEST(Event, EncodesKeysInOrderAndLeavesOutFalseCompleteness) {
  Event e = Sample();
  EXPECT_EQ(EncodeEvent(e),
            R"({"event_id":"evt_a65c5085cd95a1ff460c66b8e6f950cc","event_type":"completed","agent":"codex",)"
            R"("project":"app","session_id":"s1","task_id":"t1","started_at":"2026-01-02T03:04:05Z",)"
            R"("finished_at":"2026-01-02T03:04:17.5Z","duration_seconds":12,"summary":"",)"
            R"("input":"fix \u003cthe\u003e bug","output":"done"})");
  e.started_at.reset();
  e.duration_seconds.reset();
  e.content_complete = true;
  const std::string text = EncodeEvent(e);
  EXPECT_NE(text.find(R"("started_at":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("duration_seconds":null,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("output":"done","content_complete":true})"));
}

TEST(Event, RoundTripsAndRejectsWrongTypes) {
  // False is absent from the JSON, so it has to come back from the default; true has to survive as
  // a member.
  for (bool complete : {false, true}) {
    Event e = Sample();
    e.content_complete = complete;
    auto back = DecodeEvent(nlohmann::json::parse(EncodeEvent(e)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, e);
  }
  for (const char* bad : {R"({"event_id":1})", R"({"duration_seconds":1.5})",
                          R"({"started_at":"yesterday"})", R"({"content_complete":"yes"})", "[]"}) {
    EXPECT_FALSE(DecodeEvent(nlohmann::json::parse(bad))) << bad;
  }
  // 11:04:05 at +08:00 is 03:04:05 UTC, and the members left out do not make decoding fail.
  auto upper = DecodeEvent(nlohmann::json::parse(R"({"EVENT_ID":"x","Finished_At":"2026-01-02T11:04:05+08:00"})"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->event_id, "x");
  EXPECT_EQ(FormatRFC3339(upper->finished_at), "2026-01-02T03:04:05Z");
}

}  // namespace
}  // namespace quillmark::capture
