#include <chrono>

#include "app/bridge.h"
#include "app/test_app.h"
#include "base/crypto.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "updater/release_site.h"

namespace quillmark::app {
namespace {

using namespace std::chrono_literals;

// Serves both as the published file and as the expected content and hash of the download.
const std::string kInstaller = "MZ" + std::string(3000, 'u');

class UpdateTest : public AppTest {
 protected:
  void SetUp() override {
    auto site = updater::ReleaseSite::Start();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
  }

  // The instance as a Windows build on x86-64 that takes its updates from the test's site.
  // With fake_launch false the real hand-off runs, which finds no installation here.
  void StartOnWindows(const std::string& offered, bool fake_launch = true) {
    site_->SetPage({updater::InstallerPath(offered)});
    site_->Publish(offered, kInstaller);
    update_ = {.release_url = site_->url(),
               .os = "windows",
               .arch = "amd64",
               .http = site_->Client(),
               .launch = [this](const updater::HandOff& h) {
                 handed_.push_back(h);
                 return Status(Ok());
               }};
    if (!fake_launch) update_.launch = nullptr;
    Start();
  }

  // A folder that cannot be listed gives an empty list too, so emptiness alone does not prove that
  // a download was removed.
  std::vector<std::string> Downloads() {
    std::vector<std::string> names;
    if (auto listed = platform::ListDir(app_->data_dir() + "/updates")) {
      for (const auto& e : *listed) names.push_back(e.name);
    }
    return names;
  }

  std::unique_ptr<updater::ReleaseSite> site_;
  std::vector<updater::HandOff> handed_;
};

TEST_F(UpdateTest, ThisBuildHasNoUpdates) {
  Start();
  Bridge bridge(*app_);
  auto r = bridge.Call("CheckForUpdate", "[]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::parse(*r)["supported"], false);
  EXPECT_EQ(json::parse(*r)["current_version"], std::string(kAppVersion));
  // InstallUpdate runs the check itself, so it refuses on its own account and not because of the
  // call above.
  auto installed = bridge.Call("InstallUpdate", "[]");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), kUpdateUnsupported);
}

TEST_F(UpdateTest, TheEnvironmentNamesAnotherSite) {
  site_->SetPage({updater::InstallerPath("9.0.0")});
  site_->Publish("9.0.0", kInstaller);
  testing::ScopedEnv env("QUILLMARK_RELEASE_URL", site_->url());
  update_ = {.os = "windows", .arch = "amd64", .http = site_->Client()};
  Start();
  auto r = app_->CheckForUpdate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->available);
  EXPECT_EQ(r->version, "9.0.0");
}

TEST_F(UpdateTest, LinuxAsksNoSite) {
  site_->SetPage({updater::InstallerPath("9.0.0")});
  // With os and arch left empty, CheckForUpdate uses the names of the platform the test is built
  // for. The client is the site's own, so that a request would show up in Requests().
  update_ = {.release_url = site_->url(), .http = site_->Client()};
  Start();
  auto r = app_->CheckForUpdate();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->supported);
  EXPECT_TRUE(site_->Requests().empty());
}

TEST_F(UpdateTest, NothingNewerDownloadsNothing) {
  // Offering the running version leaves nothing available, so InstallUpdate returns before it
  // reaches Download.
  StartOnWindows(std::string(kAppVersion));
  auto s = app_->InstallUpdate();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kUpToDate);
  // The check may itself ask the site, so the log need not be empty; only fetching an installer
  // counts as a download.
  for (const auto& line : site_->Requests()) {
    EXPECT_FALSE(line.starts_with("GET /downloads/") && line.ends_with(".exe")) << line;
  }
  EXPECT_TRUE(handed_.empty());
}

TEST_F(UpdateTest, HandsTheVerifiedInstallerOverAndQuits) {
  StartOnWindows("9.0.0");
  Bridge bridge(*app_);
  auto found = bridge.Call("CheckForUpdate", "[]");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(json::parse(*found)["available"], true);
  EXPECT_EQ(json::parse(*found)["version"], "9.0.0");

  ASSERT_TRUE(bridge.Call("InstallUpdate", "[]"));
  ASSERT_EQ(handed_.size(), 1u);
  const auto& h = handed_[0];
  EXPECT_EQ(h.data_dir, app_->data_dir());
  EXPECT_TRUE(h.installer.starts_with(app_->data_dir() + "/updates/Quillmark-update-")) << h.installer;
  EXPECT_EQ(testing::ReadAll(h.installer), kInstaller);
  EXPECT_EQ(h.current_version, kAppVersion);
  EXPECT_EQ(h.new_version, "9.0.0");
  EXPECT_EQ(h.sha256, Sha256Hex(kInstaller));
  EXPECT_EQ(h.pid, platform::CurrentProcessID());

  EXPECT_EQ(ctx_.quits, 0) << "the page has a moment to say so";
  // Exactly kQuitDelay: a longer delay in InstallUpdate needs a longer step here.
  clock_->Advance(400ms);
  EXPECT_EQ(ctx_.quits, 1);
}

TEST_F(UpdateTest, AFailedHandOffDropsTheDownload) {
  StartOnWindows("9.0.0", false);
  auto s = app_->InstallUpdate();
  ASSERT_FALSE(s);
  // This error comes from the hand-off, after the download succeeded, so the empty folder below
  // means that the installer was removed again.
  EXPECT_EQ(s.error().message(), updater::kPortable);
  EXPECT_TRUE(Downloads().empty());
  // One second is well past the 400 ms of kQuitDelay, so a quit timer set in spite of the failure
  // would have fired.
  clock_->Advance(1s);
  EXPECT_EQ(ctx_.quits, 0);
}

}  // namespace
}  // namespace quillmark::app
