/*
 * Stores hooks as files and hands them back later. The file holds nothing but the payload; its
 * name carries the hook id and the agent, and TakeSpool recovers both from there. Spool and
 * TakeSpool share no lock: a file comes into view when its rename gives it a name that Spooled
 * accepts, and it leaves by removal. Both use the sorted list from Spooled, one to drop the oldest
 * files and the other to replay in order.
 */
#include "relay/spool.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/fs.h"
#include "platform/proc.h"
#include "protocol/agents.h"
#include "protocol/runtime_file.h"

namespace quillmark::relay {

namespace {

constexpr std::string_view kSuffix = ".hook";

// <hook id>-<agent>.hook: with the relays' ids, names sort in arrival order.
std::string FileName(std::string_view hook_id, std::string_view agent) {
  // Id "01700000000000000000-4242" and agent "codex" give "01700000000000000000-4242-codex.hook".
  std::string name(hook_id);
  name += '-';
  name += agent;
  name += kSuffix;
  return name;
}

// The hook id a spooled file's name starts with.
std::string HookIDOf(std::string_view name) {
  // The name must have passed AgentOf, which proves that the suffix and a dash are there. The id
  // has a dash of its own, so the split is at the last one: "01700000000000000000-4242-codex"
  // yields "01700000000000000000-4242".
  name.remove_suffix(kSuffix.size());
  return std::string(name.substr(0, name.rfind('-')));
}

// The agent of a spooled file's name; empty when the name is not one of ours.
std::string AgentOf(std::string_view name) {
  // The leading dot marks Spool's temporary files, which also end in the suffix and would
  // otherwise be taken half written.
  if (name.empty() || name[0] == '.' || !name.ends_with(kSuffix)) return {};
  name.remove_suffix(kSuffix.size());
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return {};
  std::string agent(name.substr(dash + 1));
  return protocol::SupportedAgent(agent) ? agent : std::string();
}

// The spooled files, oldest first.
Result<std::vector<std::string>> Spooled(const std::string& dir) {
  auto entries = platform::ListDir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.directory && !AgentOf(e.name).empty()) names.push_back(e.name);
  }
  // Comparing names as text matches the order of their times only because NewHookID pads the time
  // to a fixed width.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string NewHookID() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  char id[48];
  // A 64-bit count has at most 19 digits, so the padded width of 20 does not vary for times after
  // 1970. With the dash and a process id of at most 11 characters the text stays within 32, so n
  // is its full length.
  const int n = std::snprintf(id, sizeof id, "%020lld-%d", static_cast<long long>(ns),
                              platform::CurrentProcessID());
  return std::string(id, static_cast<size_t>(n));
}

bool ValidHookID(std::string_view id) {
  // The id becomes part of a file name: the permitted characters leave out the slash, which could
  // lead out of the directory, and the dot, which could hide the file.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == '-';
  });
}

Status Spool(const std::string& run_dir, std::string_view agent, std::string_view payload) {
  return Spool(run_dir, agent, NewHookID(), payload);
}

Status Spool(const std::string& run_dir, std::string_view agent, std::string_view hook_id,
             std::string_view payload) {
  if (!protocol::SupportedAgent(agent)) return Fail("invalid agent");
  if (!ValidHookID(hook_id)) return Fail("invalid hook id");
  const std::string dir = platform::JoinPath(run_dir, kSpoolDir);
  if (auto s = platform::MakePrivateDir(dir); !s) return s;
  const std::string name = FileName(hook_id, agent);
  // Written under a hidden name and renamed: the instance never takes half a payload.
  const std::string temp = platform::JoinPath(dir, "." + name);
  {
    auto f = platform::OpenFileNoFollow(temp, platform::OpenFor::kWriteTruncate, 0600);
    if (!f) return std::unexpected(f.error());
    if (auto s = f->WriteAll(payload); !s) {
      (void)platform::Remove(temp);
      return s;
    }
  }
  if (auto s = platform::Rename(temp, platform::JoinPath(dir, name), nullptr); !s) {
    (void)platform::Remove(temp);
    return s;
  }
  // The payload is already in place here, so an error from the listing does not mean that the hook
  // was lost.
  auto names = Spooled(dir);
  if (!names) return std::unexpected(names.error());
  // With 203 files, indexes 0 to 2 go and 200 stay. Adding to i rather than subtracting from the
  // size avoids unsigned wraparound when there are fewer than kMaxSpooled.
  for (size_t i = 0; i + kMaxSpooled < names->size(); ++i) {
    // Another relay may have dropped it first.
    (void)platform::Remove(platform::JoinPath(dir, (*names)[i]));
  }
  return Ok();
}

Status TakeSpool(const std::string& run_dir, const SpoolTaker& take) {
  // Wraps take so that the id is dropped and both forms share one loop.
  return TakeSpool(run_dir, HookTaker([&](const std::string& agent, const std::string& payload,
                                          const std::string&) { return take(agent, payload); }));
}

Status TakeSpool(const std::string& run_dir, const HookTaker& take) {
  const std::string dir = platform::JoinPath(run_dir, kSpoolDir);
  // No directory means nothing was spooled, and returning here avoids creating one.
  if (!platform::IsDirectory(dir)) return Ok();
  if (auto s = platform::MakePrivateDir(dir); !s) return s;
  auto names = Spooled(dir);
  if (!names) return std::unexpected(names.error());
  // Keeps the first failed removal while later files are still handed over. Stopping because take
  // answered false is not an error in itself.
  Status result = Ok();
  for (const auto& name : *names) {
    const std::string path = platform::JoinPath(dir, name);
    auto payload = platform::ReadFileNoFollow(path, protocol::kMaxPayload);
    // Removal comes after take, so a stop between the two leaves the file to be handed over again
    // under the same id.
    if (payload && !take(AgentOf(name), *payload, HookIDOf(name))) break;
    // Taken or unreadable, it is not kept: an unreadable file would fail every start.
    if (auto s = platform::Remove(path); !s && result) result = s;
  }
  return result;
}

}  // namespace quillmark::relay
