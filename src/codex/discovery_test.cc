/*
 * Checks runtime discovery against throwaway directory trees and a controlled environment: which
 * executables are returned, in what order and bound to which home. Tests that go through Discover
 * build an Isolated tree, place files in it and only then set PATH, because Isolated itself sets
 * PATH to empty. The desktop rules are reached through discover with hand-filled SearchInputs, so
 * a Windows layout can be tested on Linux. The variables set here belong to the whole process, so
 * these tests must not run side by side on threads of one process.
 */
#include "codex/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "codex/discovery_internal.h"
#include "platform/fs.h"
#include "testing/test_env.h"

namespace quillmark::codex {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Directory name below "vendor" in the npm fixtures. It goes together with the "codex-linux-x64"
// package name used in them, so a port to another architecture has to change both.
constexpr char kTarget[] = "x86_64-unknown-linux-musl";

// Creates the parent directories first, so a test can name a deep path in one call. Every file
// gets mode 0755, so that a fixture discovery passes over is rejected for its content, not for a
// missing execute bit.
void MakeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteAll(path, content);
  ::chmod(path.c_str(), 0755);
}
// Stands for a native executable: anything that is not a "#!" script.
void Native(const std::string& path, const std::string& tag = "") {
  // The literal is split because a hex escape takes every hex digit that follows: in "\x7fELF" the
  // E would become part of the escape.
  MakeFile(path,
           "\x7f"
           "ELF" +
               tag);
}
void Launcher(const std::string& path) { MakeFile(path, "#!/usr/bin/env node\n"); }
// The target is stored as given, so a relative one is resolved from the link's own directory:
// "../lib/x" linked in prefix/bin leads to prefix/lib/x. It is not checked for existence either,
// which the dangling case relies on.
void Link(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
}
// Resolves every link in the path and throws if the path does not exist, so expectations hold even
// when the temporary directory is itself reached through a link.
std::string Real(const std::string& path) { return fs::canonical(path).string(); }

// Discovery sees only what a test puts on its search path and in its home.
struct Isolated {
  // Must stay the first member: members are initialised in order of declaration, and the variables
  // below take their values from it.
  TempDir root;
  ScopedEnv home{"HOME", root / "home"};
  ScopedEnv codex_home{"CODEX_HOME", root / "codexhome"};
  ScopedEnv path{"PATH", ""};
  // Both spellings are emptied because npm settings are accepted in either case; the tests below
  // set the prefix once in lower and once in upper case.
  ScopedEnv prefix_lower{"npm_config_prefix", ""}, prefix_upper{"NPM_CONFIG_PREFIX", ""};
  ScopedEnv userconfig_lower{"npm_config_userconfig", ""},
      userconfig_upper{"NPM_CONFIG_USERCONFIG", ""};
  // Only the user's home is created. The directory CODEX_HOME names stays absent, so the tests
  // also show that a runtime is reported before its Codex home exists.
  Isolated() { fs::create_directories(root / "home"); }
  std::string operator/(const std::string& name) const { return root / name; }
};

std::vector<std::string> CLIs(const std::vector<Runtime>& runtimes) {
  std::vector<std::string> out;
  for (const auto& r : runtimes) out.push_back(r.cli);
  return out;
}

TEST(Discover, OneRuntimePerExecutableReachedTwice) {
  Isolated env;
  Native(env / "a/codex");
  Link(env / "a/codex", env / "b/codex");
  // The list holds a directory, a second one linking to the same executable, an empty entry, a
  // relative entry and the first directory again. All of it has to collapse into one runtime.
  ScopedEnv path("PATH", env / "a" + ":" + env / "b" + "::relative/dir:" + env / "a");
  auto runtimes = Discover();
  ASSERT_EQ(runtimes.size(), 1u);
  EXPECT_EQ(runtimes[0].edition, "cli");
  EXPECT_EQ(runtimes[0].cli, Real(env / "a/codex"));
  EXPECT_EQ(runtimes[0].home, env / "codexhome");
  // The identifier is built from the resolved executable path, not from the path by which it was
  // found, so both ways to the file give the same one.
  EXPECT_EQ(runtimes[0].id, relay::RuntimeID("cli", runtimes[0].cli, runtimes[0].home));
}

TEST(Discover, SkipsWhatIsNotARunnableNativeExecutable) {
  Isolated env;
  MakeFile(env / "empty/codex", "");                         // 0 bytes
  fs::create_directories(env / "dir/codex");                 // a directory
  MakeFile(env / "script/codex", "#!/bin/sh\nexec true\n");  // a wrapper outside any package
  Link(env / "nowhere/codex", env / "dangling/codex");
  Native(env / "good/codex");
  // A quoted entry with blanks around it still counts.
  ScopedEnv path("PATH", env / "empty:" + env / "dir:" + env / "script:" + env / "dangling:" +
                             "  \"" + env / "good" + "\"  ");
  // The good directory comes last, so each unusable candidate has to be passed over without ending
  // the search.
  EXPECT_EQ(CLIs(Discover()), std::vector<std::string>{Real(env / "good/codex")});
}

