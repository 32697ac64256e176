// Self-update under Wine, from the release check to the installed program started again.
// The product website is release_site.py on the build machine (a CTest fixture); its
// certificate is trusted in the prefix's user root store only while the test runs.
#include <windows.h>

#include <tlhelp32.h>
#include <wincrypt.h>
#undef CopyFile  // windows.h's name for CopyFileW; the updater's own is meant here

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/process.h"
#include "platform/windows/registry.h"
#include "platform/windows/wide.h"
#include "testing/raw_http.h"
#include "testing/test_env.h"
#include "updater/handoff.h"
#include "updater/release.h"
#include "updater/update_result.h"

namespace quillmark {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The site's certificate in the current user's root store, for this object's lifetime.
// Each change is written out when its store closes: WinHTTP opens the store afresh.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::string& pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
      return;
    }
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr)) {
      return;
    }
    cert_ = CertCreateCertificateContext(X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size);
    HCERTSTORE store = Root();
    if (!cert_ || !store) return;
    added_ =
        CertAddCertificateContextToStore(store, cert_, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
  }
  ~TrustedCertificate() {
    (void)Remove();
    if (cert_) CertFreeCertificateContext(cert_);
  }
  // Takes the certificate out again; whether the store no longer holds it.
  bool Remove() {
    if (!added_) return true;
    HCERTSTORE store = Root();
    if (!store) return false;
    if (PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                          CERT_FIND_EXISTING, cert_, nullptr)) {
      added_ = !CertDeleteCertificateFromStore(found);  // frees found too
    }
    CertCloseStore(store, 0);
    if (added_) return false;
    store = Root();
    PCCERT_CONTEXT left =
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert_, nullptr);
    if (left) CertFreeCertificateContext(left);
    CertCloseStore(store, 0);
    return !left;
  }
  bool added() const { return added_; }

 private:
  static HCERTSTORE Root() {
    // The user's own part of the root store: the whole one is a collection, which Wine
    // deletes nothing from.
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         L"Root");
  }
  PCCERT_CONTEXT cert_ = nullptr;
  bool added_ = false;
};

constexpr char kUninstall[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillmark";

#ifndef INSTANCE_BUILT
// Lines of a file that another process appends to, once it has count of them.
std::vector<std::string> WaitForLines(const std::string& path, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1200; ++i) {
    lines.clear();
    if (auto text = platform::ReadFile(path, 1 << 16)) {
      size_t start = 0;
      for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text->substr(start, nl - start));
      }
    }
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(100ms);
  }
  return lines;
}

