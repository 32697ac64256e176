/*
 * Runs the update check and the installer download against a local HTTPS site that the tests fill
 * with a page, an installer and a checksum file. The fixture starts the site and keeps it in
 * site_; a case first sets the site's answers, then calls Check or Download through the site's own
 * client, which trusts the test certificate. Tables hold the cases, and an empty error there means
 * success. The origin rules and the JSON encoding are tested without a site. An ASSERT that fails
 * inside a table loop ends that whole test, so the later rows do not run.
 */
#include "updater/release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/crypto.h"
#include "platform/fs.h"
#include "testing/test_env.h"
#include "updater/release_site.h"

namespace quillmark::updater {
namespace {

using namespace std::chrono_literals;

// Begins with MZ because Download refuses a body without it even when the checksum matches, as the
// "not a Windows program" row shows. The whole is 5002 bytes long.
const std::string kInstaller = "MZ" + std::string(5000, 'q');
// Must stay below kInstaller: these globals are initialised in the order of their definitions, and
// this one hashes the other.
const std::string kSum = Sha256Hex(kInstaller);

// Computed anew at each call, so time spent in one table row does not shorten the next.
Deadline Soon() { return std::chrono::steady_clock::now() + 30s; }

class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = ReleaseSite::Start();
    // googletest skips the test body after a fatal failure in SetUp, so the tests can use site_
    // without a null check.
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
  }

  // Reads site_ at the moment of the call, so a test may swap in another site first, as the Check
  // table does. The defaults are the pair for which the tests expect a supported release.
  CheckResult CheckAs(const std::string& current, const std::string& os = "windows",
                      const std::string& arch = "amd64") {
    return Check(Soon(), site_->url(), current, os, site_->Client(), arch);
  }

  std::unique_ptr<ReleaseSite> site_;
};