TEST(Discover, AtMostTwoCommandLineRuntimesInSearchOrder) {
  Isolated env;
  for (const char* d : {"one", "two", "three"}) Native(env / d + "/codex", d);
  // This order is neither alphabetical nor the order of creation, so only the search path can
  // explain the result. "one" comes third and falls to the limit of two.
  ScopedEnv path("PATH", env / "two:" + env / "three:" + env / "one");
  EXPECT_EQ(CLIs(Discover()),
            (std::vector<std::string>{Real(env / "two/codex"), Real(env / "three/codex")}));
}

// npm links <bin>/codex to the package's JavaScript launcher; the runtime is the native
// executable the launcher would start.
TEST(Discover, FollowsNpmLaunchersToTheNativeExecutable) {
  struct Layout {
    const char* name;
    const char* native;  // below the prefix
    bool link = true;    // the launcher's link in bin
  } layouts[] = {
      {"older: inside the package", "lib/node_modules/@openai/codex/vendor/%T/codex/codex"},
      {"0.177: per-platform package beside it",
       "lib/node_modules/@openai/codex-linux-x64/vendor/%T/bin/codex"},
      {"per-platform package nested in it",
       "lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/%T/bin/codex"},
      {"no link in bin", "lib/node_modules/@openai/codex-linux-x64/vendor/%T/bin/codex", false},
  };
  for (const auto& l : layouts) {
    Isolated env;
    std::string native = env / "prefix/" + l.native;
    native.replace(native.find("%T"), 2, kTarget);
    Native(native);
    Launcher(env / "prefix/lib/node_modules/@openai/codex/bin/codex.js");
    // The directory is needed even without a link in it: in the last layout it is the only thing
    // on the search path, and the package is found from it through ../lib.
    fs::create_directories(env / "prefix/bin");
    if (l.link) Link("../lib/node_modules/@openai/codex/bin/codex.js", env / "prefix/bin/codex");
    ScopedEnv path("PATH", env / "prefix/bin");
    EXPECT_EQ(CLIs(Discover()), std::vector<std::string>{Real(native)}) << l.name;
  }

  // A project's node_modules/.bin, both layouts at once, older first in search order.
  Isolated env;
  const std::string older =
      env / "old/node_modules/@openai/codex/vendor/" + kTarget + "/codex/codex";
  const std::string newer =
      env / "new/node_modules/@openai/codex-linux-x64/vendor/" + kTarget + "/bin/codex";
  Native(older, "old");
  Native(newer, "new");
  for (const char* p : {"old", "new"}) {
    Launcher(env / p + "/node_modules/@openai/codex/bin/codex.js");
    // From node_modules/.bin one step up is node_modules itself, so this link ends at
    // node_modules/@openai/codex/bin/codex.js. A global prefix needs the longer
    // "../lib/node_modules" form used above.
    Link("../@openai/codex/bin/codex.js", env / p + "/node_modules/.bin/codex");
  }
  ScopedEnv path("PATH", env / "old/node_modules/.bin:" + env / "new/node_modules/.bin");
  // The package layout has no influence on rank: the older one wins here only because its
  // directory is earlier on the path.
  EXPECT_EQ(CLIs(Discover()), (std::vector<std::string>{Real(older), Real(newer)}));
}

TEST(Discover, HomeFromCodexHomeElseUserHome) {
  Isolated env;
  Native(env / "bin/codex");
  ScopedEnv path("PATH", env / "bin");
  {
    // "custom" is never created, so the home has to be cleaned as text: "custom/../other/" becomes
    // "other", without the trailing slash. Resolving it on disk would fail.
    ScopedEnv codex_home("CODEX_HOME", env / "custom/../other/");
    auto runtimes = Discover();
    ASSERT_EQ(runtimes.size(), 1u);
    EXPECT_EQ(runtimes[0].home, env / "other");
  }
  // An empty CODEX_HOME counts as unset, so the home falls back to .codex below HOME.
  ScopedEnv unset("CODEX_HOME", "");
  auto runtimes = Discover();
  ASSERT_EQ(runtimes.size(), 1u);
  EXPECT_EQ(runtimes[0].home, env / "home/.codex");
  // The identifier belongs to the pair: another home is another runtime.
  EXPECT_NE(runtimes[0].id, relay::RuntimeID("cli", runtimes[0].cli, env / "other"));
}

