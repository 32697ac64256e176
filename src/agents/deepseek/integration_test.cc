/*
 * Drives the DeepSeek integration from end to end against fake dsh and pnpm scripts in a temporary
 * home. The fixture points HOME, PATH and DSH_HOME at that home, so an install runs the fake dsh,
 * which logs its call and edits the profile's package.json. The tests then read the log, the
 * bundle files and the integration's own answers. Failure cases steer the fake through DSH_FAIL or
 * take the scripts away one after another. The last test covers how the Harness home is worked out
 * from the environment.
 */
#include "agents/deepseek/integration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/test_env.h"

namespace quillmark::agents {
namespace {

using testing::ReadAll;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteAll;

const char kOwnedPackage[] =
    R"({"dependencies":{"quillmark-dsh-plugin":"file:x"},"dsh":{"profile":{"bundles":["quillmark-dsh-plugin"]}}})";

void writeExecutable(const std::string& path, const std::string& text) {
  WriteAll(path, text);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// A home with a fake dsh (recording its calls and playing the plugin layer) and pnpm.
class DeepSeekTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_ / "bin");
    writeExecutable(home_ / "bin/pnpm", "#!/bin/sh\n");
    // The profile name is the third argument and the verb the fourth, as in: plugin --profile web
    // add. PATH holds just the fake bin folder, so mkdir needs its full path.
    writeExecutable(home_ / "bin/dsh", R"(#!/bin/sh
echo "$NO_COLOR $CI $*" >> "$HOME/dsh.log"
[ -n "$DSH_FAIL" ] && { printf '%s' "$DSH_FAIL"; exit 3; }
profile="$DSH_HOME/profiles/$3"
/bin/mkdir -p "$profile"
case "$4" in
  add) echo ')" + std::string(kOwnedPackage) + R"(' > "$profile/package.json" ;;
  remove) echo '{"dependencies":{}}' > "$profile/package.json" ;;
esac
)");
  }
  std::string dsh() const { return home_ / ".dsh"; }
  std::string log() const { return ReadAll(home_ / "dsh.log"); }
  void addProfile(const std::string& name, const std::string& package) {
    std::filesystem::create_directories(dsh() + "/profiles/" + name);
    WriteAll(dsh() + "/profiles/" + name + "/package.json", package);
  }

  // home_ comes first because the members below take their paths from it, and they are undone
  // before it is destroyed.
  TempDir home_;
  ScopedEnv h_{"HOME", home_.path()};
  ScopedEnv p_{"PATH", home_ / "bin"};
  ScopedEnv d_{"DSH_HOME", home_ / ".dsh"};
  std::unique_ptr<Integration> in_ = NewDeepSeekIntegration();
};

TEST_F(DeepSeekTest, InstallWithoutProfilesUsesWeb) {
  Status st = in_->Install(dsh(), "");
  ASSERT_TRUE(st) << st.error().message();
  auto root = deepSeekBundleRoot();
  // The leading 1 1 are NO_COLOR and CI as the command saw them; with no profile present, web is
  // the one used.
  EXPECT_EQ(log(), "1 1 plugin --profile web add " + *root + "\n");
  EXPECT_TRUE(*in_->IsHookInstalled(dsh()));
  for (const auto& f : DeepSeekBundle()) {
    const std::string path = *root + "/" + f.name;
    EXPECT_EQ(ReadAll(path), f.text);
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
  }
  EXPECT_EQ(ReadAll(*root + "/cordis.patch.yml"),
            "- insert:\r\n    - id: quillmark-notify\r\n      name: quillmark-dsh-plugin\r\n");
  EXPECT_TRUE(ReadAll(*root + "/index.js").find("quillmark-dsh-v1") != std::string::npos);

  // A hand-edited bundle file is no longer current.
  WriteAll(*root + "/index.js", "edited");
  EXPECT_FALSE(*in_->IsHookInstalled(dsh()));

  ASSERT_TRUE(in_->Uninstall(dsh()));
  EXPECT_NE(log().find("plugin --profile web remove quillmark-dsh-plugin"), std::string::npos);
  EXPECT_FALSE(*in_->IsHookInstalled(dsh()));
}

TEST_F(DeepSeekTest, AddsOnlyWhereMissing) {
  addProfile("b", kOwnedPackage);
  addProfile("a", "{not json");
  // Two MiB of blanks follow a valid package without the plugin; the profile is still listed and
  // still gets the add.
  addProfile("c", "{\"dependencies\":{}}" + std::string(2097152, ' '));
  std::filesystem::create_directories(dsh() + "/profiles/no-package");
  ASSERT_TRUE(*deepSeekProfiles(dsh()) == (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(*in_->IsHookInstalled(dsh()));
  ASSERT_TRUE(in_->Install(dsh(), ""));
  auto root = deepSeekBundleRoot();
  EXPECT_EQ(log(), "1 1 plugin --profile a add " + *root + "\n1 1 plugin --profile c add " +
                       *root + "\n");
}

TEST_F(DeepSeekTest, Failures) {
  ScopedEnv fail("DSH_FAIL", std::string(600, 'x'));
  Status st = in_->Install(dsh(), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "DeepSeek Harness 插件配置失败：" + std::string(500, 'x') + "…");

  // A single blank passes the script's non-empty test, so it exits with 3; with nothing readable
  // to show, the message falls back to the exit status.
  ScopedEnv empty("DSH_FAIL", " ");
  EXPECT_EQ(in_->Install(dsh(), "").error().message(), "DeepSeek Harness 插件配置失败：exit status 3");

  // DSH_FAIL is still set, yet the pnpm message wins: that check runs before dsh does.
  std::filesystem::remove(home_ / "bin/pnpm");
  EXPECT_EQ(in_->Install(dsh(), "").error().message(),
            "DeepSeek Harness 的插件管理需要 pnpm；请先安装 pnpm，再点击重新检测");
  // pnpm is still gone here, so this message shows that dsh is looked for first.
  std::filesystem::remove(home_ / "bin/dsh");
  EXPECT_EQ(in_->Install(dsh(), "").error().message(),
            "未找到 DeepSeek Harness 的 dsh 命令；请先安装 Harness，再点击重新检测");
  EXPECT_FALSE(in_->DetectInstalled());
  std::filesystem::create_directories(dsh());
  EXPECT_TRUE(in_->DetectInstalled());
}

TEST_F(DeepSeekTest, UnconfirmedPluginLayer) {
  // dsh succeeds without touching the profile.
  writeExecutable(home_ / "bin/dsh", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(in_->Install(dsh(), "").error().message(),
            "DeepSeek Harness 未确认插件层；原配置已保留，请重新检测");
}

TEST(HarnessHome, Environment) {
  {
    // Blanks are trimmed, the double slash collapsed, y/.. cancelled and the last slash dropped.
    ScopedEnv d("DSH_HOME", "  /x//y/../dsh/  ");
    EXPECT_EQ(*HarnessHome(), "/x/dsh");
  }
  {
    ScopedEnv d("DSH_HOME", "rel/dsh");
    EXPECT_EQ(HarnessHome().error().message(), "DSH_HOME must be an absolute path");
    EXPECT_EQ(NewDeepSeekIntegration()->SettingsPath("user").error().message(),
              "DSH_HOME must be an absolute path");
  }
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv d("DSH_HOME", "");
  EXPECT_EQ(*HarnessHome(), home / ".dsh");
  EXPECT_EQ(NewDeepSeekIntegration()->SettingsPath("project").error().message(),
            "Quillmark only installs reviewed user-level integrations");
}

}  // namespace
}  // namespace quillmark::agents