TEST(SecureOriginTest, KeepsOnlyAnHttpsOrigin) {
  struct Case {
    const char* base;
    const char* want;  // nullptr: refused
  };
  // The second row shows the whole rewrite: surrounding blanks go, the scheme becomes lower case
  // and the path is cut, while the host's capital and port 8443 stay. A login, query or fragment
  // is refused rather than cut off, and so is a missing host or scheme.
  const Case cases[] = {
      {"https://quillmark.example", "https://quillmark.example"},
      {"  HTTPS://Quillmark.example:8443/some/path \n", "https://Quillmark.example:8443"},
      {"https://[::1]:9/x", "https://[::1]:9"},
      {"http://quillmark.example", nullptr},
      {"https://user@quillmark.example", nullptr},
      {"https://quillmark.example/?a=b", nullptr},
      {"https://quillmark.example/#top", nullptr},
      {"https:///path", nullptr},
      {"quillmark.example", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto origin = SecureOrigin(c.base);
    if (c.want == nullptr) {
      ASSERT_FALSE(origin);
      EXPECT_EQ(origin.error().message(), kBadOrigin);
    } else {
      ASSERT_TRUE(origin);
      EXPECT_EQ(*origin, c.want);
    }
  }
}

// What the site offers and what the check makes of it.
TEST_F(ReleaseTest, Check) {
  // In rows that fail, version tells how far the check got: it is empty when the failure comes
  // before a version is chosen, and "0.1.6" when the installer or its checksum is at fault.
  struct Case {
    const char* name;
    std::function<void(ReleaseSite&)> site;
    std::string current = "0.1.5.5";
    std::string error;  // empty: no error
    std::string version;
    bool available = false;
  };
  const std::string p6 = InstallerPath("0.1.6");
  const Case cases[] = {
      {.name = "the highest version wins, pre-releases below their release",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({InstallerPath("0.1.5.4"), p6, InstallerPath("0.1.6-beta")});
             s.Publish("0.1.6", kInstaller);
           },
       .version = "0.1.6",
       .available = true},
      {.name = "of equal versions the first link stays",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({InstallerPath("0.1.6.0"), p6});
             s.Publish("0.1.6.0", kInstaller);
           },
       .version = "0.1.6.0",
       .available = true},
      {.name = "pre-releases compare by their labels",
       .site =
           [&](ReleaseSite& s) {
             // The numbers tie at 0.2.0, so the labels decide: "beta" sorts before "rc.1" because
             // b comes before r.
             s.SetPage({InstallerPath("0.2.0-beta"), InstallerPath("0.2.0-rc.1")});
             s.Publish("0.2.0-rc.1", kInstaller);
           },
       .version = "0.2.0-rc.1",
       .available = true},
      {.name = "the running version is the newest",
       .site =
           [&](ReleaseSite& s) {
             // The running "v0.1.6" equals the offered 0.1.6, so nothing is available. That is no
             // error, and the address, checksum and size are still filled in.
             s.SetPage({p6});
             s.Publish("0.1.6", kInstaller);
           },
       .current = "v0.1.6",
       .version = "0.1.6"},
      {.name = "links in single quotes count too",
       .site =
           [&](ReleaseSite& s) {
             s.Set("/download", {.body = "<a href='" + p6 + "'>x</a>"});
             s.Publish("0.1.6", kInstaller);
           },
       .version = "0.1.6",
       .available = true},
      {.name = "no installer link",
       .site =
           [&](ReleaseSite& s) {
             s.Set("/download",
                   {.body = "<a href=\"/downloads/Quillmark-0.1.6-linux-amd64.tar.gz\">x</a>"});
           },
       .error = kNoInstaller},
      {.name = "a version no number holds",
       .site = [&](ReleaseSite& s) { s.SetPage({InstallerPath("99999999999999999999.0.0")}); },
       .error = kBadOfferedVersion},
      {.name = "the page answers with a redirect",
       .site = [&](ReleaseSite& s) {
         // The redirect is not followed; its status goes into the message instead.
         s.Set("/download", {.status = 302, .location = "https://elsewhere.example/download"});
       },
       .error = "无法检查更新：服务返回 302"},
      {.name = "the page is too large",
       .site = [&](ReleaseSite& s) { s.Set("/download", {.body = std::string(kPageLimit + 1, 'x')}); },
       .error = "无法检查更新：响应内容过大"},
      {.name = "HEAD without a length",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({p6});
             s.Publish("0.1.6", kInstaller);
             // Has to come after Publish, because it replaces the installer's answer while the
             // good checksum stays in place. The rows below override single answers in the same
             // way.
             s.Set(p6, {.body = kInstaller, .announce_length = false});
           },
       .error = kBadFile,
       .version = "0.1.6"},
      {.name = "an installer above the size limit",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({p6});
             s.Publish("0.1.6", kInstaller);
             // Announces one byte more than allowed. HEAD asks for the length alone, so no body of
             // that size is needed.
             s.Set(p6, {.length = kInstallerLimit + 1});
           },
       .error = kBadFile,
       .version = "0.1.6"},
      {.name = "no installer behind the link",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({p6});
             // The checksum is in place, so the error comes from the missing installer.
             s.Set(p6 + ".sha256", {.body = kSum});
           },
       .error = kBadFile,
       .version = "0.1.6"},
      {.name = "a checksum of 63 digits",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({p6});
             s.Publish("0.1.6", kInstaller);
             // Dropping the first digit leaves 63 of 64. A file name after the sum is accepted in
             // CheckAsksTheWayTheSiteExpects, so the length is what fails here.
             s.Set(p6 + ".sha256", {.body = kSum.substr(1) + "  setup.exe"});
           },
       .error = kBadChecksum,
       .version = "0.1.6"},
      {.name = "a checksum that is no hex",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({p6});
             s.Publish("0.1.6", kInstaller);
             // The length is right, but g is just past the last hex digit.
             s.Set(p6 + ".sha256", {.body = std::string(64, 'g')});
           },
       .error = kBadChecksum,
       .version = "0.1.6"},
      {.name = "a checksum file too large",
       .site =
           [&](ReleaseSite& s) {
             s.SetPage({p6});
             s.Publish("0.1.6", kInstaller);
             // The sum itself is valid, but the padding makes the body 64 bytes longer than
             // kChecksumLimit. Size is judged before content, hence kNoChecksum and not
             // kBadChecksum.
             s.Set(p6 + ".sha256", {.body = kSum + std::string(kChecksumLimit, ' ')});
           },
       .error = kNoChecksum,
       .version = "0.1.6"},
      {.name = "the running version does not parse",
       .site = [&](ReleaseSite& s) { s.SetPage({p6}); },
       .current = "1.2",
       .error = kBadCurrentVersion},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto site = ReleaseSite::Start();
    ASSERT_TRUE(site);
    // A new site per row keeps the answers of one row from leaking into the next. It must be in
    // place before c.site fills it and CheckAs asks it.
    site_ = std::move(*site);
    c.site(*site_);
    auto found = CheckAs(c.current);
    // These fields are filled on failure too, so they are compared before the rows split.
    // current_version keeps the text as passed, even "v0.1.6" or "1.2".
    EXPECT_TRUE(found.release.supported);
    EXPECT_EQ(found.release.current_version, c.current);
    EXPECT_EQ(found.release.version, c.version);
    if (!c.error.empty()) {
      ASSERT_FALSE(found.status);
      EXPECT_EQ(found.status.error().message(), c.error);
      EXPECT_FALSE(found.release.available);
      continue;
    }
    ASSERT_TRUE(found.status) << found.status.error().message();
    EXPECT_EQ(found.release.available, c.available);
    EXPECT_EQ(found.release.download_url, site_->url() + InstallerPath(c.version));
    EXPECT_EQ(found.release.sha256, kSum);
    EXPECT_EQ(found.release.size, static_cast<int64_t>(kInstaller.size()));
  }
}

