// Child processes and the process table on Windows, against test_child.cc.
#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;

// TEST_CHILD is supplied by the build and is the path of the helper program; the argument after it
// picks what the helper does.
const std::string kChild = TEST_CHILD;

// A given environment replaces the inherited one whole, so SystemRoot has to be handed on
// explicitly: Windows programs can fail to start without it. When it is unset here, the entry
// becomes "SystemRoot=".
std::string SystemRootEnv() { return "SystemRoot=" + Getenv("SystemRoot").value_or(""); }

TEST(RunProcess, FeedsInputCollectsOutputAndEnforcesTheLimit) {
  testing::TempDir tmp;
  // The line break is two bytes, so a text-mode conversion anywhere on the way would change the
  // ten bytes and fail the comparison.
  testing::WriteAll(tmp / "in", "from\r\nfile");
  struct Case {
    const char* name;
    ProcessSpec spec;
    int exit_code;
    bool timed_out;
    std::string out, err;
  } cases[] = {
      {"stdin to stdout",
       {{kChild, "echo"}, {}, {}, std::string(300000, 'x')},
       0,
       false,
       std::string(300000, 'x'),
       ""},
      {"stderr and exit code", {{kChild, "fail", "oops", "3"}}, 3, false, "", "oops"},
      {"file as stdin, bytes unchanged",
       {.argv = {kChild, "echo"}, .stdin_file = tmp / "in"},
       0,
       false,
       "from\r\nfile",
       ""},
      {"output discarded",
       {.argv = {kChild, "fail", "hidden", "4"}, .discard_output = true},
       4,
       false,
       "",
       ""},
      {"working directory", {.argv = {kChild, "pwd"}, .dir = tmp.path()}, 0, false, tmp.path(), ""},
      {"environment replaced",
       {.argv = {kChild, "env", "QM"}, .env = {"QM=v é", SystemRootEnv()}},
       0,
       false,
       "v é",
       ""},
      {"killed at the deadline",
       {.argv = {kChild, "sleep", "30000"}, .timeout = 300ms},
       -1,
       true,
       "",
       ""},
      {"deadline with output discarded",
       {.argv = {kChild, "sleep", "30000"}, .timeout = 300ms, .discard_output = true},
       -1,
       true,
       "",
       ""},
      {"child that ignores its input",
       {{kChild, "sleep", "0"}, {}, {}, std::string(1 << 20, 'x')},
       0,
       false,
       "",
       ""},
  };
  // The 300000-byte echo is more than a pipe usually holds, so RunProcess must feed input and
  // drain output at the same time or both sides would block. The last row offers 1 MiB to a child
  // that exits without reading it, and the broken pipe must not become an error.
  for (const auto& c : cases) {
    auto r = RunProcess(c.spec);
    // A child that exits with 3 or is killed at its deadline is still a successful result; the
    // error side is for a run that could not be made.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

// The command line is built so that the child's parser gives back each argument as it was.
TEST(RunProcess, ArgumentsArriveUnchanged) {
  // The hard cases are the empty argument, which vanishes unless quoted, and backslashes next to a
  // quote. The last path contains a space and so needs quotes, and its final backslash must then
  // be doubled or it would escape the closing quote.
  const std::vector<std::string> args = {
      "plain",         "two words",  "",
      "quote\"inside", "trailing\\", "back\\\\slashes\\\"q",
      "tab\there",     "中文 ✓",     "C:\\Program Files\\Quillmark\\"};
  ProcessSpec spec{.argv = {kChild, "args"}};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = RunProcess(spec);
  ASSERT_TRUE(r) << r.error().message();
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(r->out, want);
}

// Covers a missing program, a missing input file for a program that exists, and an empty argv.
// Each comes back as an error, not as an exit code.
TEST(RunProcess, ReportsWhatCannotStart) {
  EXPECT_FALSE(RunProcess({.argv = {"C:\\nonexistent\\program.exe"}}));
  EXPECT_FALSE(RunProcess({.argv = {kChild, "echo"}, .stdin_file = "C:\\nonexistent\\input"}));
  EXPECT_FALSE(RunProcess({}));
}

TEST(PipedChild, TalksOverPipesWaitsWithDeadlinesAndEnds) {
  auto child = PipedChild::Start({.argv = {kChild, "echo"}});
  ASSERT_TRUE(child) << child.error().message();
  char buf[64];
  // Reaching the deadline is a value with timed_out set, not an error, and the child stays usable:
  // the exchange below goes over the same pipes.
  auto idle = child->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->timed_out) << "nothing was written yet";

  ASSERT_TRUE(child->Write("hello", std::chrono::steady_clock::now() + 5s).value());
  std::string got;
  // A pipe read may return part of what was written, say "he" and then "llo", so the pieces are
  // gathered until five bytes are there.
  while (got.size() < 5) {
    auto r = child->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->timed_out);
    got.append(buf, r->n);
  }
  EXPECT_EQ(got, "hello");
  // Closing the input is what lets the echo finish. Without it the next read would run to its
  // deadline instead of returning zero bytes with timed_out false, which marks the end of the
  // output.
  child->CloseInput();
  auto end = child->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->timed_out);
  EXPECT_EQ(end->n, 0u) << "the output ends with the child";
  EXPECT_EQ(child->Wait(5s), 0);
}