// The updater's own chain, with a stand-in for the instance's program.
TEST(WindowsUpdate, ChecksDownloadsHandsOverAndStartsTheNewVersion) {
  const std::string site = UPDATE_SITE;
  TrustedCertificate trust(testing::ReadAll(platform::JoinPath(site, "cert.pem")));
  ASSERT_TRUE(trust.added());
  const std::string origin =
      "https://localhost:" + testing::ReadAll(platform::JoinPath(site, "port"));

  testing::TempDir tmp;
  const std::string dir = platform::JoinPath(tmp.path(), "Programs\\Quillmark");
  const std::string data = platform::JoinPath(tmp.path(), "data");
  auto installed = platform::RunProcess({.argv = {INSTALLER, "/S", "/D=" + dir}, .timeout = 120s});
  ASSERT_TRUE(installed && installed->exit_code == 0);
  const std::string instance = platform::JoinPath(dir, updater::kHelperProgram);
  // The stand-in takes the instance program's place; the newer installer brings it too.
  (void)platform::Remove(instance);
  ASSERT_TRUE(updater::CopyFile(STAND_IN, instance));

  // The offer: the newer installer, its size and its hash, over verified TLS.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  auto found = updater::Check(deadline, origin, QUILLMARK_VERSION, "windows", nullptr, "amd64");
  ASSERT_TRUE(found.status) << found.status.error().message();
  const updater::Release& release = found.release;
  ASSERT_TRUE(release.available);
  EXPECT_EQ(release.version, NEW_VERSION);
  const std::string offered =
      platform::JoinPath(site, "www\\downloads\\Quillmark-" NEW_VERSION "-windows-amd64-setup.exe");
  EXPECT_EQ(release.sha256, updater::FileSHA256(offered).value());
  EXPECT_EQ(release.size, static_cast<int64_t>(testing::ReadAll(offered).size()));

  auto downloaded =
      updater::Download(deadline, platform::JoinPath(data, updater::kUpdateDir), nullptr, release);
  ASSERT_TRUE(downloaded) << downloaded.error().message();

  // The running instance, started through the entry as at login, hands over and quits.
  const std::string started = platform::JoinPath(dir, "started.txt");
  auto entry =
      platform::Child::Start({.argv = {platform::JoinPath(dir, "Quillmark.exe"), "--background"}});
  ASSERT_TRUE(entry);
  const int entry_pid = entry->pid();
  const auto before = WaitForLines(started, 1);
  ASSERT_EQ(before.size(), 1u);
  const int pid = std::stoi(before[0]);
  EXPECT_EQ(before[0], std::to_string(pid) + " --background");
  updater::HandOff h{.pid = pid,
                     .installer = *downloaded,
                     .data_dir = data,
                     .current_version = QUILLMARK_VERSION,
                     .new_version = release.version,
                     .sha256 = release.sha256};
  auto launched = updater::LaunchUpdateInstaller(h, instance);
  ASSERT_TRUE(launched) << launched.error().message();
  const std::wstring stop = L"Local\\QuillmarkStop-" + std::to_wstring(pid);
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, stop.c_str());
  ASSERT_TRUE(event);
  SetEvent(event);
  CloseHandle(event);
  ASSERT_TRUE(entry->Wait(60s));

  // The helper waited for the entry, which holds Quillmark.exe until the instance has
  // ended, and it started the installed entry again, which started the instance. Under
  // Wine every process, however detached, keeps the Unix standard error of the one that
  // started it, here CTest's pipe, and CTest waits for the last holder to end: an
  // instance the update starts must end with the test (the stand-in's ends at once).
  const auto helper = WaitForLines(platform::JoinPath(data, "updates\\helper.txt"), 1);
  ASSERT_EQ(helper.size(), 1u);
  EXPECT_NE(helper[0].find(std::string(" ") + updater::kApplyUpdateMode + " " +
                           std::to_string(entry_pid) + " "),
            std::string::npos)
      << helper[0];
  const auto after = WaitForLines(started, 2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].find_first_not_of("0123456789"), std::string::npos)
      << "started without arguments: " << after[1];
  EXPECT_EQ(platform::ReadUserString(kUninstall, "DisplayVersion").value(), NEW_VERSION)
      << "the new installer ran";
  EXPECT_FALSE(platform::IsRegularFile(*downloaded)) << "the installer goes after an update";
  // What the next start shows, once.
  const updater::UpdateResult result = updater::ConsumeUpdateResult(data);
  EXPECT_EQ(result.message, "Quillmark 已从 v" QUILLMARK_VERSION " 更新到 v" NEW_VERSION "。");
  EXPECT_FALSE(result.error);

  const std::string requests = testing::ReadAll(platform::JoinPath(site, "requests.log"));
  for (const std::string want :
       {"GET /download?desktop-update=" QUILLMARK_VERSION,
        "HEAD /downloads/Quillmark-" NEW_VERSION "-windows-amd64-setup.exe",
        "GET /downloads/Quillmark-" NEW_VERSION "-windows-amd64-setup.exe.sha256",
        "GET /downloads/Quillmark-" NEW_VERSION "-windows-amd64-setup.exe\n"}) {
    EXPECT_NE(requests.find(want), std::string::npos) << want << " in\n" << requests;
  }

  EXPECT_TRUE(trust.Remove()) << "the test's certificate is trusted by the test only";
  auto removed = platform::RunProcess(
      {.argv = {platform::JoinPath(dir, "Uninstall.exe"), "/S", "_?=" + dir}, .timeout = 120s});
  EXPECT_TRUE(removed && removed->exit_code == 0);
}

#else
// The processes running one of the installed programs, by process id and file name.
std::vector<std::pair<int, std::string> > RunningFrom(const std::string& dir) {
  std::vector<std::pair<int, std::string> > found;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    const int pid = static_cast<int>(e.th32ProcessID);
    auto path = platform::ProcessImagePath(pid);
    if (path && _stricmp(platform::DirName(*path).c_str(), dir.c_str()) == 0) {
      found.emplace_back(pid, platform::BaseName(*path));
    }
  }
  CloseHandle(snap);
  return found;
}

// ui.json of a running instance once it names another token than before.
json WaitForPage(const std::string& run, const std::string& before) {
  for (int i = 0; i < 1200; ++i) {
    if (auto text = platform::ReadFile(platform::JoinPath(run, "ui.json"), 1 << 16)) {
      json ui = json::parse(*text, nullptr, false);
      if (ui.is_object() && ui.contains("token") && ui["token"] != before) return ui;
    }
    std::this_thread::sleep_for(100ms);
  }
  return json();
}

testing::RawResponse Call(const json& ui, const std::string& op) {
  const std::string url = ui["url"];
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  return testing::RawExchange(port,
                              "POST /bridge/" + op +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nAuthorization: Bearer " + ui["token"].get<std::string>() +
                                  "\r\nContent-Type: application/json\r\nContent-Length: "
                                  "2\r\nConnection: close\r\n\r\n[]",
                              60s);
}