TEST_F(ReleaseTest, CheckAsksTheWayTheSiteExpects) {
  const std::string p6 = InstallerPath("0.1.6");
  site_->SetPage({p6});
  site_->Publish("0.1.6", kInstaller);
  std::string upper = kSum;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The blanks before the sum, and the tab and file name after it, must not end up in the stored
  // checksum.
  site_->Set(p6 + ".sha256", {.body = "\n " + upper + "\t Quillmark-0.1.6-windows-amd64-setup.exe\n"});
  auto found = CheckAs("0.1.5.5");
  ASSERT_TRUE(found.status) << found.status.error().message();
  EXPECT_EQ(found.release.sha256, kSum) << "stored in lower case";
  // Compares the complete list in order: the page with the running version in its query, HEAD for
  // the size, then the checksum. A check does not fetch the installer itself.
  EXPECT_EQ(site_->Requests(),
            (std::vector<std::string>{"GET /download?desktop-update=0.1.5.5", "HEAD " + p6,
                                      "GET " + p6 + ".sha256"}));
}

TEST_F(ReleaseTest, OtherPlatformsAndAddressesAskNothing) {
  site_->SetPage({InstallerPath("0.1.6")});
  site_->Publish("0.1.6", kInstaller);
  // The windows and arm64 pair shows that the architecture counts as well as the system. An
  // unsupported pair is no error: the status is good and supported is false.
  for (auto [os, arch] : {std::pair{"linux", "amd64"}, {"windows", "arm64"}, {"darwin", "arm64"}}) {
    auto found = CheckAs("0.1.5.5", os, arch);
    EXPECT_TRUE(found.status);
    EXPECT_FALSE(found.release.supported) << os << "/" << arch;
    EXPECT_EQ(found.release.current_version, "0.1.5.5");
  }
  auto plain = Check(Soon(), "http://127.0.0.1:1", "0.1.5.5", "windows", site_->Client(), "amd64");
  ASSERT_FALSE(plain.status);
  EXPECT_EQ(plain.status.error().message(), kBadOrigin);
  // Has to stand before the next call, which does try to reach the site.
  EXPECT_TRUE(site_->Requests().empty());

  // A client that trusts only the system's certificates does not trust the test's.
  auto untrusted = Check(Soon(), site_->url(), "0.1.5.5", "windows",
                         platform::NewHttpClient({.timeout = 10s}), "amd64");
  ASSERT_FALSE(untrusted.status);
  // What follows the prefix describes the connection failure and is not pinned down here.
  EXPECT_TRUE(untrusted.status.error().message().starts_with("无法检查更新：")) << untrusted.status.error().message();
}