TEST(PipedChild, AWriteToAChildThatDoesNotReadStopsAtTheDeadline) {
  auto child = PipedChild::Start({.argv = {kChild, "sleep", "30000"}});
  ASSERT_TRUE(child);
  // 4 MiB is far more than a pipe buffers, so the write stalls. The result is then a success
  // holding false, distinct from a failed write.
  auto w = child->Write(std::string(4 << 20, 'x'), std::chrono::steady_clock::now() + 300ms);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(*w);
  child->Kill();
  EXPECT_EQ(child->Wait(5s), -1) << "killed reads as a signal";
}

TEST(Child, StopsOnRequestAndIsFoundInTheProcessTable) {
  testing::TempDir tmp;
  auto child = Child::Start({.argv = {kChild, "wait-stop"}}, tmp / "out.log");
  ASSERT_TRUE(child) << child.error().message();
  // Kept in a local because the process table is queried with it again after the child has ended.
  const int pid = child->pid();
  // Ready once it has printed: its stop event exists from then on.
  for (int i = 0; i < 500 && testing::ReadAll(tmp / "out.log").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  // The loop gives up after 500 rounds of 10 ms, about 5 s, so a child that never prints fails
  // here instead of hanging the test.
  EXPECT_EQ(testing::ReadAll(tmp / "out.log"), "ready\n");

  EXPECT_EQ(ParentProcessID(pid).value_or(-1), CurrentProcessID());
  auto image = ProcessImagePath(pid);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(BaseName(*image), "platform_test_child.exe");
  // A live process gives kTimedOut; the same query after the child has ended and been waited for
  // gives kNotFound.
  EXPECT_EQ(WaitForProcessEnd(pid, 50ms).value(), ProcessWait::kTimedOut);

  child->Terminate();
  // 7 comes from the child's own stop handling, while a forced kill would read as -1. The 10 s
  // leave it time to finish before Wait would kill it.
  EXPECT_EQ(child->Wait(10s).value(), 7) << "the child ran its own stop";
  EXPECT_EQ(WaitForProcessEnd(pid, 50ms).value(), ProcessWait::kNotFound);
}

TEST(Child, WaitKillsAChildThatOutlivesTheTimeAndStartWatchedLeavesOneRunning) {
  auto child = Child::Start({.argv = {kChild, "sleep", "30000"}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(100ms).value(), -1);

  // StartWatched watches only for the given time. This child exits with 5 well inside 10 s, so its
  // code is reported; the next one outlasts its 100 ms and is left running.
  auto quick = StartWatched({.argv = {kChild, "fail", "", "5"}}, 10s);
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_FALSE(quick->running);
  EXPECT_EQ(quick->exit_code, 5);
  auto slow = StartWatched({.argv = {kChild, "sleep", "1000"}}, 100ms);
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->running);
}

}  // namespace
}  // namespace quillmark::platform
