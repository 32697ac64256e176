// Which Codex installation ran a hook, told by the relay from its own ancestors, and the
// stamp that carries the answer inside the Codex payload, with the path rules and the
// runtime identifier Codex discovery shares. Linked into the relay: libc,
// the platform layer and header-only code only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs.h"

namespace quillmark::relay {

inline constexpr std::string_view kEditionDesktop = "desktop";
inline constexpr std::string_view kEditionCLI = "cli";

// Which installation ran a hook; all empty when that cannot be told. The relay adds it
// to Codex payloads as "_quillmark_origin".
struct Origin {
  std::string runtime_id;  // "runtime_id"
  std::string edition;     // "edition"
  std::string cli;         // "cli"
  std::string home;        // "home"

  bool operator==(const Origin&) const = default;
};

inline constexpr std::string_view kOriginMember = "_quillmark_origin";

// Compact JSON with the keys above in that order.
void AppendOrigin(std::string& out, const Origin& origin);
std::string EncodeOrigin(const Origin& origin);

// 24 lowercase hex digits from the edition, the cleaned paths and the executable's size
// and modification time: it changes whenever the executable is replaced. Letter case is
// folded only where the file system ignores it.
std::string RuntimeID(std::string_view edition, std::string_view cli, std::string_view home,
                      bool ignore_case = platform::kPathsIgnoreCase);

// Lexical cleaning, without looking at the disk: repeated and trailing separators and
// "." elements go, and ".." removes the element before it. A ".." at the root is
// dropped; one in a relative path with nothing left to remove stays. "" becomes ".".
std::string CleanPath(std::string_view path);
// Both paths cleaned, then compared; without regard to letter case only where the file
// system ignores it.
bool SamePath(std::string_view a, std::string_view b,
              bool ignore_case = platform::kPathsIgnoreCase);
bool IsAbsPath(std::string_view path);

// The desktop app's window executable (Windows: Codex.exe in an OpenAI.Codex_ package
// under WindowsApps); never a command-line runtime.
bool DesktopGUI(std::string_view path);

// Codex has a desktop edition only on Windows.
#if defined(_WIN32)
inline constexpr bool kDesktopEditionExists = true;
#else
inline constexpr bool kDesktopEditionExists = false;
#endif

// The origin of the hook that started this process; empty when it cannot be told.
Origin HookOrigin();

// Executable paths of this process's ancestors, nearest first, at most 16; the walk
// stops at a process whose parent or image cannot be read.
std::vector<std::string> AncestorPaths();

// The first ancestor named "codex" (or "codex.exe", any case) that is not the desktop
// window is the executable that ran the hook. With a desktop edition, the desktop app's
// own command-line executable counts only below its window executable. Empty unless
// home is absolute.
Origin ClassifyOrigin(const std::vector<std::string>& ancestors, std::string_view home,
                      std::string_view local_app_data,
                      bool desktop_edition = kDesktopEditionExists);

inline constexpr size_t kMaxStampedPayload = 262144;

// A Codex payload that is a JSON object comes back re-encoded compactly with its members
// in byte order of their keys (a repeated key keeps its last value), any
// "_quillmark_origin" dropped and, when the origin has an edition, the one from
// origin_of_hook added. Anything else comes back unchanged, and origin_of_hook is not
// asked. Over kMaxStampedPayload bytes the stamp is left out; still over: "payload too
// large".
Result<std::string> StampOrigin(std::string payload, const std::function<Origin()>& origin_of_hook);

}  // namespace quillmark::relay
