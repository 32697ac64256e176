/*
 * Reads, writes and deletes string values of the current user, converting names and data between
 * the program's narrow strings and the wide ones Windows takes. An absent key or value is an
 * ordinary outcome when reading or deleting; other failures become errors that name the key and
 * value.
 */
#include <windows.h>

#include "platform/windows/registry.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

Result<std::optional<std::string>> ReadUserString(const std::string& key, const std::string& name) {
  const std::wstring k = Wide(key), n = Wide(name);
  DWORD size = 0;
  // With no buffer, this call only reports the size in bytes; RRF_RT_REG_SZ makes a value of
  // another type an error.
  LSTATUS r =
      RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size);
  if (r == ERROR_FILE_NOT_FOUND || r == ERROR_PATH_NOT_FOUND) return std::nullopt;
  if (r != ERROR_SUCCESS) return std::unexpected(WinError("read registry", key + "\\" + name, r));
  // "ab" with its terminator is 6 bytes, giving 3 + 1 = 4 characters; the trim below cuts them
  // back to 2.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  r = RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(),
                   &size);
  if (r != ERROR_SUCCESS) return std::unexpected(WinError("read registry", key + "\\" + name, r));
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return Narrow(buf);
}

Status WriteUserString(const std::string& key, const std::string& name, const std::string& value) {
  const std::wstring v = Wide(value);
  // The size is in bytes and includes the terminator: (2 + 1) * 2 = 6 for "ab".
  const LSTATUS r =
      RegSetKeyValueW(HKEY_CURRENT_USER, Wide(key).c_str(), Wide(name).c_str(), REG_SZ, v.c_str(),
                      static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  if (r != ERROR_SUCCESS) return std::unexpected(WinError("write registry", key + "\\" + name, r));
  return Ok();
}

Status DeleteUserValue(const std::string& key, const std::string& name) {
  const LSTATUS r = RegDeleteKeyValueW(HKEY_CURRENT_USER, Wide(key).c_str(), Wide(name).c_str());
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND && r != ERROR_PATH_NOT_FOUND) {
    return std::unexpected(WinError("delete registry", key + "\\" + name, r));
  }
  return Ok();
}

}  // namespace quillmark::platform
