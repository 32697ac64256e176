/*
 * Calls the trace functions with HOME pointing at a temporary folder, then reads the trace file
 * back and compares whole records. Most checks go through Lines, which splits the file, and
 * WithoutTime, which removes the one member that changes from run to run. The later tests cover
 * what happens around the file itself: parallel writers, a link in its place, the move at the size
 * limit and a home that cannot hold it.
 */
#include "app/hook_trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "testing/test_env.h"

namespace quillmark::app {
namespace {

// The order of the members matters: env_ and file_ are built from home_, so it must be declared
// first. Being destroyed last, the folder also outlives the changed HOME.
class TraceTest : public ::testing::Test {
 protected:
  testing::TempDir home_;
  testing::ScopedEnv env_{"HOME", home_.path()};
  std::string file_ = home_ / ".quillmark/run/hook-debug.jsonl";

  // Gives no lines when nothing was written. Whatever follows the last line feed would be a
  // cut-off record, so it fails the test instead of being returned.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string all = testing::ReadAll(file_), line;
    for (char c : all) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    EXPECT_TRUE(line.empty()) << "every record ends in a line feed";
    return out;
  }

  // The record without its time, which is checked on its own.
  std::string WithoutTime(const std::string& line) {
    auto j = nlohmann::json::parse(line);
    EXPECT_TRUE(ParseRFC3339(j["ts"].get<std::string>()));
    // The search string begins with a comma, so this needs a key that sorts before "ts"; "agent"
    // is in every record compared here. The string is 7 characters long, so pos + 7 is the first
    // character of the time and the next quote closes it. Thus "stage":"x","ts":"...","turn":"t1"
    // becomes "stage":"x","turn":"t1".
    auto pos = line.find(",\"ts\":\"");
    auto end = line.find('"', pos + 7);
    return line.substr(0, pos) + line.substr(end + 1);
  }
};

TEST_F(TraceTest, StageRecordCountsCodePointsAndSortsKeys) {
  // The message has 3 code points in 9 bytes, so a length of 3 rules out counting bytes. The three
  // spaces must count as no path, the extra "event" must replace "Stop", and the unknown "x" must
  // not be copied.
  DebugHookStage("codex",
                 R"({"hook_event_name":"Stop","session_id":"s1","turn_id":"t1","transcript_path":"   ","last_assistant_message":"你好吗","x":1})",
                 "terminal-deliberate", {{"delay", true}, {"event", "Override"}});
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutTime(lines[0]),
            R"({"agent":"codex","delay":true,"event":"Override","has_transcript_path":false,"last_msg_len":3,"session":"s1","stage":"terminal-deliberate","turn":"t1"})");
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, UndecodablePayloadWritesNothing) {
  // Three ways to end up without a record: text that does not parse, an object whose members
  // cannot be read as wanted, and a null event.
  DebugHookStage("claude", "not json", "terminal-deliberate", nlohmann::json::object());
  DebugHookStage("claude", R"({"session_id":5})", "terminal-deliberate", nlohmann::json::object());
  DebugEventEnqueue("claude", nullptr);
  EXPECT_TRUE(testing::ReadAll(file_).empty());
}