// A desktop session's search path often lacks what a login shell adds.
TEST(Discover, SearchesNpmsGlobalPrefixAndTheUsualUserFolders) {
  {
    Isolated env;
    // PATH is empty here, so the executable can be found only through the folder derived from
    // HOME.
    Native(env / "home/.local/bin/codex");
    EXPECT_EQ(CLIs(Discover()), std::vector<std::string>{Real(env / "home/.local/bin/codex")});
  }
  {
    Isolated env;
    const std::string native =
        env / "home/.npm-global/lib/node_modules/@openai/codex-linux-x64/vendor/" + kTarget +
        "/bin/codex";
    // Neither a launcher nor a bin directory exists below this prefix; the native executable alone
    // is enough.
    Native(native);
    EXPECT_EQ(CLIs(Discover()), std::vector<std::string>{Real(native)});
  }
  {
    Isolated env;
    const std::string native =
        env / "p/lib/node_modules/@openai/codex/vendor/" + kTarget + "/codex/codex";
    Native(native);
    ScopedEnv prefix("npm_config_prefix", env / "p");
    EXPECT_EQ(CLIs(Discover()), std::vector<std::string>{Real(native)});
  }
  {
    Isolated env;
    const std::string native =
        env / "home/.npm-packages/lib/node_modules/@openai/codex-linux-x64/vendor/" + kTarget +
        "/bin/codex";
    Native(native);
    // The settings file exercises three things at once: a ";" comment line, blanks around "=", and
    // ${HOME} expanded to the isolated home.
    testing::WriteAll(env / "home/.npmrc", "; user settings\nprefix = ${HOME}/.npm-packages\n");
    EXPECT_EQ(CLIs(Discover()), std::vector<std::string>{Real(native)});
  }
}

TEST(NpmGlobalPrefix, FromSettingsElseBesideNode) {
  Isolated env;
  Native(env / "nodejs/bin/node");
  // The prefix is taken from where node really is: bin/node resolves to nodejs/bin/node, and two
  // levels up is nodejs. Without following the link the answer would be the root of the tree.
  Link(env / "nodejs/bin/node", env / "bin/node");
  const std::vector<std::string> dirs = {env / "empty", env / "bin"};
  EXPECT_EQ(npmGlobalPrefix(env / "home", dirs), env / "nodejs");
  // From here each step adds a source that overrides those before it: npmrc below node's prefix
  // beats node's location, the user's .npmrc beats that, and the environment beats them all. The
  // order of the steps therefore matters. The prefix is returned without having to exist.
  MakeFile(env / "nodejs/etc/npmrc", "prefix=/opt/global\n");
  EXPECT_EQ(npmGlobalPrefix(env / "home", dirs), "/opt/global");
  testing::WriteAll(env / "home/.npmrc", "prefix=~/.npm-global\n");
  EXPECT_EQ(npmGlobalPrefix(env / "home", dirs), env / "home/.npm-global");
  ScopedEnv prefix("NPM_CONFIG_PREFIX", "/srv/npm");
  EXPECT_EQ(npmGlobalPrefix(env / "home", dirs), "/srv/npm");
  // With the prefix in the environment neither a home nor a search path is needed.
  EXPECT_EQ(npmGlobalPrefix("", {}), "/srv/npm");
}

TEST(Discover, TheRealCodexPackage) {
  // Runs only where the variable names a node_modules directory with a real Codex installed; unset
  // and empty both skip.
  const char* agents = std::getenv("QUILLMARK_TEST_AGENTS");
  if (agents == nullptr || *agents == '\0') GTEST_SKIP() << "QUILLMARK_TEST_AGENTS is not set";
  const std::string native =
      std::string(agents) + "/@openai/codex-linux-x64/vendor/" + kTarget + "/bin/codex";
  // Checked first, so that an incomplete installation is reported as such and not as a discovery
  // failure.
  ASSERT_TRUE(fs::exists(std::string(agents) + "/.bin/codex"))
      << "Codex is not installed in " << agents;
  Isolated env;
  ScopedEnv path("PATH", std::string(agents) + "/.bin");
  EXPECT_EQ(CLIs(Discover()), std::vector<std::string>{Real(native)});
  auto found = Find();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, Real(native));
}

TEST(Find, NothingFound) {
  Isolated env;
  auto found = Find();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), kFindFailed);
}

