/*
 * Runs the transcript reader against a real POSIX file system with links, a FIFO, a folder and
 * missing files, then checks which folders each agent gets. The tests first build their files or
 * environment and then walk a table of cases. An empty error means a successful read in the first
 * table, but a system error that names the file in the second. A successful read shows by its text
 * which file was reached: "mine" lies inside the agent's folder, "theirs" outside.
 */
#include "capture/transcript.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_env.h"

// The transcript reader against symbolic links and FIFOs, and the agents' folders found
// through HOME with POSIX paths.
namespace quillmark::capture {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::WriteAll;

// dump() without an indent gives one line and no line feed, so callers add "\n" themselves.
std::string CodexUser(const std::string& text) {
  return json{{"timestamp", "2026-01-02T10:00:01.000Z"},
              {"type", "response_item"},
              {"payload",
               {{"type", "message"},
                {"role", "user"},
                {"content", json::array({{{"type", "input_text"}, {"text", text}}})}}}}
      .dump();
}

// A payload may name any absolute path: only files inside the agent's own folders are
// read, not through a link that leads out, not by climbing out with "..".
TEST(RecoverVisibleTurn, ReadsOnlyInsideTheAgentsFolders) {
  TempDir root;
  const std::string projects = root / "projects", outside = root / "outside";
  // projects-other begins with the same letters as projects, so comparing plain string prefixes
  // would let it in; the table expects kOutside.
  for (const auto& d : {projects + "/p", outside, root / "projects-other"}) {
    ASSERT_TRUE(platform::MakeDirs(d, 0700));
  }
  WriteAll(projects + "/p/ok.jsonl", CodexUser("mine") + "\n");
  WriteAll(outside + "/secret.jsonl", CodexUser("theirs") + "\n");
  WriteAll(root / "projects-other/secret.jsonl", CodexUser("theirs") + "\n");
  ASSERT_EQ(symlink((projects + "/p/ok.jsonl").c_str(), (projects + "/p/in.jsonl").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret.jsonl").c_str(), (projects + "/p/out.jsonl").c_str()), 0);
  // Here the link is a folder in the middle of the path. The last element is an ordinary file, so
  // only resolving the whole path shows that it lies outside.
  ASSERT_EQ(symlink(outside.c_str(), (projects + "/elsewhere").c_str()), 0);
  ASSERT_EQ(symlink(projects.c_str(), (root / "alias").c_str()), 0);

  // The message tells which check refused. kInvalid depends on the spelling alone, so
  // projects/p/../p/ok.jsonl is refused although it leads back to a readable file. kOutside also
  // covers an empty folder list and a folder entry that is the transcript itself.
  const std::string kOutside = "transcript outside the agent's folders";
  const std::string kInvalid = "invalid transcript path";
  struct Case {
    std::string path;
    std::vector<std::string> folders;
    std::string error;  // empty: read
  } cases[] = {
      {projects + "/p/ok.jsonl", {projects}, ""},
      {projects + "/p/in.jsonl", {projects}, ""},
      {projects + "/p/ok.jsonl", {root / "alias"}, ""},  // the folder itself may be a link
      {root / "alias/p/ok.jsonl", {projects}, ""},
      {projects + "/p/ok.jsonl", {root / "missing", projects}, ""},
      {projects + "/p/out.jsonl", {projects}, kOutside},
      {projects + "/elsewhere/secret.jsonl", {projects}, kOutside},
      {outside + "/secret.jsonl", {projects}, kOutside},
      {root / "projects-other/secret.jsonl", {projects}, kOutside},
      {projects + "/p/ok.jsonl", {}, kOutside},
      {projects + "/p/ok.jsonl", {projects + "/p/ok.jsonl"}, kOutside},
      {projects + "/p/../../outside/secret.jsonl", {projects}, kInvalid},
      {projects + "/p/../p/ok.jsonl", {projects}, kInvalid},
      {projects + "/./p/ok.jsonl", {projects}, kInvalid},
  };
  for (const auto& c : cases) {
    auto r = RecoverVisibleTurn("codex", c.path, "", c.folders);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->user_text, "mine") << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
}

TEST(RecoverVisibleTurn, FileErrors) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "folder.jsonl").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.jsonl").c_str(), 0600), 0);  // must not wait for a writer
  WriteAll(dir / "real.jsonl", CodexUser("q") + "\n");
  struct Case {
    std::string agent, path, error;
  } cases[] = {
      {"codex", dir / "folder.jsonl", "transcript is not a regular file"},
      {"claude", dir / "fifo.jsonl", "transcript is not a regular file"},
      {"codex", dir / "missing.jsonl", ""},
      {"opencode", dir / "real.jsonl", "transcript fallback is not supported for this agent"},
      {"opencode", dir / "missing.jsonl", ""},  // the file is looked at first
  };
  // The {} of the second call is the default TailLimits, not a folder list: RecoverForward checks
  // no path, yet must report the same errors.
  for (const auto& c : cases) {
    for (auto r : {RecoverVisibleTurn(c.agent, c.path, "", {dir.path()}),
                   internal::RecoverForward(c.agent, c.path, "", {})}) {
      ASSERT_FALSE(r) << c.path;
      // The system's wording for a missing file can vary, so only the file name is looked for.
      if (c.error.empty()) {
        EXPECT_NE(r.error().message().find("missing.jsonl"), std::string::npos)
            << r.error().message();
      } else {
        EXPECT_EQ(r.error().message(), c.error) << c.path;
      }
    }
  }
}

TEST(TranscriptFolders, AreEachAgentsOwn) {
  testing::ScopedEnv home("HOME", "/h");
  testing::ScopedEnv local("LOCALAPPDATA", "");
  using Folders = std::vector<std::string>;
  // Order counts, as vectors compare element by element. A set CODEX_HOME replaces /h/.codex,
  // while a set CLAUDE_CONFIG_DIR is put before /h/.claude and both are kept.
  struct Case {
    std::string agent, claude_dir, codex_home;
    Folders codex_homes, want;
  } cases[] = {
      {"claude", "", "", {}, {"/h/.claude/projects"}},
      {"claude", "/c", "", {}, {"/c/projects", "/h/.claude/projects"}},
      {"codex",
       "",
       "",
       {"/x"},
       {"/x/sessions", "/x/archived_sessions", "/h/.codex/sessions",
        "/h/.codex/archived_sessions"}},
      {"codex", "", "/ch", {}, {"/ch/sessions", "/ch/archived_sessions"}},
      {"droid", "", "", {}, {"/h/.factory/sessions"}},
      {"opencode", "", "", {}, {}},
  };
  for (const auto& c : cases) {
    // An empty value must act like an unset one: the first case expects only the folder under
    // HOME.
    testing::ScopedEnv claude("CLAUDE_CONFIG_DIR", c.claude_dir);
    testing::ScopedEnv codex("CODEX_HOME", c.codex_home);
    EXPECT_EQ(TranscriptFolders(c.agent, c.codex_homes), c.want) << c.agent;
  }
}

}  // namespace
}  // namespace quillmark::capture