// The installed instance, started through the entry as at login: asked through its page
// to update, it downloads, hands over and quits; the next start shows the result.
TEST(WindowsUpdate, AnInstalledInstanceUpdatesItselfAndTheNextStartSaysSo) {
  const std::string site = UPDATE_SITE;
  TrustedCertificate trust(testing::ReadAll(platform::JoinPath(site, "cert.pem")));
  ASSERT_TRUE(trust.added());
  testing::TempDir tmp;
  const std::string dir = platform::JoinPath(tmp.path(), "Programs\\Quillmark");
  const std::string home = platform::JoinPath(tmp.path(), "home");
  const std::string roaming = platform::JoinPath(home, "AppData\\Roaming");
  ASSERT_TRUE(platform::MakeDirs(roaming, 0700));
  auto installed = platform::RunProcess({.argv = {INSTALLER, "/S", "/D=" + dir}, .timeout = 120s});
  ASSERT_TRUE(installed && installed->exit_code == 0);

  std::vector<std::string> env;
  for (const auto& v : platform::Environment()) {
    if (!v.starts_with("USERPROFILE=") && !v.starts_with("APPDATA=")) env.push_back(v);
  }
  env.push_back("USERPROFILE=" + home);
  env.push_back("APPDATA=" + roaming);
  env.push_back("QUILLMARK_RELEASE_URL=https://localhost:" +
                testing::ReadAll(platform::JoinPath(site, "port")));
  auto entry = platform::Child::Start(
      {.argv = {platform::JoinPath(dir, "Quillmark.exe"), "--background"}, .env = env});
  ASSERT_TRUE(entry);
  const std::string run = platform::JoinPath(home, ".quillmark\\run");
  const json first = WaitForPage(run, "");
  ASSERT_TRUE(first.is_object()) << "the instance did not start";

  auto asked = Call(first, "InstallUpdate");
  EXPECT_EQ(asked.status, 200) << asked.head << asked.body;
  EXPECT_EQ(asked.body, R"({"result":null})");
  EXPECT_NE(
      platform::WaitForProcessEnd(entry->pid(), 120s).value_or(platform::ProcessWait::kTimedOut),
      platform::ProcessWait::kTimedOut)
      << "the instance quits for the installer";
  ASSERT_TRUE(entry->Wait(10s));

  const json second = WaitForPage(run, first["token"]);
  ASSERT_TRUE(second.is_object()) << "no instance after the update";
  auto snapshot = Call(second, "Snapshot");
  ASSERT_EQ(snapshot.status, 200) << snapshot.head << snapshot.body;
  const json state = json::parse(snapshot.body, nullptr, false);
  ASSERT_TRUE(state.is_object()) << snapshot.body;
  EXPECT_EQ(state["result"]["notice"],
            "Quillmark 已从 v" QUILLMARK_VERSION " 更新到 v" NEW_VERSION "。");
  EXPECT_EQ(state["result"]["notice_error"], false);
  EXPECT_EQ(platform::ReadUserString(kUninstall, "DisplayVersion").value(), NEW_VERSION);

  // Under Wine the new instance holds CTest's pipe (its Unix standard error) until it
  // ends: it is asked to stop, and the programs that started it end with it. Without a
  // desktop the instance is the headless one; the entry and quillmark-desktop only hand
  // on to it.
  const auto running = RunningFrom(dir);
  size_t instances = 0;
  for (const auto& [pid, name] : running) {
    if (_stricmp(name.c_str(), "Quillmark.exe") == 0) continue;
    if (_stricmp(name.c_str(), "quillmark-headless.exe") == 0) ++instances;
    const std::wstring stop = L"Local\\QuillmarkStop-" + std::to_wstring(pid);
    if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, stop.c_str())) {
      SetEvent(event);
      CloseHandle(event);
    }
  }
  EXPECT_EQ(instances, 1u) << "one instance after the update";
  for (const auto& [pid, name] : running) {
    EXPECT_NE(platform::WaitForProcessEnd(pid, 60s).value_or(platform::ProcessWait::kTimedOut),
              platform::ProcessWait::kTimedOut)
        << name;
  }

  EXPECT_TRUE(trust.Remove()) << "the test's certificate is trusted by the test only";
  auto removed = platform::RunProcess(
      {.argv = {platform::JoinPath(dir, "Uninstall.exe"), "/S", "_?=" + dir}, .timeout = 120s});
  EXPECT_TRUE(removed && removed->exit_code == 0);
}
#endif

}  // namespace
}  // namespace quillmark