// The desktop edition's rules, on a tree laid out as on Windows.
TEST(DiscoverDesktop, NewestDesktopFirstAndItsExecutableNeverAsCommandLine) {
  TempDir root;
  const std::string bin = root / "LocalAppData/OpenAI/Codex/bin";
  // Sets access and modification time to the same whole second, which makes exact ties possible.
  auto at = [](const std::string& path, long sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, 0);
  };
  Native(bin + "/1.0/codex.exe", "1");
  Native(bin + "/2.0/codex.exe", "2");
  Native(bin + "/0.9/codex.exe", "0");
  fs::create_directories(bin + "/3.0/codex.exe");  // newest, but not a file
  // Age decides, not the version in the path: 2.0 is the oldest file and loses to 0.9 and 1.0,
  // which tie at 2000. The directory at 3000 would win if entries that are not files counted.
  at(bin + "/1.0/codex.exe", 2000);
  at(bin + "/2.0/codex.exe", 1000);
  at(bin + "/0.9/codex.exe", 2000);
  at(bin + "/3.0/codex.exe", 3000);
  // Equal times: the smaller path first.
  EXPECT_EQ(newestRuntime(bin), bin + "/0.9/codex.exe");

  Native(root / "apps/WindowsApps/OpenAI.Codex_26.1_x64__abc/app/codex.exe", "gui");
  Native(root / "npm/codex.exe", "npm");
  SearchInputs in;
  in.local_app_data = root / "LocalAppData";
  in.process_home = root / "home/.codex";
  in.cli_home = root / "cli-home";
  in.exe_name = "codex.exe";
  // The first two directories hold executables of the desktop edition, one below its bin folder
  // and one in its app package. Both must be skipped as command-line runtimes, which leaves the
  // npm one.
  in.dirs = {bin + "/0.9", root / "apps/WindowsApps/OpenAI.Codex_26.1_x64__abc/app", root / "npm"};
  auto runtimes = discover(in);
  ASSERT_EQ(runtimes.size(), 2u);
  EXPECT_EQ(runtimes[0].edition, "desktop");
  EXPECT_EQ(runtimes[0].cli, bin + "/0.9/codex.exe");
  // The desktop runtime takes process_home and the command-line one cli_home; two different values
  // show that they are not mixed up.
  EXPECT_EQ(runtimes[0].home, root / "home/.codex");
  EXPECT_EQ(runtimes[1].edition, "cli");
  EXPECT_EQ(runtimes[1].cli, root / "npm/codex.exe");
  EXPECT_EQ(runtimes[1].home, root / "cli-home");
}

TEST(Aggregate, ChoosesTheRuntimeToShow) {
  // The id is repeated in cli and detail, so each case can tell whether the whole status came from
  // the chosen runtime or was pieced together from several.
  auto runtime = [](const char* id, const char* state) {
    RuntimeStatus r;
    r.id = id;
    r.state = state;
    r.connection = Status{.state = state, .detail = std::string("detail of ") + id, .cli = id};
    return r;
  };
  struct Case {
    const char* name;
    std::vector<RuntimeStatus> runtimes;
    const char* preferred;
    const char* want;
  } cases[] = {
      {"needs_review before needs_setup",
       {runtime("a", "needs_setup"), runtime("b", "needs_review")},
       "",
       "b"},
      {"first ready without a preference", {runtime("a", "ready"), runtime("b", "ready")}, "", "a"},
      {"the preferred ready one", {runtime("a", "ready"), runtime("b", "ready")}, "b", "b"},
      {"a preferred runtime that is not ready loses",
       {runtime("a", "needs_review"), runtime("b", "ready")},
       "a",
       "b"},
      {"else the first", {runtime("a", "unknown"), runtime("b", "disabled")}, "b", "a"},
  };
  for (const auto& c : cases) {
    Status s = Aggregate(c.runtimes, c.preferred);
    EXPECT_EQ(s.runtime_id, c.want) << c.name;
    EXPECT_EQ(s.cli, c.want) << c.name;
    EXPECT_EQ(s.detail, std::string("detail of ") + c.want) << c.name;
    EXPECT_EQ(s.runtimes.size(), 2u) << c.name;
  }

  // A preferred id that matches nothing must not matter when the list is empty.
  Status none = Aggregate({}, "a");
  EXPECT_EQ(none.state, "not_found");
  EXPECT_EQ(none.detail, "未找到 Codex 程序，安装后会自动重新检测。");
  EXPECT_TRUE(none.runtime_id.empty() && none.runtimes.empty() && none.hooks.empty());
  EXPECT_FALSE(none.can_open);
}

TEST(EnvironmentForHome, ReplacesEveryCodexHome) {
  // On Linux names differing in case are separate variables, so both old homes really are in the
  // environment.
  ScopedEnv a("CODEX_HOME", "/old"), b("Codex_Home", "/older"), c("QM_ENV_TEST", "kept=value");
  auto env = EnvironmentForHome("/new home");
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "CODEX_HOME=/new home");
  int homes = 0;
  bool kept = false;
  for (const auto& e : env) {
    if (e.starts_with("CODEX_HOME=") || e.starts_with("Codex_Home=")) ++homes;
    // The value contains "=" itself, so an entry has to be kept whole and its name read only up to
    // the first "=".
    kept = kept || e == "QM_ENV_TEST=kept=value";
  }
  EXPECT_EQ(homes, 1);
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace quillmark::codex
