#include "testing/test_env.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillmark::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmark-test-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void IsolateHome() {
  // Lives for the whole run and goes at exit, unless the exiting process is a forked
  // child that still shares it with its parent.
  static TempDir* home = new TempDir();
  static const pid_t owner = getpid();
  static const bool registered = [] {
    return std::atexit([] {
      if (getpid() == owner) delete home;
    }) == 0;
  }();
  (void)registered;
  setenv("HOME", home->path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home->path() + "/.config").c_str(), 1);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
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

std::vector<std::string> EnvironmentWithoutKeyring(const std::string& dir) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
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

}  // namespace quillmark::testing
