/*
 * Works out which Codex executable started the current process and packs the answer as JSON.
 * HookOrigin gathers the home directory and the ancestor executable paths, then hands them to
 * ClassifyOrigin, which decides from its arguments and resolves the chosen executable on disk. An
 * Origin is either filled in completely or left empty, so doubt at any step yields an empty one.
 */
#include "relay/codex_origin.h"

#include <algorithm>

#include "base/json_encode.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/proc.h"

namespace quillmark::relay {

namespace {

constexpr size_t kMaxAncestors = 16;

// Lower case with forward slashes, so that both path syntaxes compare alike.
std::string Normalized(std::string_view path) {
  std::string p = ToLowerText(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // A backslash separates elements only where the desktop edition exists; elsewhere it is an
  // ordinary file name character, so "a\b" stays one element.
  const auto sep = path.find_last_of(kDesktopEditionExists ? "/\\" : "/");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

bool NamedCodexExe(std::string_view path) { return ToLowerText(LastElement(path)) == "codex.exe"; }

// The desktop app keeps its own command-line executable in OpenAI/Codex/bin.
bool InDesktopCLIFolder(std::string_view path, std::string_view local_app_data) {
  const std::string p = Normalized(path);
  if (p.find("/openai/codex/bin/") != std::string::npos) return true;
  if (local_app_data.empty()) return false;
  std::string folder = Normalized(local_app_data);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  folder += "/openai/codex/bin/";
  return p.starts_with(folder);
}

}  // namespace

void AppendOrigin(std::string& out, const Origin& o) {
  // The literals put no quotes around the values, so AppendJSONString has to write them along with
  // the escapes.
  out += "{\"runtime_id\":";
  AppendJSONString(out, o.runtime_id);
  out += ",\"edition\":";
  AppendJSONString(out, o.edition);
  out += ",\"cli\":";
  AppendJSONString(out, o.cli);
  out += ",\"home\":";
  AppendJSONString(out, o.home);
  out += '}';
}

std::string EncodeOrigin(const Origin& o) {
  std::string out;
  AppendOrigin(out, o);
  return out;
}

std::vector<std::string> AncestorPaths() {
  std::vector<std::string> out;
  // Process ids can be reused, so parent links may form a loop; remembering each id, starting with
  // our own, ends the walk there.
  std::vector<int> visited{platform::CurrentProcessID()};
  auto parent = platform::ParentProcessID(visited[0]);
  if (!parent) return out;
  int pid = *parent;
  while (pid != 0 && out.size() < kMaxAncestors &&
         std::find(visited.begin(), visited.end(), pid) == visited.end()) {
    visited.push_back(pid);
    auto image = platform::ProcessImagePath(pid);
    if (!image) break;
    out.push_back(std::move(*image));
    auto next = platform::ParentProcessID(pid);
    if (!next) break;
    pid = *next;
  }
  return out;
}

Origin ClassifyOrigin(const std::vector<std::string>& ancestors, std::string_view home,
                      std::string_view local_app_data, bool desktop_edition) {
  if (!IsAbsPath(home)) return {};
  for (size_t i = 0; i < ancestors.size(); ++i) {
    const std::string& exe = ancestors[i];
    if (LastElement(exe) != "codex" && !NamedCodexExe(exe)) continue;
    if (DesktopGUI(exe)) continue;
    std::string edition(kEditionCLI);
    if (desktop_edition && InDesktopCLIFolder(exe, local_app_data)) {
      // Only the desktop window runs this executable as a desktop runtime; started any
      // other way it cannot be told apart.
      edition.clear();
      // The nearest outer codex.exe decides. Bin executable, shell, window gives "desktop"; bin
      // executable, another codex.exe, window gives an empty origin. The window test must come
      // first, because the window is itself named Codex.exe and would otherwise end the search.
      for (size_t j = i + 1; j < ancestors.size(); ++j) {
        if (DesktopGUI(ancestors[j])) {
          edition = kEditionDesktop;
          break;
        }
        if (NamedCodexExe(ancestors[j])) break;
      }
      // Gives up instead of trying outer ancestors, which would credit the hook to the wrong
      // executable.
      if (edition.empty()) return {};
    }
    // Links are resolved so that one installation reached by different paths gets one identifier;
    // if that fails, the path is used as found.
    auto resolved = platform::RealPath(exe);
    std::string cli = resolved ? std::move(*resolved) : exe;
    // Must precede the return, which moves edition and cli away.
    std::string id = RuntimeID(edition, cli, home);
    return Origin{std::move(id), std::move(edition), std::move(cli), CleanPath(home)};
  }
  return {};
}

Origin HookOrigin() {
  // The environment Codex gave the hook names its home.
  std::string home;
  if (auto h = platform::Getenv("CODEX_HOME")) {
    home = std::move(*h);
  } else {
    auto user = platform::HomeDir();
    // Without a user directory this joins onto an empty string; ClassifyOrigin still rejects any
    // result that is not absolute.
    home = platform::JoinPath(user ? *user : std::string(), ".codex");
  }
  auto local_app_data = platform::Getenv("LOCALAPPDATA");
  return ClassifyOrigin(AncestorPaths(), home, local_app_data ? *local_app_data : "");
}

}  // namespace quillmark::relay
