// The user's environment on Windows: the profile folder, the roaming application data
// folder, the user's security identifier, the installer's record in the registry.
#include <windows.h>

#include <sddl.h>
#include <shlobj.h>

#include <time.h>
#include <string>

#include "platform/env.h"
#include "platform/windows/registry.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

namespace {

// Loaded only when the environment lacks the folder: shell32 and ole32 would cost the
// relay their start-up on every hook.
std::optional<std::string> KnownFolder(const GUID& id) {
  HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE ole = LoadLibraryExW(L"ole32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  using GetPath = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using Free = void(WINAPI*)(LPVOID);
  auto get = shell ? reinterpret_cast<GetPath>(
                         reinterpret_cast<void*>(GetProcAddress(shell, "SHGetKnownFolderPath")))
                   : nullptr;
  auto free =
      ole ? reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(ole, "CoTaskMemFree")))
          : nullptr;
  std::optional<std::string> out;
  wchar_t* path = nullptr;
  if (get && free && get(id, 0, nullptr, &path) == S_OK && path) out = Narrow(path);
  if (free && path) free(path);
  return out;
}

}  // namespace

std::optional<std::string> Getenv(const char* name) {
  const std::wstring w = Wide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    SetLastError(0);
    const DWORD n = GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(n);
  }
}

// Through the C library, which follows TZ when it is set, as on other systems, and the
// system's time zone otherwise.
int LocalOffsetMinutes(std::chrono::system_clock::time_point t) {
  const __time64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  _tzset();
  struct tm local;
  if (_localtime64_s(&local, &secs) != 0) return 0;
  const __time64_t as_utc = _mkgmtime64(&local);
  if (as_utc == -1) return 0;
  return static_cast<int>((as_utc - secs) / 60);
}

// %USERPROFILE% (which tests point elsewhere), else the profile folder.
Result<std::string> HomeDir() {
  if (auto h = Getenv("USERPROFILE")) return *h;
  if (auto h = KnownFolder(FOLDERID_Profile)) return *h;
  return Fail("home directory not found");
}

// The roaming application data folder: %APPDATA%, else the known folder.
Result<std::string> ConfigDir() {
  if (auto a = Getenv("APPDATA")) return *a;
  if (auto a = KnownFolder(FOLDERID_RoamingAppData)) return *a;
  return Fail("application data folder not found");
}

// The user's security identifier, e.g. "S-1-5-21-…".
std::string UserID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::string out;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
      out = Narrow(text);
      LocalFree(text);
    }
  }
  CloseHandle(token);
  return out;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return std::unexpected(WinError("GetModuleFileName", ""));
  buf.resize(n);
  return Narrow(buf);
}

// HKEY_CURRENT_USER\Software\Quillmark, value InstallDir, as the installer writes it.
Result<std::string> InstallDirectory() {
  auto dir = ReadUserString("Software\\Quillmark", "InstallDir");
  if (!dir) return std::unexpected(dir.error());
  return dir->value_or("");
}

const char* const kOSName = "windows";

std::string HostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return Narrow(std::wstring_view(buf, n));
}

std::vector<std::string> Environment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
    // "=C:=C:\dir" entries are the shell's per-drive folders, not variables.
    if (*e != L'=') out.push_back(Narrow(e));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

}  // namespace quillmark::platform
