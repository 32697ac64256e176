/*
 * Finds Codex executables and reduces their statuses to one. Discover collects directories from
 * the search path, npm's global prefix and the home folder; discover expands each into candidate
 * paths and keeps those that prove to be native executables. Candidates are mostly guesses about
 * npm's folder layouts, so the file checks happen in one place, the add step of discover. Order
 * carries meaning: earlier directories win when the limit is reached, and Find returns the first
 * runtime.
 */
#include "codex/discovery.h"

#include <algorithm>
#include <optional>

#include "base/utf8.h"
#include "codex/discovery_internal.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::codex {

namespace {

// Bounds the command-line runtimes in one result; a desktop runtime is not counted.
constexpr size_t kMaxCLIRuntimes = 2;

// One '*' at most, matching any run of characters, as in the patterns below.
bool Match(std::string_view pattern, std::string_view name) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == name;
  const auto prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  // The length test keeps prefix and suffix from sharing characters: "ab*ba" must not match "aba",
  // which starts with "ab" and ends with "ba" but has 3 characters instead of at least 4.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// Paths below base matching the '/'-separated pattern, in lexical order; unreadable
// directories contribute nothing.
void Glob(const std::string& base, std::string_view pattern, std::vector<std::string>& out) {
  // Handles one path segment per call and recurses for the rest, so the depth equals the number of
  // segments in the pattern.
  const auto slash = pattern.find('/');
  const std::string_view head = pattern.substr(0, slash);
  const std::string_view rest =
      slash == std::string_view::npos ? std::string_view() : pattern.substr(slash + 1);
  std::vector<std::string> names;
  if (head.find('*') == std::string_view::npos) {
    // A literal segment is appended without looking at the disk. The paths returned may therefore
    // not exist, and callers have to check them.
    names.emplace_back(head);
  } else {
    auto listed = platform::ListDir(base);
    if (!listed) return;
    for (auto& e : *listed) {
      if (Match(head, e.name)) names.push_back(std::move(e.name));
    }
    // Directory listings have no dependable order; sorting makes the choice among several matches
    // repeatable.
    std::sort(names.begin(), names.end());
  }
  for (const auto& n : names) {
    std::string path = platform::JoinPath(base, n);
    if (slash == std::string_view::npos) {
      out.push_back(std::move(path));
    } else {
      Glob(path, rest, out);
    }
  }
}

// npm's launcher scripts ("#!/usr/bin/env node") only start the native executable, which
// is the process that runs the hooks.
bool IsScript(const std::string& path) {
  auto f = platform::OpenForReading(path);
  if (!f) return false;
  char head[2];
  auto n = platform::ReadAt(*f, 0, head, sizeof head, path);
  // A file that cannot be opened, or holds fewer than two bytes, counts as no script; the size and
  // type checks in discover are separate.
  return n && *n == 2 && head[0] == '#' && head[1] == '!';
}

// The @openai/codex package whose launcher the link at path points to.
std::optional<std::string> LauncherPackage(const std::string& path) {
  // The link has to be resolved first, since the folder names are only telling at its target. For
  // /usr/local/bin/codex pointing to /usr/local/lib/node_modules/@openai/codex/bin/codex.js, the
  // steps give ".../codex/bin", then ".../codex", whose parent is "@openai". Another layout gives
  // no package.
  auto resolved = platform::RealPath(path);
  if (!resolved) return std::nullopt;
  const std::string bin = platform::DirName(*resolved);
  if (platform::BaseName(bin) != "bin") return std::nullopt;
  std::string package = platform::DirName(bin);
  if (platform::BaseName(package) != "codex" ||
      platform::BaseName(platform::DirName(package)) != "@openai") {
    return std::nullopt;
  }
  return package;
}

std::string Home(const std::string& user_home, std::string_view name) {
  return platform::JoinPath(user_home, std::string(name));
}

// Expands ${NAME} references and a leading "~/", as npm reads its configuration files.
std::string ExpandNpmValue(std::string value, const std::string& user_home) {
  std::string out;
  for (size_t i = 0; i < value.size();) {
    // A "${" without a closing brace is copied as plain text. Inserted values are not scanned
    // again, so a reference inside a variable's value stays as it is.
    if (value.compare(i, 2, "${") == 0) {
      if (auto close = value.find('}', i + 2); close != std::string::npos) {
        const std::string name = value.substr(i + 2, close - i - 2);
        if (auto v = platform::Getenv(name.c_str())) out += *v;
        i = close + 1;
        continue;
      }
    }
    out += value[i++];
  }
  // Done after the references, so a "~/" that came from a variable is expanded too. With the home
  // /home/u, "~/npm" becomes "/home/u/npm", while "~other/npm" is left alone.
  if (out == "~" || out.starts_with("~/")) out = user_home + out.substr(1);
  return out;
}

// The "prefix" setting of an npmrc file, if it has one.
std::optional<std::string> NpmrcPrefix(const std::string& path, const std::string& user_home) {
  auto content = platform::ReadFileLimited(path, 1 << 20);
  if (!content || !content->exists) return std::nullopt;
  std::optional<std::string> prefix;
  std::string_view rest = content->data;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != "prefix") continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    // Quotes are removed only as a matching pair. The size test keeps a lone quote from being
    // taken for both ends, where size - 2 would wrap around.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    prefix = ExpandNpmValue(std::string(value), user_home);  // the last one counts
  }
  return prefix;
}

}  // namespace

