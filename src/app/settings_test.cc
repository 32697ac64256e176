/*
 * Checks the settings functions on real files in temporary folders: where the folder is made, how
 * stored members overlay the defaults, what survives damage and which bytes are saved. The table
 * tests write a settings.json by hand, load it and compare the whole Config, so a stray change in
 * a member the case does not mention fails too. A device identity is random when none is stored,
 * so the expected Config then copies it from the result. The Save tests load the file back to
 * close the round trip.
 */
#include "app/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::settings {
namespace {

using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Keeps only the permission bits: st_mode also carries the file type, which would make a
// comparison with 0700 or 0600 fail.
unsigned Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(Directory, CreatesQuillmarkUnderTheConfigFolderOwnerOnly) {
  TempDir tmp;
  // Neither a nor a/b exists yet, so the missing parents must be created as well.
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", tmp / "a/b");
  auto dir = Directory();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp / "a/b/Quillmark");
  EXPECT_EQ(Mode(*dir), 0700u);

  // Without XDG_CONFIG_HOME the folder is ~/.config.
  testing::ScopedEnv unset("XDG_CONFIG_HOME", "");
  // HOME points into the temporary folder too, so the fallback path does not touch the user's own
  // configuration.
  testing::ScopedEnv home("HOME", tmp / "home");
  dir = Directory();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "home/.config/Quillmark");
}

TEST(Load, MissingFileGivesDefaultsAndANewDeviceIdentity) {
  TempDir dir;
  Config c;
  ASSERT_TRUE(Load(dir.path(), c));
  EXPECT_TRUE(std::regex_match(c.device_uid, std::regex("[0-9a-f]{32}"))) << c.device_uid;
  Config want;
  want.device_uid = c.device_uid;
  EXPECT_EQ(c, want);
  // Spelled out because a comparison with a default Config alone would let a changed default pass:
  // the four event switches on, 180 seconds, privacy and pause off.
  EXPECT_EQ(c.preferences, (protocol::Preferences{true, true, true, true, 180, false, false}));
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json")) << "Load never writes";

  Config again;
  ASSERT_TRUE(Load(dir.path(), again));
  EXPECT_NE(again.device_uid, c.device_uid) << "each load without a stored identity draws anew";
}

TEST(Load, OverlaysTheFileOnDefaultsAndNormalises) {
  struct Case {
    const char* name;
    const char* file;
    // Edits a default Config, so a case lists only what its file changes; an empty body means the
    // defaults must stand.
    void (*want)(Config&);
  } cases[] = {
      {"empty file", "", [](Config&) {}},
      {"null document", "null", [](Config&) {}},
      {"unknown theme and close behaviour", R"({"theme":"blue","close_behavior":"Tray"})",
       [](Config&) {}},
      {"recognised theme and close behaviour", R"({"theme":"light","close_behavior":"quit"})",
       [](Config& c) {
         c.theme = "light";
         c.close_behavior = "quit";
       }},
      {"preferences without min duration keep 180", R"({"preferences":{"paused":true}})",
       [](Config& c) { c.preferences.paused = true; }},
      {"min duration 0 stays 0", R"({"preferences":{"min_duration_seconds":0}})",
       [](Config& c) { c.preferences.min_duration = 0; }},
      {"enabled null", R"({"enabled":null})", [](Config&) {}},
      {"enabled entries", R"({"enabled":{"codex":true,"claude":false}})",
       [](Config& c) {
         c.enabled = {{"claude", false}, {"codex", true}};
       }},
      {"member names in any case", R"({"API_URL":"https://x.example","Owner_Id":"u1"})",
       [](Config& c) {
         // Only member names ignore case. Values do not: "Tray" above is not recognised and falls
         // back to "ask".
         c.api_url = "https://x.example";
         c.owner_id = "u1";
       }},
      {"null members keep defaults", R"({"theme":null,"preferences":null,"autostart":null})",
       [](Config&) {}},
      {"everything", R"({"codex_homes":["/h/.codex"],"api_url":"https://a","owner_id":"o",
         "preferences":{"completed":false,"failed":false,"needs_input":false,
         "permission_required":false,"min_duration_seconds":-5,"privacy_mode":true,
         "paused":true},"autostart":true,"unknown":[1,2]})",
       [](Config& c) {
         c.codex_homes = {"/h/.codex"};
         c.api_url = "https://a";
         c.owner_id = "o";
         // Positional: the four event switches, min_duration, privacy, paused. The negative
         // duration is kept as stored, not clamped.
         c.preferences = {false, false, false, false, -5, true, true};
         c.autostart = true;
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    // A stored identity is kept whatever its form.
    std::string file = tc.file;
    // Splices the identity in as the first member: {"theme":"blue"} becomes
    // {"device_uid":"Not-Hex!","theme":"blue"}. The empty and null files have no object to take
    // it, so they get a new identity.
    if (file.starts_with("{")) file = R"({"device_uid":"Not-Hex!",)" + file.substr(1);
    WriteAll(dir / "settings.json", file);
    Config got;
    ASSERT_TRUE(Load(dir.path(), got));
    Config want;
    want.device_uid = file.starts_with("{") ? "Not-Hex!" : got.device_uid;
    tc.want(want);
    EXPECT_EQ(got, want);
    // Not-Hex! has 8 characters, a newly drawn identity 32.
    EXPECT_EQ(got.device_uid.size(), file.starts_with("{") ? 8u : 32u);
  }
}

