/*
 * Runs real programs such as cat, sh and sleep through RunProcess, PipedChild and StartWatched, so
 * the machine needs these on its PATH. The RunProcess cases form a table of specs checked by one
 * loop. The piped tests drive a live child step by step: write, close its input, read to the end,
 * then collect the exit code. Children meant to be cut off would sleep far longer than their
 * deadlines, so a timeout cannot be mistaken for a normal end.
 */
#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, FeedsInputCollectsOutputAndEnforcesTheLimit) {
  testing::TempDir tmp;
  testing::WriteAll(tmp / "in", "from file");
  // The 300000-byte case is larger than a Linux pipe's default 64 KiB, so cat can finish only if
  // its output is drained while its input is still being fed. The 1 MiB case goes to a program
  // that never reads: the broken pipe must not turn a clean exit into an error.
  struct Case {
    const char* name;
    ProcessSpec spec;
    int exit_code;
    bool timed_out;
    std::string out, err;
  } cases[] = {
      {"stdin to stdout", {{"cat"}, {}, {}, std::string(300000, 'x')}, 0, false, std::string(300000, 'x'), ""},
      {"stderr and exit code", {{"sh", "-c", "echo oops >&2; exit 3"}}, 3, false, "", "oops\n"},
      {"file as stdin", {.argv = {"cat"}, .stdin_file = tmp / "in"}, 0, false, "from file", ""},
      {"output discarded", {.argv = {"sh", "-c", "echo hidden; exit 4"}, .discard_output = true}, 4, false, "", ""},
      {"working directory and environment",
       {.argv = {"sh", "-c", "pwd; echo $QM"}, .env = {"QM=v", "PATH=/usr/bin:/bin"}, .dir = tmp.path()},
       0, false, tmp.path() + "\nv\n", ""},
      {"killed at the deadline", {.argv = {"sleep", "30"}, .timeout = 200ms}, -1, true, "", ""},
      {"deadline with output discarded",
       {.argv = {"sleep", "30"}, .timeout = 200ms, .discard_output = true}, -1, true, "", ""},
      {"child that ignores its input", {{"true"}, {}, {}, std::string(1 << 20, 'x')}, 0, false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(c.spec);
    // A non-zero exit code or a kill at the deadline still arrives as a value, so every case here
    // must succeed as a Result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

// A missing program, a missing input file and an empty argv must each come back as an error, not
// as an exit code.
TEST(RunProcess, ReportsWhatCannotStart) {
  EXPECT_FALSE(RunProcess({.argv = {"/nonexistent/program"}}));
  EXPECT_FALSE(RunProcess({.argv = {"cat"}, .stdin_file = "/nonexistent/input"}));
  EXPECT_FALSE(RunProcess({}));
}

TEST(PipedChild, TalksOverPipesUntilTheOutputEnds) {
  testing::TempDir tmp;
  auto child = PipedChild::Start({.argv = {"sh", "-c", "echo \"$QM $(pwd)\"; echo oops >&2; cat"},
                                  .env = {"QM=v", "PATH=/usr/bin:/bin"},
                                  .dir = tmp.path()});
  ASSERT_TRUE(child) << child.error().message();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto written = child->Write("ping\n", deadline);
  ASSERT_TRUE(written && *written);
  // cat ends only at the end of its input; without this close the loop below would wait until the
  // deadline and fail on timed_out.
  child->CloseInput();
  std::string out;
  char buf[256];
  for (;;) {
    auto r = child->Read(buf, sizeof buf, deadline);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(r->timed_out);
    if (r->n == 0) break;
    // One Read may bring just part of the output, so the pieces are joined before comparing.
    out.append(buf, r->n);
  }
  EXPECT_EQ(out, "v " + tmp.path() + "\nping\n");  // standard error went nowhere
  EXPECT_EQ(child->Wait(5s), 0);
}

TEST(PipedChild, DeadlinesKillAndBrokenPipes) {
  auto child = PipedChild::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  char buf[16];
  auto r = child->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(child->Wait(0ms), std::nullopt);  // still running
  child->Kill();
  // A killed child gives -1, which differs from the empty optional of one still running.
  EXPECT_EQ(child->Wait(1s), -1);

  auto gone = PipedChild::Start({.argv = {"true"}});
  ASSERT_TRUE(gone);
  // Waiting first makes sure the reading end has gone before the write begins.
  ASSERT_EQ(gone->Wait(5s), 0);
  auto written = gone->Write(std::string(1 << 20, 'x'), std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(written);  // nobody reads: broken pipe, not a hang and not a signal

  EXPECT_FALSE(PipedChild::Start({.argv = {"/nonexistent/program"}}));
}

TEST(StartWatched, ReportsAnEarlyEndAndLeavesARunningProgram) {
  auto ok = StartWatched({.argv = {"sh", "-c", "exit 0"}}, 5s);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->running);
  EXPECT_EQ(ok->exit_code, 0);
  auto failed = StartWatched({.argv = {"sh", "-c", "exit 3"}}, 5s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->exit_code, 3);
  // The sleep outlasts the 100 ms watch, then ends by itself, so the test leaves no lasting
  // process behind.
  auto running = StartWatched({.argv = {"sleep", "1"}}, 100ms);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
  EXPECT_FALSE(StartWatched({.argv = {"/nonexistent/program"}}, 100ms));
}

}  // namespace
}  // namespace quillmark::platform