// Sources are tried from the most to the least specific: environment, user configuration, global
// configuration beside node, and finally node's own location. The first that yields a prefix ends
// the search.
std::optional<std::string> npmGlobalPrefix(const std::string& user_home,
                                           const std::vector<std::string>& path_dirs) {
  for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    if (auto v = platform::Getenv(name)) return ExpandNpmValue(*v, user_home);
  }
  std::string user_config = Home(user_home, ".npmrc");
  for (const char* name : {"npm_config_userconfig", "NPM_CONFIG_USERCONFIG"}) {
    if (auto v = platform::Getenv(name)) {
      user_config = ExpandNpmValue(*v, user_home);
      break;
    }
  }
  // Without a home folder the default name may be relative and would pick up an .npmrc from the
  // current directory; an absolute path set through the environment is still usable.
  if (!user_home.empty() || relay::IsAbsPath(user_config)) {
    if (auto p = NpmrcPrefix(user_config, user_home)) return p;
  }
  // npm's own default: the folder above the one that holds node, unless its global
  // configuration there says otherwise.
  for (const auto& dir : path_dirs) {
    if (!relay::IsAbsPath(dir)) continue;
    const std::string node = platform::JoinPath(dir, "node");
    if (!platform::IsRegularFile(node)) continue;
    auto real = platform::RealPath(node);
    if (!real) continue;
    // Resolved first, because node is often a link. /usr/local/bin/node gives /usr/local, whose
    // etc/npmrc may override it. The first node that resolves decides, as both paths below return.
    const std::string prefix = platform::DirName(platform::DirName(*real));
    if (auto p = NpmrcPrefix(platform::JoinPath(prefix, "etc/npmrc"), user_home)) return p;
    return prefix;
  }
  return std::nullopt;
}

