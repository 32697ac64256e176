#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, FeedsInputCollectsOutputAndEnforcesTheLimit) {
  testing::TempDir tmp;
  testing::WriteAll(tmp / "in", "from file");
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
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->timed_out, c.timed_out) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

TEST(RunProcess, ReportsWhatCannotStart) {
  EXPECT_FALSE(RunProcess({.argv = {"/nonexistent/program"}}));
  EXPECT_FALSE(RunProcess({.argv = {"cat"}, .stdin_file = "/nonexistent/input"}));
  EXPECT_FALSE(RunProcess({}));
}

}  // namespace
}  // namespace quillmark::platform
