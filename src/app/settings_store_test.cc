/*
 * Drives Store against a real temporary folder and reads settings.json back through Load, so that
 * memory and disk can be compared. One test takes a store through a saved, a declined and a
 * memory-only change, then tries a failing save on a second store. The other runs Update from
 * several threads at once.
 */
#include "app/settings_store.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::settings {
namespace {

using testing::ReadAll;
using testing::TempDir;

Config Loaded(const std::string& dir) {
  Config c;
  EXPECT_TRUE(Load(dir, c));
  return c;
}

TEST(Store, MemoryChangesOnlyWithWhatReachedTheFile) {
  TempDir tmp;
  Config start;
  start.device_uid = "0123456789abcdef0123456789abcdef";
  Store store(tmp.path(), start);

  ASSERT_TRUE(store.Update([](Config& c) {
    c.theme = "light";
    return true;
  }));
  EXPECT_EQ(store.Copy().theme, "light");
  EXPECT_EQ(Loaded(tmp.path()).theme, "light");

  // Nothing to save: no write at all.
  std::filesystem::remove(tmp / "settings.json");
  ASSERT_TRUE(store.Update([](Config&) { return false; }));
  EXPECT_FALSE(std::filesystem::exists(tmp / "settings.json"));

  // Set is memory only; the next Update carries it to the file.
  store.Set([](Config& c) { c.enabled["claude"] = true; });
  EXPECT_TRUE(store.Read([](const Config& c) { return c.enabled.at("claude"); }));
  EXPECT_FALSE(std::filesystem::exists(tmp / "settings.json"));
  ASSERT_TRUE(store.Update([](Config&) { return true; }));
  EXPECT_TRUE(Loaded(tmp.path()).enabled.at("claude"));

  // A folder that cannot take the file: the change is refused and memory keeps the old.
  testing::WriteAll(tmp / "plain", "not a folder");
  // The folder given is a plain file, so settings.json cannot be created under it. The store
  // starts with the light theme, so a refused "dark" that leaked into memory would show.
  Store broken(tmp / "plain", store.Copy());
  EXPECT_FALSE(broken.Update([](Config& c) {
    c.theme = "dark";
    return true;
  }));
  EXPECT_EQ(broken.Copy().theme, "light");
}

TEST(Store, UpdatesSideBySideLoseNone) {
  TempDir tmp;
  Store store(tmp.path(), Config{});
  {
    // A jthread joins in its destructor, so leaving this block waits for all 4 × 10 = 40 updates.
    std::vector<std::jthread> writers;
    for (int w = 0; w < 4; ++w) {
      writers.emplace_back([&store, w] {
        for (int i = 0; i < 10; ++i) {
          const std::string home = "/h" + std::to_string(w) + "-" + std::to_string(i);
          ASSERT_TRUE(store.Update([&](Config& c) {
            c.codex_homes.push_back(home);
            return true;
          }));
        }
      });
    }
  }
  // Two updates starting from the same copy would lose one push_back and leave fewer than 40.
  EXPECT_EQ(store.Copy().codex_homes.size(), 40u);
  EXPECT_EQ(Loaded(tmp.path()).codex_homes, store.Copy().codex_homes)
      << "the last save written is the last one made";
}

}  // namespace
}  // namespace quillmark::settings
