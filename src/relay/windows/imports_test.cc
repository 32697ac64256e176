// The Windows relay loads nothing beyond the system's own DLLs: agents start it on every
// hook, and a runtime DLL beside it would be one more file to find and load each time.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace quillmark {
namespace {

// The DLL names in a PE file's import directory, in lower case.
std::set<std::string> ImportedDLLs(const std::string& image) {
  std::set<std::string> out;
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
  if (image.size() < sizeof *dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return out;
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const auto* sections = IMAGE_FIRST_SECTION(nt);
  auto offset = [&](DWORD rva) -> size_t {
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
      const auto& s = sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.Misc.VirtualSize) {
        return rva - s.VirtualAddress + s.PointerToRawData;
      }
    }
    return 0;
  };
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image.data() +
                                                                  offset(dir.VirtualAddress));
       d->Name != 0; ++d) {
    std::string name(image.data() + offset(d->Name));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.insert(name);
  }
  return out;
}

TEST(Relay, ExecutableNeedsNothingButSystemDLLs) {
  auto image = platform::ReadFile(QUILLMARK_EXE, 64 << 20);
  ASSERT_TRUE(image) << image.error().message();
  const std::set<std::string> system = {"kernel32.dll", "advapi32.dll", "ws2_32.dll",
                                        "iphlpapi.dll", "msvcrt.dll",   "bcrypt.dll",
                                        "ntdll.dll"};
  const auto imported = ImportedDLLs(*image);
  ASSERT_TRUE(imported.count("kernel32.dll")) << "no import table read";
  std::string other;
  for (const auto& dll : imported) {
    if (!system.count(dll)) other += dll + " ";
  }
  EXPECT_EQ(other, "") << "libraries the relay must not load";
}

}  // namespace
}  // namespace quillmark
