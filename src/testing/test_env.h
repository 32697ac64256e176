// Test fixtures: temporary folders, a private home directory, a test certificate.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace quillmark::testing {

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return platform::JoinPath(path(), name); }

 private:
  platform::ScratchDir dir_;
};

// Points HOME and XDG_CONFIG_HOME at a folder of this process's own.
void IsolateHome();

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// The user's home folder for one scope: HOME, and on Windows USERPROFILE, which the
// platform layer reads there.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& path);

 private:
  ScopedEnv home_;
#ifdef _WIN32
  ScopedEnv profile_;
#endif
};

// The user's configuration folder for one scope: XDG_CONFIG_HOME, and on Windows APPDATA
// (the roaming folder), so that the data folder is path/Quillmark on either system.
class ScopedConfigHome {
 public:
  explicit ScopedConfigHome(const std::string& path);

 private:
  ScopedEnv config_;
#ifdef _WIN32
  ScopedEnv appdata_;
#endif
};

// This process's environment with the session bus pointed at a socket under dir that
// does not exist (so no keyring answers), for a probe run in a child process;
// QUILLMARK_KEYRING_PROBE=1 tells the child it is the probe.
std::vector<std::string> EnvironmentWithoutKeyring(const std::string& dir);

// The first line a child prints (without its line break), as programs that announce they
// are ready do; an error when it ends or the deadline passes first.
Result<std::string> ReadFirstLine(platform::PipedChild& child,
                                  std::chrono::steady_clock::time_point deadline);

// The path with the system's separators as '/', for comparing paths on every system.
inline std::string Slashes(std::string path) {
#ifdef _WIN32
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
#endif
  return path;
}

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// A self-signed certificate for 127.0.0.1 and localhost, made with the openssl command;
// cert and key get the paths of its two PEM files in dir. A client that trusts cert alone
// trusts nothing else.
Status MakeTestCertificate(const std::string& dir, std::string& cert, std::string& key);

}  // namespace quillmark::testing
