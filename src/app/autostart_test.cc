#include "app/autostart.h"

#include <gtest/gtest.h>

namespace quillmark::app {
namespace {

// systemd reads ExecStart's program with its own quoting: the path keeps every character.
TEST(AutostartUnitTest, ExecStartQuotesThePath) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/usr/bin/quillmark", R"("/usr/bin/quillmark")"},
      {"/home/a b/quillmark", R"("/home/a b/quillmark")"},
      {"/opt/100%/quillmark", R"("/opt/100%%/quillmark")"},
      {"/opt/$HOME/quillmark", R"("/opt/$HOME/quillmark")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_NE(AutostartUnit(c.path).find("\nExecStart=" + c.exec + " --headless\n"),
              std::string::npos)
        << AutostartUnit(c.path);
  }
}

}  // namespace
}  // namespace quillmark::app
