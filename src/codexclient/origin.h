// Which Codex installation ran a hook, told by the relay from its own ancestors, and the
// stamp that carries the answer inside the Codex payload. Linked into the relay: libc,
// the platform layer and header-only code only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codexclient/status.h"
#include "common/error.h"

namespace quillmark::codexclient {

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
std::vector<std::string> ancestorPaths();

// The first ancestor named "codex" (or "codex.exe", any case) that is not the desktop
// window is the executable that ran the hook. With a desktop edition, the desktop app's
// own command-line executable counts only below its window executable. Empty unless
// home is absolute.
Origin classifyOrigin(const std::vector<std::string>& ancestors, std::string_view home,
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

}  // namespace quillmark::codexclient