TEST(Load, ReturnsDecodingErrorsWithWhatWasBuilt) {
  // Each file fails in its own way: cut short, not an object, or a member that does not fit its
  // type. 1.5 is no integer, and 9223372036854775808 is one more than a signed 64-bit integer can
  // hold.
  for (const char* file :
       {"{", "[]", R"({"theme":1})", R"({"autostart":"yes"})", R"({"enabled":{"codex":"on"}})",
        R"({"enabled":[]})", R"({"codex_homes":"x"})", R"({"codex_homes":[1]})",
        R"({"preferences":{"min_duration_seconds":1.5}})",
        R"({"preferences":{"min_duration_seconds":"180"}})",
        R"({"preferences":{"min_duration_seconds":9223372036854775808}})",
        R"({"preferences":[]})"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    WriteAll(dir / "settings.json", file);
    Config c;
    // Seeded to catch a Load that overlays the caller's old values instead of resetting them
    // first.
    c.owner_id = "stale";
    EXPECT_FALSE(Load(dir.path(), c));
    EXPECT_EQ(c.owner_id, "") << "starts from the defaults";
    EXPECT_EQ(c.preferences.min_duration, 180);
  }

  TempDir dir;
  // A directory under the file's name makes the read fail although the path exists; a missing file
  // would give defaults and succeed.
  std::filesystem::create_directory(dir / "settings.json");
  Config c;
  EXPECT_FALSE(Load(dir.path(), c)) << "a read error other than a missing file";
}

// A damaged settings.json used to stop every start of the application.
TEST(LoadRecovering, SetsADamagedFileAsideAndKeepsWhatStillReads) {
  const std::string uid = "0123456789abcdef0123456789abcdef";
  // The order of the members matters: each cut below keeps what stands before it and loses the
  // rest.
  const std::string good = R"({"api_url":"https://a.example","device_uid":")" + uid +
                           R"(","owner_id":"u1","preferences":{"privacy_mode":true,"paused":true},)"
                           R"("theme":"light","enabled":{"codex":true}})";
  struct Case {
    const char* name;
    std::string file;
    void (*want)(Config&);  // over the defaults, with the stored identity when kept
    bool uid_kept;
  } cases[] = {
      {"four NUL bytes", std::string(4, '\0'), [](Config&) {}, false},
      {"cut inside the preferences", good.substr(0, good.find("\"paused\"")),
       [](Config& c) {
         // The cut comes after a complete privacy_mode, yet privacy stays off: an object that was
         // not closed is dropped whole. The theme and enabled members lie beyond the cut.
         c.api_url = "https://a.example";
         c.owner_id = "u1";
       },
       true},
      {"cut after the identity", good.substr(0, good.find(",\"owner_id\"") + 1),
       [](Config& c) { c.api_url = "https://a.example"; }, true},
      {"cut inside the identity", good.substr(0, good.find(uid) + 5),
       [](Config& c) { c.api_url = "https://a.example"; }, false},
      {"one member of the wrong type",
       R"({"device_uid":")" + uid + R"(","theme":1,"autostart":true,"enabled":{"codex":"on"}})",
       [](Config& c) { c.autostart = true; }, true},
      {"one preference of the wrong type",
       R"({"device_uid":")" + uid + R"(","Preferences":{"paused":true,"min_duration_seconds":"60"}})",
       [](Config& c) { c.preferences.paused = true; }, true},
      {"an identity of the wrong type", R"({"device_uid":7,"owner_id":"u1"})",
       [](Config& c) { c.owner_id = "u1"; }, false},
      {"a list", R"([{"device_uid":"x"}])", [](Config&) {}, false},
      {"a list cut short", R"([{"device_uid":"x"},)", [](Config&) {}, false},
  };
  // A member of the wrong type costs only itself, even inside preferences: paused is kept while
  // the duration "60", a string, gives way to 180.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir / "settings.json", c.file);
    Config got;
    auto recovered = LoadRecovering(dir.path(), got);
    // Two layers are checked: the Result says that the start may go on, the optional inside it
    // that a file was moved aside.
    ASSERT_TRUE(recovered) << recovered.error().message();
    ASSERT_TRUE(*recovered);
    const Recovery& r = **recovered;
    EXPECT_NE(r.file.reason, "");
    // Cut just after the identity, the text ends in a comma and the identity still counts. Cut
    // inside it, only 01234 is left, which is discarded for a new one.
    EXPECT_EQ(r.device_uid_kept, c.uid_kept);
    EXPECT_TRUE(r.file.kept_as.starts_with(dir / "settings.json.damaged-")) << r.file.kept_as;
    EXPECT_EQ(ReadAll(r.file.kept_as), c.file) << "the damaged bytes are kept as they were";
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    EXPECT_NE(RecoveryNotice(r).find(r.file.kept_as), std::string::npos);

    Config want;
    // A replacement identity is random, so it is taken from the result and only its form is
    // checked below.
    want.device_uid = c.uid_kept ? uid : got.device_uid;
    c.want(want);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::regex_match(got.device_uid, std::regex("[0-9a-f]{32}"))) << got.device_uid;
  }

  // A sound file, or none, is read as Load reads it and stays where it is.
  for (const char* file : {"", R"({"theme":"blue"})"}) {
    TempDir dir;
    WriteAll(dir / "settings.json", file);
    Config got;
    auto recovered = LoadRecovering(dir.path(), got);
    ASSERT_TRUE(recovered);
    // An unknown theme is no damage: it is normalised to dark in memory, and the file keeps its
    // bytes.
    EXPECT_FALSE(*recovered);
    EXPECT_EQ(got.theme, "dark");
    EXPECT_EQ(ReadAll(dir / "settings.json"), file);
  }
  TempDir dir;
  std::filesystem::create_directory(dir / "settings.json");
  Config c;
  EXPECT_FALSE(LoadRecovering(dir.path(), c)) << "a read error is no damage";
}

