/*
 * Prepares the surroundings tests run in: scratch folders, environment variables changed for a
 * scope or for the whole run, files read and written whole, and a throwaway certificate. The
 * environment helpers go through setenv and unsetenv, which are defined here for Windows, so their
 * callers are written once for both systems. The environment is shared by the whole process, so
 * nested overrides of one variable must end in reverse order, or an outer value comes back too
 * early.
 */
#include "testing/test_env.h"

#ifdef _WIN32
#include <process.h>
#include <stdlib.h>

#include "platform/windows/wide.h"
#else
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/process.h"

namespace quillmark::testing {

namespace {

#ifdef _WIN32
// _wputenv_s changes the system's copy of the environment too, which platform::Getenv
// reads; values are UTF-8 here, as everywhere in the code.
int setenv(const char* name, const char* value, int) {
  return _wputenv_s(platform::Wide(name).c_str(), platform::Wide(value).c_str());
}
// _wputenv_s removes a variable when its value is empty, so on Windows setting "" and unsetting
// come to the same thing.
int unsetenv(const char* name) { return _wputenv_s(platform::Wide(name).c_str(), L""); }
int getpid() { return _getpid(); }
#endif

platform::ScratchDir NewScratchDir() {
  auto dir = platform::ScratchDir::Create("quillmark-test-");
  // TempDir's constructor has no result to report a failure through, so the run ends here.
  if (!dir) std::abort();
  return std::move(*dir);
}

}  // namespace

TempDir::TempDir() : dir_(NewScratchDir()) {}

TempDir::~TempDir() = default;

Result<std::string> ReadFirstLine(platform::PipedChild& child,
                                  std::chrono::steady_clock::time_point deadline) {
  std::string out;
  while (out.find('\n') == std::string::npos) {
    char buf[256];
    auto got = child.Read(buf, sizeof buf, deadline);
    if (!got) return std::unexpected(got.error());
    if (got->timed_out) return Fail("no line before the deadline");
    if (got->n == 0) return Fail("no line before the output ended");
    out.append(buf, got->n);
  }
  // Bytes that arrived after the line break in the same read are dropped: "ready\nmore" gives
  // "ready", and a later Read on the child will not see "more".
  return out.substr(0, out.find('\n'));
}

void IsolateHome() {
  // Lives for the whole run and goes at exit, unless the exiting process is a forked
  // child that still shares it with its parent.
  static TempDir* home = new TempDir();
  // Taken in the process that first calls this; a forked child inherits the value but has another
  // getpid(), so its exit leaves the folder alone.
  static const int owner = getpid();
  // A static initialiser runs once, so repeated calls register one exit handler. The inner lambda
  // can use home and owner without capturing them because they are static, and atexit accepts only
  // a plain function.
  static const bool registered = [] {
    return std::atexit([] {
      if (getpid() == owner) delete home;
    }) == 0;
  }();
  (void)registered;
  setenv("HOME", home->path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home->path() + "/.config").c_str(), 1);
#ifdef _WIN32
  setenv("USERPROFILE", home->path().c_str(), 1);
  setenv("APPDATA", (home->path() + "\\AppData\\Roaming").c_str(), 1);
#endif
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells a variable that was unset from one that was empty. The old value is copied before
  // setenv, which may invalidate the pointer from getenv.
  had_ = old != nullptr;
  if (had_) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedHome::ScopedHome(const std::string& path)
    : home_("HOME", path)
#ifdef _WIN32
      ,
      profile_("USERPROFILE", path)
#endif
{
}

ScopedConfigHome::ScopedConfigHome(const std::string& path)
    : config_("XDG_CONFIG_HOME", path)
#ifdef _WIN32
      ,
      appdata_("APPDATA", path)
#endif
{
}

std::vector<std::string> EnvironmentWithoutKeyring(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // The '=' makes the whole name match: "DISPLAY=:0" is dropped, "DISPLAYS=1" stays. Dropping
    // the old bus address leaves the child only the one added below.
    if (v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("DISPLAY=")) continue;
    env.emplace_back(v);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir + "/no-bus");
  env.push_back("QUILLMARK_KEYRING_PROBE=1");
  return env;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// EC keys are quick to make.
Status MakeTestCertificate(const std::string& dir, std::string& cert, std::string& key) {
  // Both paths are set before any step that can fail, so the caller has them even on an error.
  cert = dir + "/cert.pem";
  key = dir + "/key.pem";
  platform::ProcessSpec spec;
  spec.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
               "-days", "2", "-subj", "/CN=localhost",
               "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"};
  auto openssl = platform::LookPath("openssl");
  if (!openssl) return Fail("openssl not found");
  spec.argv[0] = *openssl;
  spec.timeout = std::chrono::seconds(60);
  auto r = platform::RunProcess(spec);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return Fail("openssl req failed: " + r->err);
  return Ok();
}

}  // namespace quillmark::testing