// The download and each way it can fail; a failure leaves the folder empty.
TEST_F(ReleaseTest, Download) {
  struct Case {
    const char* name;
    ReleaseSite::Answer installer;
    // The rows for a body without MZ and for an empty body bring their own matching sum, so the
    // checksum is not what refuses them.
    std::string sha256 = kSum;
    std::string error;
  };
  const std::string not_mz = "ZM" + std::string(100, 'x');
  const Case cases[] = {
      {.name = "verified", .installer = {.body = kInstaller}},
      {.name = "without an announced length", .installer = {.body = kInstaller, .announce_length = false}},
      {.name = "a checksum in upper case",
       .installer = {.body = kInstaller},
       .sha256 = [] {
         // This row succeeds like the first, so sums must be compared without regard to case.
         std::string s = kSum;
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return s;
       }()},
      {.name = "another file than the checksum says",
       .installer = {.body = kInstaller + "!"},
       .error = kHashMismatch},
      {.name = "not a Windows program", .installer = {.body = not_mz}, .sha256 = Sha256Hex(not_mz),
       .error = kNotAnInstaller},
      {.name = "announced above the limit", .installer = {.length = kInstallerLimit + 1},
       .error = kBadFile},
      {.name = "gone", .installer = {.status = 404, .body = "no"}, .error = kBadFile},
      {.name = "a redirect", .installer = {.status = 302, .location = "https://elsewhere.example/x.exe"},
       .error = kBadFile},
      {.name = "empty", .installer = {.body = ""}, .sha256 = Sha256Hex(""), .error = kIncomplete},
  };
  const std::string path = InstallerPath("0.1.6");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string target = dir / "data/updates";
    site_->Set(path, c.installer);
    // size stays unset and the good rows still pass, so the download does not depend on the size
    // found by the check.
    Release r{.supported = true,
              .available = true,
              .current_version = "0.1.5.5",
              .version = "0.1.6",
              .download_url = site_->url() + path,
              .sha256 = c.sha256};
    auto got = Download(Soon(), target, site_->Client(), r);
    // Listed before the rows split, because the folder must exist after a failed download as well.
    auto listed = platform::ListDir(target);
    ASSERT_TRUE(listed) << "the folder is made";
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(listed->empty()) << "nothing left behind";
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // Exactly one entry means that no partial or temporary file stays beside the installer.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(*got, target + "/" + (*listed)[0].name);
    // CleanupUpdateArtifacts finds leftovers by this prefix, so the two must change together.
    EXPECT_TRUE((*listed)[0].name.starts_with("Quillmark-update-"));
    EXPECT_TRUE((*listed)[0].name.ends_with(".exe"));
    EXPECT_EQ(testing::ReadAll(*got), kInstaller);
    EXPECT_EQ(*platform::FileMode(*got), 0700u);
    EXPECT_EQ(*platform::FileMode(target), 0700u);
  }
}

TEST_F(ReleaseTest, DownloadRefusesWhatIsNoOffer) {
  struct Case {
    const char* name;
    Release release;
    const char* error;
  };
  // Passes the offer and address checks. Nothing is expected to listen on port 1, so the unchanged
  // release fails at connecting; the other rows break one field each.
  const Release good{.supported = true,
                     .available = true,
                     .current_version = "0.1.5.5",
                     .version = "0.1.6",
                     .download_url = "https://127.0.0.1:1/downloads/x.exe",
                     .sha256 = kSum};
  // Changes a copy, so good stays intact for the rows that follow.
  auto with = [&](auto change) {
    Release r = good;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"not newer", with([](Release& r) { r.available = false; }), kNothingToInstall},
      {"no address", with([](Release& r) { r.download_url.clear(); }), kNothingToInstall},
      {"no checksum", with([](Release& r) { r.sha256.clear(); }), kNothingToInstall},
      {"plain http", with([](Release& r) { r.download_url = "http://127.0.0.1:1/x.exe"; }), kUnsafeURL},
      {"a login in the address",
       with([](Release& r) { r.download_url = "https://u:p@127.0.0.1:1/x.exe"; }), kUnsafeURL},
      {"nobody answers", good, kDownloadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto got = Download(Soon(), dir / "updates", site_->Client(), c.release);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    auto listed = platform::ListDir(dir / "updates");
    // The folder may or may not exist after a refusal; either is accepted as long as it holds no
    // file.
    EXPECT_TRUE(!listed || listed->empty());
  }
}

TEST(ReleaseJSONTest, KeysThePageReads) {
  // The comparison is of the exact text, so key names, their order and the spacing are fixed along
  // with the values.
  EXPECT_EQ(EncodeRelease({.supported = true,
                           .available = true,
                           .current_version = "0.1.5.5",
                           .version = "0.1.6",
                           .download_url = "https://q.example/d.exe",
                           .sha256 = "ab",
                           .size = 42}),
            R"({"supported":true,"available":true,"current_version":"0.1.5.5","version":"0.1.6",)"
            R"("download_url":"https://q.example/d.exe","sha256":"ab","size":42})");
}

}  // namespace
}  // namespace quillmark::updater