TEST(Save, WritesTheFixedLayoutOwnerOnlyAndReloadsTheSame) {
  TempDir dir;
  Config c;
  c.codex_homes = {"/home/u/.codex", "/srv/codex"};
  c.api_url = "https://api.example/";
  c.device_uid = "0123456789abcdef0123456789abcdef";
  c.owner_id = "user<1>";
  c.preferences.min_duration = 0;
  c.preferences.privacy = true;
  c.autostart = true;
  c.close_behavior = "tray";
  c.theme = "light";
  // Listed out of order on purpose: std::map sorts by key, so the file has claude, codex,
  // opencode.
  c.enabled = {{"opencode", true}, {"claude", false}, {"codex", true}};
  ASSERT_TRUE(Save(dir.path(), c));
  // Comparing the whole text fixes the member order, the indentation and the absence of a final
  // newline. hide_secrets and language do not appear because they hold their defaults.
  EXPECT_EQ(ReadAll(dir / "settings.json"), R"({
  "codex_homes": [
    "/home/u/.codex",
    "/srv/codex"
  ],
  "api_url": "https://api.example/",
  "device_uid": "0123456789abcdef0123456789abcdef",
  "owner_id": "user\u003c1\u003e",
  "preferences": {
    "completed": true,
    "failed": true,
    "needs_input": true,
    "permission_required": true,
    "min_duration_seconds": 0,
    "privacy_mode": true,
    "paused": false
  },
  "autostart": true,
  "close_behavior": "tray",
  "theme": "light",
  "enabled": {
    "claude": false,
    "codex": true,
    "opencode": true
  }
})");
  EXPECT_EQ(Mode(dir / "settings.json"), 0600u);
  Config back;
  ASSERT_TRUE(Load(dir.path(), back));
  EXPECT_EQ(back, c);

  Config empty;
  empty.device_uid = c.device_uid;
  ASSERT_TRUE(Save(dir.path(), empty));
  const std::string text = ReadAll(dir / "settings.json");
  EXPECT_EQ(text.find("codex_homes"), std::string::npos) << "left out when empty";
  EXPECT_EQ(text.find("hide_secrets"), std::string::npos) << "left out while on";
  // Unlike codex_homes, an empty enabled is still written, and it closes the document.
  EXPECT_NE(text.find("\"enabled\": {}\n}"), std::string::npos) << text;
  // back still holds the first Config, so equality also shows that members left out of the file,
  // such as codex_homes, return to their defaults.
  ASSERT_TRUE(Load(dir.path(), back));
  EXPECT_EQ(back, empty);

  // Off has to be stored, because a file without the member loads as on.
  empty.hide_secrets = false;
  ASSERT_TRUE(Save(dir.path(), empty));
  EXPECT_NE(
      ReadAll(dir / "settings.json").find("\"autostart\": false,\n  \"hide_secrets\": false,\n"),
      std::string::npos);
  ASSERT_TRUE(Load(dir.path(), back));
  EXPECT_EQ(back, empty);
}

// A start saves the settings it read: unchanged, the file is not written again, so that
// a full disk does not stop the start.
TEST(Save, WritesNothingWhenTheBytesAreTheSame) {
  TempDir dir;
  Config c;
  c.device_uid = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(Save(dir.path(), c));
  // An atomic save puts a new file in place of the old one, so the inode number tells whether Save
  // wrote; the contents could not, being the same either way.
  auto inode = [&] {
    struct stat st;
    EXPECT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
    return st.st_ino;
  };
  const ino_t first = inode();
  ASSERT_TRUE(Save(dir.path(), c));
  EXPECT_EQ(inode(), first) << "not replaced";
  c.owner_id = "user_1";
  ASSERT_TRUE(Save(dir.path(), c));
  EXPECT_NE(inode(), first) << "a change is written";
  Config back;
  ASSERT_TRUE(Load(dir.path(), back));
  EXPECT_EQ(back, c);
}

TEST(Save, ReportsAWriteThatCannotHappen) {
  TempDir tmp;
  // A plain file stands where the parent folder would have to be, so nothing can be created
  // beneath it.
  WriteAll(tmp / "file", "x");
  EXPECT_FALSE(Save(tmp / "file/dir", Config{}));
}

}  // namespace
}  // namespace quillmark::settings
