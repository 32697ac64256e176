#include "app/autostart.h"

#include <gtest/gtest.h>

#include "platform/windows/registry.h"

namespace quillmark::app {
namespace {

TEST(WindowsAutostart, TheRunKeyValueOnAndOff) {
  const std::string dir = "C:\\Users\\me\\AppData\\Local\\Programs\\Quillmark";
  const std::string exe = dir + "\\Quillmark.exe";
  ASSERT_TRUE(SetAutostart(exe, false));
  ASSERT_TRUE(SetAutostart(exe, false)) << "a missing value counts as removed";
  EXPECT_EQ(platform::ReadUserString(platform::kRunKey, "Quillmark").value(), std::nullopt);

  ASSERT_TRUE(SetAutostart(exe, true));
  EXPECT_EQ(platform::ReadUserString(platform::kRunKey, "Quillmark").value(),
            "\"" + dir + "\\quillmark-desktop.exe\" --background")
      << "the desktop instance, not the console entry";
  ASSERT_TRUE(SetAutostart(exe, true)) << "on twice is on";
  ASSERT_TRUE(SetAutostart(exe, false));
  EXPECT_EQ(platform::ReadUserString(platform::kRunKey, "Quillmark").value(), std::nullopt);
}

}  // namespace
}  // namespace quillmark::app