TEST_F(TraceTest, FallbackRecords) {
  testing::TempDir other;
  testing::WriteAll(other / "t.jsonl", "{}");
  DebugHookAttempt("claude", 0, true, "问题", "", false);
  // The same call with a folder, a regular file and an empty path, which covers the three possible
  // pairs of found_path and path_exists.
  DebugHookFinal("claude", other.path(), "a", "bc");
  DebugHookFinal("claude", other / "t.jsonl", "", "");
  DebugHookFinal("claude", "", "", "");
  EnqueuedEvent ev{"completed", "s", "t", "in", "out", "<sum>"};
  DebugEventEnqueue("codex", &ev);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(WithoutTime(lines[0]),
            R"({"agent":"claude","attempt":0,"failed":false,"found":true,"output_len":0,"stage":"fallback-attempt","user_len":2})");
  EXPECT_EQ(WithoutTime(lines[1]),
            R"({"agent":"claude","found_path":true,"output_len":2,"path_exists":false,"stage":"fallback-final","user_len":1})");
  EXPECT_NE(lines[2].find(R"("path_exists":true)"), std::string::npos);
  // One search can check three members because keys are sorted, which puts these next to each
  // other.
  EXPECT_NE(lines[3].find(R"("found_path":false,"output_len":0,"path_exists":false)"), std::string::npos);
  EXPECT_EQ(WithoutTime(lines[4]),
            R"({"agent":"codex","event":"completed","input_len":2,"output_len":3,"session":"s","stage":"enqueue","summary_len":5,"task":"t"})");
}

TEST_F(TraceTest, ConcurrentWritersKeepRecordsWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Attempt numbers do not overlap between threads: thread 3 uses 300 to 349. The 500
      // characters appear in the record only as a length.
      for (int i = 0; i < 50; ++i) DebugHookAttempt("codex", t * 100 + i, true, std::string(500, 'u'), "", false);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 400u);
  // Two records mixed into each other would not parse, even if the number of line feeds still came
  // to 8 * 50 = 400.
  for (const auto& l : lines) EXPECT_TRUE(nlohmann::json::accept(l)) << l;
}

// Whatever is planted at the trace file's name, records go nowhere else.
TEST_F(TraceTest, DoesNotWriteThroughAPlantedLink) {
  testing::TempDir elsewhere;
  const std::string victim = elsewhere / ".bashrc";
  testing::WriteAll(victim, "alias ls='ls -F'\n");
  // No trace call has run yet, so the folder for the link has to be made here.
  std::filesystem::create_directories(home_ / ".quillmark/run");
  ASSERT_EQ(::symlink(victim.c_str(), file_.c_str()), 0);
  DebugHookAttempt("codex", 0, true, "", "", false);
  EXPECT_EQ(testing::ReadAll(victim), "alias ls='ls -F'\n");
}

TEST_F(TraceTest, FullFileIsMovedAsideOnce) {
  std::filesystem::create_directories(home_ / ".quillmark/run");
  // Ten bytes of room is less than any record needs, so the very first write has to move the file.
  const std::string full(kTraceLimit - 10, 'x');
  testing::WriteAll(file_, full);
  testing::WriteAll(file_ + ".1", "older\n");

  DebugHookAttempt("codex", 0, true, "", "", false);
  EXPECT_EQ(testing::ReadAll(file_ + ".1"), full) << "the full file replaced the older one";
  ASSERT_EQ(Lines().size(), 1u) << "and a new file started";

  // Many writers reaching the limit at once move it aside only once.
  testing::WriteAll(file_, full);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 20; ++i) DebugHookAttempt("codex", i, true, "", "", false);
    });
  }
  for (auto& th : threads) th.join();
  const std::string previous = testing::ReadAll(file_ + ".1");
  // A second move would have put the newly started file here, and this would begin with a record
  // instead of the filler.
  EXPECT_EQ(previous.substr(0, full.size()), full) << "the full file was not lost to a second move";
  size_t records = Lines().size();
  // Records behind the filler count as well, so the total of 8 * 20 = 160 holds whichever of the
  // two files a record reached.
  for (char c : previous.substr(full.size())) records += c == '\n';
  EXPECT_EQ(records, 160u) << "no record lost across the move";
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TraceTest, MissingHomeDropsTheRecord) {
  // A regular file as HOME means that no folder can be made below it, so the trace has nowhere to
  // go.
  testing::WriteAll(home_ / "file", "");
  testing::ScopedEnv bad("HOME", home_ / "file");
  DebugHookAttempt("codex", 0, false, "", "", true);  // must simply return
  SUCCEED();
}

}  // namespace
}  // namespace quillmark::app
