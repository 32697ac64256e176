/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into Error values. Each
 * conversion calls the system twice, first for the size and then to fill a string of exactly that
 * size. WinError relies on Narrow to bring the system's message into UTF-8.
 */
#include "platform/windows/wide.h"

namespace quillmark::platform {

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The explicit length keeps a terminator out of the count: the two bytes of "é" give n = 1.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

Error WinError(std::string_view op, std::string_view what, DWORD err) {
  std::string m(op);
  if (!what.empty()) {
    m += ' ';
    m += what;
  }
  m += ": ";
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text),
      0, nullptr);
  std::string reason = n > 0 ? Narrow(std::wstring_view(text, n)) : std::string();
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied".
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  // Also reached when the system has no English text for the code: 5 would then read "error 5".
  if (reason.empty()) reason = "error " + std::to_string(err);
  m += reason;
  const bool full = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
  return Error(std::move(m), full ? Error::Kind::kNoSpace : Error::Kind::kDefault);
}

}  // namespace quillmark::platform