// Empty entries are kept: "a::b" gives "a", "" and "b", and "a:" ends with an empty one. An empty
// list gives none at all.
std::vector<std::string> SplitSearchPath(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  for (;;) {
    const auto colon = list.find(':');
    out.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// Returns guesses in order of preference: the native file in the directory itself, then the
// package its launcher points to, then the usual npm folders. The same path can occur twice, for
// instance when the launcher's package is also the usual one; discover drops repeats by id.
std::vector<std::string> CandidatesIn(const std::string& dir, std::string_view exe_name) {
  std::vector<std::string> out;
  std::vector<std::string> packages;
  const std::string exe = platform::JoinPath(dir, std::string(exe_name));
  if (platform::IsRegularFile(exe)) {
    if (!IsScript(exe)) {
      out.push_back(exe);
    } else if (auto package = LauncherPackage(exe)) {
      packages.push_back(std::move(*package));
    }
  }
  // npm's folders below the directory itself (a Windows-style prefix) and beside a bin
  // folder (a Unix-style prefix), also when the launcher's link is missing.
  packages.push_back(platform::JoinPath(dir, "node_modules/@openai/codex"));
  // For /usr/local/bin this gives /usr/local/lib/node_modules/@openai/codex.
  packages.push_back(platform::JoinPath(platform::DirName(dir), "lib/node_modules/@openai/codex"));
  // The older layout keeps the native executable in the package itself; newer ones in
  // per-platform packages, nested or beside it (installed as aliases of @openai/codex).
  const std::string name(exe_name);
  for (const auto& package : packages) {
    const std::string scope = platform::DirName(package);
    for (const std::string& sub : {"codex/" + name, "bin/" + name}) {
      Glob(package, "vendor/*/" + sub, out);
      Glob(package, "node_modules/@openai/codex-*/vendor/*/" + sub, out);
      Glob(scope, "codex-*/vendor/*/" + sub, out);
    }
  }
  return out;
}

std::optional<std::string> newestRuntime(const std::string& dir) {
  std::vector<std::string> found;
  Glob(dir, "*/codex.exe", found);
  struct Entry {
    std::string path;
    std::optional<platform::PathInfo> info;
  };
  std::vector<Entry> entries;
  for (auto& p : found) {
    auto info = platform::StatPath(p);
    // Files whose details cannot be read stay in the list without them, and the sort puts them
    // last.
    entries.push_back({std::move(p), info && info->exists ? std::optional(*info) : std::nullopt});
  }
  // Newest first; equal times fall back to the path, so the result does not depend on the file
  // system. Entries without details are compared by path alone, which keeps the ordering
  // consistent.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.info.has_value() != b.info.has_value()) return a.info.has_value();
    if (a.info && a.info->mtime_ns != b.info->mtime_ns) return a.info->mtime_ns > b.info->mtime_ns;
    return a.path < b.path;
  });
  for (const auto& e : entries) {
    // A newer entry that is not a regular file, such as a directory named codex.exe, is passed
    // over for the next one.
    if (e.info && e.info->regular) return e.path;
  }
  return std::nullopt;
}

std::vector<Runtime> discover(const SearchInputs& in) {
  std::vector<Runtime> runtimes;
  size_t cli_count = 0;
  auto add = [&](std::string_view edition, const std::string& exe, const std::string& home) {
    if (!relay::IsAbsPath(exe) || !relay::IsAbsPath(home)) return;
    auto info = platform::StatPath(exe);
    if (!info || !info->regular || info->size == 0 || IsScript(exe))
      return;  // missing: not regular
    // Links in several directories often lead to one file. Resolving them before the id is
    // computed makes them equal, so the file is listed once and counts once toward the limit.
    auto resolved = platform::RealPath(exe);
    std::string cli = relay::CleanPath(resolved ? *resolved : exe);
    if (edition == relay::kEditionCLI && relay::DesktopGUI(cli)) return;
    std::string clean_home = relay::CleanPath(home);
    std::string id = relay::RuntimeID(edition, cli, clean_home);
    for (const auto& r : runtimes) {
      if (r.id == id) return;
    }
    runtimes.push_back(
        {std::move(id), std::string(edition), std::move(cli), std::move(clean_home)});
    if (edition == relay::kEditionCLI) ++cli_count;
  };

  std::string desktop_exe;
  if (!in.local_app_data.empty()) {
    if (auto exe = newestRuntime(platform::JoinPath(in.local_app_data, "OpenAI/Codex/bin"))) {
      desktop_exe = *exe;
      // Added before the command-line runtimes, so it comes first in the result when present.
      add(relay::kEditionDesktop, *exe, in.process_home);
    }
  }
  for (const auto& raw : in.dirs) {
    std::string_view dir = TrimSpace(raw);
    while (!dir.empty() && dir.front() == '"') dir.remove_prefix(1);
    while (!dir.empty() && dir.back() == '"') dir.remove_suffix(1);
    if (!relay::IsAbsPath(dir)) continue;
    for (const auto& candidate : CandidatesIn(std::string(dir), in.exe_name)) {
      // The edition is part of the id, so the duplicate test alone would let the desktop
      // executable in again as a command-line runtime.
      if (!desktop_exe.empty() && relay::SamePath(candidate, desktop_exe)) continue;
      add(relay::kEditionCLI, candidate, in.cli_home);
      // Ends the search even in the middle of a directory, leaving the remaining candidates
      // untested.
      if (cli_count >= kMaxCLIRuntimes) return runtimes;
    }
  }
  return runtimes;
}

