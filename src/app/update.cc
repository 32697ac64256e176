// Updates: the website's offer, and the hand-off of its installer to the apply helper.
#include <chrono>

#include "app/app.h"
#include "app/build_settings.h"
#include "base/thread_edge.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "updater/update_result.h"

namespace quillmark::app {

namespace {

// CheckForUpdate adds this to the steady clock to get a deadline, so a change of the system time
// neither shortens nor lengthens the wait.
constexpr std::chrono::seconds kCheckTime{30};
constexpr std::chrono::minutes kDownloadTime{10};
// Long enough for the page to show that the update is on its way.
constexpr std::chrono::milliseconds kQuitDelay{400};

}  // namespace

Result<updater::Release> App::CheckForUpdate() {
  const UpdateOps& ops = services_.update;
  // QUILLMARK_RELEASE_URL stands in for the build's website, as QUILLMARK_API_URL does for
  // the service: a site of one's own, or a test's.
  const auto env_site = platform::Getenv("QUILLMARK_RELEASE_URL");
  const std::string site = ops.release_url ? *ops.release_url
                           : env_site      ? *env_site
                                           : std::string(settings::kReleaseSiteURL);
  const std::string os = ops.os.empty() ? platform::kOSName : ops.os;
  const std::string arch = ops.arch.empty() ? platform::kArchName : ops.arch;
  // No website of our own: nothing to ask, rather than asking an address we do not own.
  if (site.empty()) {
    return updater::Release{.supported = false, .current_version = std::string(kAppVersion)};
  }
  auto found = updater::Check(std::chrono::steady_clock::now() + kCheckTime, site, kAppVersion, os,
                              ops.http, arch);
  if (!found.status) return std::unexpected(found.status.error());
  return found.release;
}

Status App::InstallUpdate() {
  auto release = CheckForUpdate();
  if (!release) return std::unexpected(release.error());
  if (!release->supported) return Fail(kUpdateUnsupported);
  if (!release->available) return Fail(kUpToDate);

  auto path = updater::Download(std::chrono::steady_clock::now() + kDownloadTime,
                                platform::JoinPath(dir_, updater::kUpdateDir),
                                services_.update.http, *release);
  if (!path) return std::unexpected(path.error());

  updater::HandOff h{.pid = platform::CurrentProcessID(),
                     .installer = *path,
                     .data_dir = dir_,
                     .current_version = std::string(kAppVersion),
                     .new_version = release->version,
                     .sha256 = release->sha256};
  Status launched = Ok();
  if (services_.update.launch) {
    launched = services_.update.launch(h);
  } else if (auto exe = platform::ExecutablePath(); !exe) {
    launched = Fail(updater::kPortable);
  } else {
    launched = updater::LaunchUpdateInstaller(h, *exe);
  }
  if (!launched) {
    (void)platform::Remove(*path);
    return launched;
  }
  std::lock_guard lock(tasks_mu_);
  if (!stopped_) {
    update_quit_ = clock_->AfterFunc(kQuitDelay, [this] {
      if (auto s = CallCatching([this] { Quit(); }); !s) SetError(&s.error());
    });
  }
  return Ok();
}

}  // namespace quillmark::app
