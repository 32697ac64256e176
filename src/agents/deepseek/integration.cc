#include "agents/deepseek/integration.h"

#include <algorithm>

#include "base/json_decode.h"
#include "base/utf8.h"
#include "codex/discovery.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "protocol/agents.h"

namespace quillmark::agents {

// Without extern, a const at namespace scope would have internal linkage and could not refer to a
// definition elsewhere.
extern const std::string_view kDeepSeekPluginText;  // deepseek_plugin.js, CRLF

namespace {

constexpr char kPackageName[] = "quillmark-dsh-plugin";
constexpr size_t kMaxPackageJSON = 2097152;

// deepSeekBundleIsCurrent compares these bytes exactly, line endings included, so any edit makes
// copies already on disk count as outdated until the next Install. The name must stay equal to
// kPackageName, which profileOwnsPlugin searches for.
constexpr std::string_view kPackageJSON =
    "{\r\n"
    "  \"name\": \"quillmark-dsh-plugin\",\r\n"
    "  \"version\": \"0.1.0\",\r\n"
    "  \"private\": true,\r\n"
    "  \"type\": \"module\",\r\n"
    "  \"main\": \"./index.js\",\r\n"
    "  \"files\": [\"index.js\", \"cordis.patch.yml\"],\r\n"
    "  \"dsh\": { \"bundle\": { \"patch\": \"./cordis.patch.yml\" } }\r\n"
    "}\r\n";

constexpr std::string_view kPatchYAML =
    "- insert:\r\n"
    "    - id: quillmark-notify\r\n"
    "      name: quillmark-dsh-plugin\r\n";

bool validProfileName(const std::string& name) {
  // The length 5 is needed because the set contains a NUL: without it the view would end after
  // "\r\n" and slashes would be accepted. A name with a slash could point outside the profiles
  // directory.
  return !name.empty() && name.find_first_of(std::string_view("\r\n\0/\\", 5)) == std::string::npos;
}

// A failed stat counts as no, so the search moves on to the next candidate.
bool existsNotDir(const std::string& path) {
  auto info = platform::StatPath(path);
  return info && info->exists && !info->directory;
}

class DeepSeekIntegration : public Integration {
 public:
  bool DetectInstalled() const override {
    if (deepSeekExecutable()) return true;
    auto home = HarnessHome();
    return home && platform::IsDirectory(*home);
  }
  Status Install(const std::string& harness_home, const std::string&) const override;
  Result<bool> IsHookInstalled(const std::string& harness_home) const override;
  std::string Name() const override { return std::string(protocol::AgentName("deepseek")); }
  Result<std::string> SettingsPath(std::string_view scope) const override {
    if (scope != "user") return Fail("Quillmark only installs reviewed user-level integrations");
    return HarnessHome();
  }
  Status Uninstall(const std::string& harness_home) const override;
};

// Both tools are checked before anything is written, and the bundle is written before the loop
// because its path is the argument to add. A failure part way leaves earlier profiles done; a
// second run skips those and goes on with the rest.
Status DeepSeekIntegration::Install(const std::string& harness_home, const std::string&) const {
  auto dsh = deepSeekExecutable();
  if (!dsh) return std::unexpected(dsh.error());
  if (auto st = requirePNPM(); !st) return st;
  auto bundle = writeDeepSeekBundle();
  if (!bundle) return std::unexpected(bundle.error());
  auto profiles = deepSeekProfiles(harness_home);
  if (!profiles) return std::unexpected(profiles.error());
  // With no profile the loop would do nothing and the final check would fail, so one name is
  // supplied for dsh to work on.
  if (profiles->empty()) profiles->push_back("web");
  for (const std::string& profile : *profiles) {
    if (profileOwnsPlugin(harness_home, profile)) continue;
    if (auto st = runDSH(*dsh, {"plugin", "--profile", profile, "add", *bundle}); !st) return st;
  }
  // Lists the profiles anew, so one that dsh has just created is checked too.
  auto installed = IsHookInstalled(harness_home);
  if (!installed) return std::unexpected(installed.error());
  if (!*installed) return Fail("DeepSeek Harness 未确认插件层；原配置已保留，请重新检测");
  return Ok();
}

// Only profiles that own the plugin are touched, so a repeated call runs no command. The first
// failure stops the loop, and the bundle directory stays on disk.
Status DeepSeekIntegration::Uninstall(const std::string& harness_home) const {
  auto dsh = deepSeekExecutable();
  if (!dsh) return std::unexpected(dsh.error());
  auto profiles = deepSeekProfiles(harness_home);
  if (!profiles) return std::unexpected(profiles.error());
  for (const std::string& profile : *profiles) {
    if (!profileOwnsPlugin(harness_home, profile)) continue;
    if (auto st = runDSH(*dsh, {"plugin", "--profile", profile, "remove", kPackageName}); !st) {
      return st;
    }
  }
  return Ok();
}

Result<bool> DeepSeekIntegration::IsHookInstalled(const std::string& harness_home) const {
  auto current = deepSeekBundleIsCurrent();
  if (!current) return std::unexpected(current.error());
  auto profiles = deepSeekProfiles(harness_home);
  if (!profiles) return std::unexpected(profiles.error());
  // The empty test is needed because all_of is true for an empty range, which would report a
  // Harness without profiles as installed.
  if (!*current || profiles->empty()) return false;
  return std::all_of(profiles->begin(), profiles->end(), [&](const std::string& p) {
    return profileOwnsPlugin(harness_home, p);
  });
}

}  // namespace

const std::vector<BundleFile>& DeepSeekBundle() {
  static const std::vector<BundleFile> files = {
      {"package.json", kPackageJSON},
      {"cordis.patch.yml", kPatchYAML},
      {"index.js", kDeepSeekPluginText},
  };
  return files;
}

Result<std::string> HarnessHome() {
  std::string dsh_home(TrimSpace(platform::Getenv("DSH_HOME").value_or("")));
  if (!dsh_home.empty()) {
    if (!platform::IsAbsolutePath(dsh_home)) return Fail("DSH_HOME must be an absolute path");
    return relay::CleanPath(dsh_home);
  }
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  return platform::JoinPath(*home, ".dsh");
}

// PATH wins; the fixed install places are tried only after all three names fail there. Candidates
// whose base directory is unknown are left out.
Result<std::string> deepSeekExecutable() {
  for (const char* name : {"dsh", "dsh.cmd", "dsh.exe"}) {
    if (auto path = platform::LookPath(name)) return *path;
  }
  using platform::JoinPath;
  std::vector<std::string> candidates;
  if (auto appdata = platform::Getenv("APPDATA")) {
    candidates.push_back(JoinPath(JoinPath(*appdata, "npm"), "dsh.cmd"));
  }
  if (auto local = platform::Getenv("LOCALAPPDATA")) {
    candidates.push_back(JoinPath(JoinPath(JoinPath(*local, "Programs"), "deepseek-harness"), "dsh.exe"));
  }
  if (auto home = platform::HomeDir()) {
    candidates.push_back(JoinPath(JoinPath(JoinPath(*home, ".local"), "bin"), "dsh"));
  }
  for (const std::string& c : candidates) {
    if (existsNotDir(c)) return c;
  }
  return Fail("未找到 DeepSeek Harness 的 dsh 命令；请先安装 Harness，再点击重新检测");
}

Status requirePNPM() {
  for (const char* name : {"pnpm", "pnpm.cmd", "pnpm.exe"}) {
    if (platform::LookPath(name)) return Ok();
  }
  return Fail("DeepSeek Harness 的插件管理需要 pnpm；请先安装 pnpm，再点击重新检测");
}

Result<std::vector<std::string>> deepSeekProfiles(const std::string& harness_home) {
  const std::string dir = platform::JoinPath(harness_home, "profiles");
  auto info = platform::StatPath(dir);
  if (!info) return std::unexpected(info.error());
  // No profiles directory means no profiles, not an error; Install relies on this for its default.
  if (!info->exists) return std::vector<std::string>{};
  auto entries = platform::ListDir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // A directory counts as a profile only if it also holds a package.json. Others are passed
    // over, or they would keep IsHookInstalled false.
    if (!e.directory || !validProfileName(e.name)) continue;
    auto pkg = platform::StatPath(platform::JoinPath(platform::JoinPath(dir, e.name), "package.json"));
    if (pkg && pkg->exists) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The plugin must be both a dependency and a listed bundle, since one without the other is a
// half-done install. A file that is missing, too large or malformed gives false, so Install tries
// to add the plugin and Uninstall leaves the profile alone.
bool profileOwnsPlugin(const std::string& harness_home, const std::string& profile) {
  using platform::JoinPath;
  auto content = platform::ReadFileLimited(
      JoinPath(JoinPath(JoinPath(harness_home, "profiles"), profile), "package.json"),
      kMaxPackageJSON);
  if (!content || !content->exists || content->too_large) return false;
  auto doc = ParseJSON(content->data);
  if (!doc || !doc->is_object()) return false;
  // Dependencies must all be strings, the way the Harness reads them.
  const nlohmann::json* deps = FindMember(*doc, "dependencies");
  if (!deps || !deps->is_object()) return false;
  bool has_dep = false;
  for (const auto& [name, version] : deps->items()) {
    if (!version.is_string()) return false;
    if (name == kPackageName) has_dep = true;
  }
  if (!has_dep) return false;
  const nlohmann::json* dsh = FindMember(*doc, "dsh");
  if (!dsh || !dsh->is_object()) return false;
  const nlohmann::json* prof = FindMember(*dsh, "profile");
  if (!prof || !prof->is_object()) return false;
  const nlohmann::json* bundles = FindMember(*prof, "bundles");
  if (!bundles || !bundles->is_array()) return false;
  bool listed = false;
  for (const auto& b : *bundles) {
    // One entry of the wrong type rejects the whole list, even when our name was already found.
    if (!b.is_string()) return false;
    if (b.get<std::string>() == kPackageName) listed = true;
  }
  return listed;
}

Result<std::string> deepSeekBundleRoot() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  using platform::JoinPath;
  return JoinPath(JoinPath(JoinPath(*home, ".quillmark"), "plugins"), "deepseek-harness");
}

// Returns the directory that is then passed to dsh. Each file is replaced atomically but the set
// is not: a failure on the second leaves the first already new, and deepSeekBundleIsCurrent then
// reports a mismatch.
Result<std::string> writeDeepSeekBundle() {
  auto root = deepSeekBundleRoot();
  if (!root) return std::unexpected(root.error());
  if (auto st = platform::MakeDirs(*root, 0700); !st) return std::unexpected(st.error());
  for (const BundleFile& f : DeepSeekBundle()) {
    if (auto st = WriteFileAtomic(platform::JoinPath(*root, f.name), f.text, 0600); !st) {
      return std::unexpected(st.error());
    }
  }
  return *root;
}

Result<bool> deepSeekBundleIsCurrent() {
  auto root = deepSeekBundleRoot();
  if (!root) return std::unexpected(root.error());
  for (const BundleFile& f : DeepSeekBundle()) {
    // One byte over the expected size is enough to notice a longer file without reading all of it:
    // for 100 expected bytes the limit is 101.
    auto content = platform::ReadFileLimited(platform::JoinPath(*root, f.name), f.text.size() + 1);
    if (!content) return std::unexpected(content.error());
    if (!content->exists || content->too_large || content->data != f.text) return false;
  }
  return true;
}

Status runDSH(const std::string& exe, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.argv.push_back(exe);
  // Each argument stays a separate element, so a profile named "my web" is not split in two here.
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = platform::Environment();
  spec.env.push_back("NO_COLOR=1");
  spec.env.push_back("CI=1");
  spec.timeout = std::chrono::seconds(90);
  auto result = platform::RunProcess(spec);
  if (!result) return Fail("DeepSeek Harness 插件配置失败：" + result.error().message());
  // Tested before the exit code, so that a timeout gets its own message and is not reported as a
  // plain failure.
  if (result->timed_out) return Fail("DeepSeek Harness 插件安装超时");
  if (result->exit_code == 0) return Ok();
  std::string output = TruncateRunes(TrimSpace(result->out + result->err), 500);
  // A silent failure still needs a reason in the message: exit code 3 gives "exit status 3", and a
  // negative code is reported as a kill.
  if (output.empty()) {
    output = result->exit_code < 0 ? "signal: killed"
                                   : "exit status " + std::to_string(result->exit_code);
  }
  return Fail("DeepSeek Harness 插件配置失败：" + output);
}

std::unique_ptr<Integration> NewDeepSeekIntegration() {
  return std::make_unique<DeepSeekIntegration>();
}

}  // namespace quillmark::agents