std::vector<Runtime> Discover() {
  SearchInputs in;
  auto user_home = platform::HomeDir();
  const std::string home = user_home ? *user_home : std::string();
  auto codex_home = platform::Getenv("CODEX_HOME");
  in.process_home = codex_home ? *codex_home : platform::JoinPath(home, ".codex");
  // No desktop edition here, and no registry: the search path and CODEX_HOME of this
  // process are all there is.
  in.cli_home = in.process_home;
  auto path = platform::Getenv("PATH");
  in.dirs = SplitSearchPath(path ? *path : "");
  // Where npm puts global installs when the search path of a desktop session misses it.
  std::vector<std::string> extra;
  if (auto prefix = npmGlobalPrefix(home, in.dirs))
    extra.push_back(platform::JoinPath(*prefix, "bin"));
  if (!home.empty()) {
    extra.push_back(Home(home, ".local/bin"));
    extra.push_back(Home(home, ".npm-global/bin"));
  }
  // Appended after the search path, so a runtime the user's shell would find comes before one from
  // these folders.
  in.dirs.insert(in.dirs.end(), extra.begin(), extra.end());
  return discover(in);
}

Result<std::string> Find() {
  auto runtimes = Discover();
  if (runtimes.empty()) return Fail(std::string(kFindFailed));
  return runtimes.front().cli;
}

// A ready runtime wins over one that needs review, and that one over the rest. The preferred id
// chooses only among ready ones: with A and B ready and B preferred, A is taken first and then
// replaced by B; if B is not ready, A stays.
Status Aggregate(const std::vector<RuntimeStatus>& statuses, std::string_view preferred_id) {
  const RuntimeStatus* chosen = nullptr;
  for (const auto& s : statuses) {
    if (s.state != "ready") continue;
    if (chosen == nullptr || (!preferred_id.empty() && s.id == preferred_id)) {
      // Keeps the first entry with the preferred id if that id occurs again.
      if (chosen != nullptr && !preferred_id.empty() && chosen->id == preferred_id) continue;
      chosen = &s;
    }
  }
  if (chosen == nullptr) {
    for (const auto& s : statuses) {
      if (s.state == "needs_review") {
        chosen = &s;
        break;
      }
    }
  }
  // Neither ready nor awaiting review: the first status stands for the whole list. Just an empty
  // list ends in the "not found" state below.
  if (chosen == nullptr && !statuses.empty()) chosen = &statuses.front();

  Status out;
  if (chosen != nullptr) {
    out = chosen->connection;
    out.runtime_id = chosen->id;
  } else {
    out.state = kNotFoundState;
    out.detail = kNotFoundDetail;
  }
  out.runtimes = statuses;
  return out;
}

std::vector<std::string> EnvironmentForHome(std::string_view home) {
  std::vector<std::string> out;
  for (auto& entry : platform::Environment()) {
    const auto eq = entry.find('=');
    // Compared in lower case because Windows ignores case in variable names; a leftover
    // "Codex_Home" would otherwise compete with the entry added at the end.
    const std::string name = ToLowerText(entry.substr(0, eq));
    if (name == "codex_home") continue;
    out.push_back(std::move(entry));
  }
  out.push_back("CODEX_HOME=" + std::string(home));
  return out;
}

}  // namespace quillmark::codex
