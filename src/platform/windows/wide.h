// Windows helpers of the platform layer: UTF-8 ⇄ UTF-16, handles kept in the int slots
// of the portable classes, and Win32 errors as Error values.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmark::platform {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Kernel handles fit in 32 bits (Windows keeps them so for 32-bit processes), so the
// portable classes keep them in their int: -1 is INVALID_HANDLE_VALUE.
inline int HandleToInt(HANDLE h) { return h == nullptr ? -1 : static_cast<int>(HandleToLong(h)); }
inline HANDLE IntToHandle(int fd) { return LongToHandle(fd); }

// argv as one command line for CreateProcessW, each argument quoted as the C runtime
// reads it back.
std::wstring CommandLine(const std::vector<std::string>& argv);

// "<op> <what>: <system message>".
Error WinError(std::string_view op, std::string_view what, DWORD err = GetLastError());

}  // namespace quillmark::platform
