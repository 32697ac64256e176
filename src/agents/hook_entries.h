// Quillmark's own entries in an agent's hooks object (event name -> array of entries,
// each entry holding a "hooks" array of commands). A hook is Quillmark's when its
// command contains the agent's marker; everything else is the user's and is never
// removed, reordered or rewritten.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ordered_json.h"

namespace quillmark {

// Missing, empty or blank files read as an empty object.
Result<OrderedObject> ReadOrderedSettings(const std::string& path);
// Indented with two spaces, through the backup-keeping atomic write (0644 for new files).
[[nodiscard]] Status WriteOrderedSettings(const std::string& path, const OrderedObject& object);

// The elements of one event's value as raw JSON texts. Missing, empty or null is no
// entries; anything but an array fails with "期望数组,实际是<kind>".
Result<std::vector<std::string>> HookEntries(std::string_view raw_event);

// The time limit, in seconds, of the hooks Quillmark adds.
inline constexpr int kHookTimeout = 5;

// {"hooks":[{"command":<command>,"timeout":<timeout>,"type":"command"}]}
Result<std::string> NewManagedEntry(std::string_view command, int timeout = kHookTimeout);

bool EntryHasManagedHook(std::string_view entry, std::string_view marker);

struct SyncedEntry {
  std::string entry;
  bool found = false;    // the entry holds a managed hook
  bool changed = false;  // some managed hook's command was rewritten
};
// Gives every managed hook of the entry the current command, in place, and with
// max_timeout a time limit no longer than that.
SyncedEntry SyncEntryCommand(std::string_view entry, std::string_view marker,
                             std::string_view command, std::optional<int> max_timeout = {});

struct StrippedEntry {
  std::string entry;
  bool keep = true;  // false: only managed hooks were in it, drop it
};
StrippedEntry StripManagedHooks(std::string_view entry, std::string_view marker);

// Decides about an event whose value is not an array: an error aborts the install,
// success skips the event.
using RefusalFunc = std::function<Status(std::string_view event, const Error& error)>;

// Event name -> the longest time limit, in seconds, the agent accepts for its hooks
// without a complaint.
using TimeoutLimits = std::map<std::string, int, std::less<>>;

// Adds or repairs the managed hook of each named event, in the given order. Nothing
// but the events object is touched; on error it may be partly changed, so callers
// write their file only after success.
[[nodiscard]] Status InstallManagedHooks(OrderedObject& events,
                                         const std::vector<std::string>& event_names,
                                         std::string_view marker, std::string_view command,
                                         const RefusalFunc& refuse,
                                         const TimeoutLimits& limits = {});

// Removes every managed hook from every event; entries and events left empty go too.
// Events whose value is not an array are left alone.
[[nodiscard]] Status UninstallManagedHooks(OrderedObject& events, std::string_view marker);

bool HasManagedHook(const OrderedObject& events, const std::vector<std::string>& event_names,
                    std::string_view marker);

// "<parent>.<event> <error>;无法安全追加 Quillmark hook,请先手动改成数组形式后重试"
RefusalFunc RefuseNonArrayEvent(std::string parent);

// The read-modify-write of an agent's JSON settings file whose top-level member
// "hooks" is the events object. Nothing is written when a refusal or decoding error
// stops the change, nor when the document comes out unchanged.
[[nodiscard]] Status InstallHooksFile(const std::string& path,
                                      const std::vector<std::string>& event_names,
                                      std::string_view marker, std::string_view command,
                                      const TimeoutLimits& limits = {});
// A missing file, or one without a "hooks" object, is left as it is.
[[nodiscard]] Status UninstallHooksFile(const std::string& path, std::string_view marker);
// Read errors are reported; a "hooks" member that is not an object reads as not installed.
Result<bool> HooksFileHasManagedHook(const std::string& path,
                                     const std::vector<std::string>& event_names,
                                     std::string_view marker);

// The executable a hook command starts: the given path trimmed, else the running
// executable; with forward slashes either way.
std::string ResolveBinaryPath(std::string_view path);

// The path in double quotes with \ " $ ` escaped, safe inside sh -c and bash -c.
std::string QuotePathForShell(std::string_view path);

// The command lines an agent runs; exe is already resolved, relay_word is
// "quillmark-hook-" followed by the agent id (which also serves as the marker).
// POSIX shells: "<quoted exe> <relay word>".
std::string PosixHookCommand(std::string_view exe, std::string_view relay_word);
// Windows PowerShell: powershell.exe -NoProfile -NonInteractive -Command "& '<exe>' <relay
// word>", with backslashes as forward slashes and single quotes doubled.
std::string PowerShellHookCommand(std::string_view exe, std::string_view relay_word);
// The form this platform's agents run: PowerShell on Windows, the POSIX form elsewhere.
std::string HookCommandLine(std::string_view exe, std::string_view relay_word);

}  // namespace quillmark
