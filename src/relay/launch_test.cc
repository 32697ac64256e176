// Which executable a start that is not a hook goes to.
#include "relay/launch.h"

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::relay {
namespace {

// The rows cover the three conditions for a window: a display, nothing but instance flags, and no
// --headless. One unknown word after a valid flag is enough to lose the window, as "--background
// stauts" shows.
TEST(Launch, OnlyAWindowStartGoesToTheDesktop) {
  struct Case {
    std::vector<std::string> args;
    bool display;
    Program want;
  };
  const Program D = Program::kDesktop, H = Program::kHeadless;
  for (const auto& c : {
           // With no arguments the loops in StartsInstance and ChooseProgram find nothing to
           // object to, so the display alone decides.
           Case{{}, true, D},
           Case{{"--background"}, true, D},
           Case{{"--ui-port", "8800"}, true, D},
           Case{{"--ui-port", "status"}, true, D},  // a flag's value is no command
           Case{{"anything"}, true, H},             // the command line refuses it
           Case{{}, false, H},
           Case{{"--background"}, false, H},
           Case{{"--headless"}, true, H},
           Case{{"--ui-port", "8800", "--headless"}, true, H},
           Case{{"status"}, true, H},
           Case{{"--json", "status"}, true, H},
           Case{{"--help"}, true, H},
           Case{{"login", "dev@example.com"}, true, H},
           Case{{"quillmark-apply-update", "1", "2", "3", "4", "5", "6", "7"}, true, H},
           Case{{"Status"}, true, H},
           Case{{"--version"}, true, H},
           Case{{"--background", "stauts"}, true, H},
       }) {
    // All rows share one EXPECT, so the joined arguments tell which row failed.
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    EXPECT_EQ(ChooseProgram(c.args, c.display), c.want) << name << "display " << c.display;
  }
}

// No display appears here because StartsInstance looks at the arguments alone. --headless passes
// as an instance flag, although ChooseProgram then denies it a window.
TEST(Launch, OnlyTheInstancesFlagsStartAnInstance) {
  struct Case {
    std::vector<std::string> args;
    bool starts;
  };
  // "--headless --verbose" passes on its first word and fails on its second, which shows that the
  // whole list is checked.
  for (const auto& c : {
           Case{{}, true},
           Case{{"--headless", "--ui-port", "8800", "--background"}, true},
           Case{{"--ui-port", "stauts"}, true},  // a bad port is the instance's to refuse
           Case{{"--ui-port"}, true},
           Case{{"stauts"}, false},
           Case{{"version"}, false},
           Case{{"--headless", "--verbose"}, false},
       }) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    EXPECT_EQ(StartsInstance(c.args), c.starts) << name;
  }
}

TEST(Launch, EitherDisplayVariableNamesADisplay) {
  struct Case {
    const char* x11;
    const char* wayland;
    bool display;
  };
  // Empty counts as unset.
  for (const auto& c : {Case{":0", "", true}, Case{"", "wayland-0", true}, Case{"", "", false}}) {
    // Both variables are set for each row, so a display in the session that runs the tests cannot
    // decide the result. HasDisplay only asks whether Getenv gave a value, so the last row also
    // depends on Getenv giving none for an empty variable.
    testing::ScopedEnv x11{"DISPLAY", c.x11};
    testing::ScopedEnv wayland{"WAYLAND_DISPLAY", c.wayland};
    EXPECT_EQ(HasDisplay(), c.display) << "DISPLAY=" << c.x11 << " WAYLAND_DISPLAY=" << c.wayland;
  }
}

}  // namespace
}  // namespace quillmark::relay
