// The real quillmark-server's data folder: whose it is, its files' modes, and a disk that
// fills up under it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "server/db.h"
#include "server/test_server.h"
#include "testing/test_env.h"

namespace quillmark::server {
namespace {

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 01000;  // missing
  return st.st_mode & 0777;
}

int Post(int port, const std::string& path, const std::string& body) {
  auto r = platform::NewHttpClient()->Do(
      {"POST", "http://127.0.0.1:" + std::to_string(port) + path, {}, body}, 1 << 16);
  return r ? r->status : 0;
}

TEST(ServerFilesTest, TheDataFolderAndItsFilesAreTheServicesAlone) {
  testing::TempDir dir;
  const std::string data = dir / "data";
  // A folder someone made readable for everyone, with a file in it already.
  std::filesystem::create_directories(data);
  ::chmod(data.c_str(), 0755);
  TestServer server;
  auto port = server.Start(dir.path(), {});
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(Post(*port, "/v1/auth/code", R"({"email":"dev@example.com"})"), 200);
  ASSERT_TRUE(server.Stop());

  EXPECT_EQ(Mode(data), 0700u) << "tightened";
  for (const char* file : {"quillmark.db", "server.key"}) {
    EXPECT_EQ(Mode(data + "/" + file), 0600u) << file;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
    const unsigned m = Mode(e.path().string());
    EXPECT_EQ(m & 077, 0u) << e.path() << " is " << std::oct << m;
  }
  EXPECT_EQ(testing::ReadAll(data + "/server.key").size(), 64u);
  // The sign-in code of a service on loopback without a relay is printed for its user.
  EXPECT_NE(server.log().find("sign-in code for dev@example.com"), std::string::npos);
}

TEST(ServerFilesTest, AnotherUsersDataFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  testing::TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  auto child = platform::Child::Start(
      {.argv = {QUILLMARK_SERVER_EXE, "--listen", "127.0.0.1:0", "--data", data}}, dir / "log");
  ASSERT_TRUE(child);
  auto code = child->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1) << "served from a folder another user owns";
  EXPECT_NE(testing::ReadAll(dir / "log").find("data:"), std::string::npos);
}

// A full disk must never reach the database: writes are refused while little is left,
// everything else is still answered, and writes come back once there is room.
TEST(ServerFilesTest, ANearlyFullDiskIsAnsweredBeforeItIsFull) {
  testing::TempDir dir;
  const std::string data = dir / "data";
  std::filesystem::create_directories(data);
  if (::mount("tmpfs", data.c_str(), "tmpfs", 0, "size=24m,mode=0700") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data};
  TestServer server;
  auto port = server.Start(dir.path(), {"--min-free-mb", "8"});
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(Post(*port, "/v1/auth/code", R"({"email":"a@example.com"})"), 200);

  {
    std::ofstream filler(data + "/filler", std::ios::binary);
    const std::string block(1 << 20, 'x');
    auto free = platform::FreeBytes(data);
    ASSERT_TRUE(free);
    for (uint64_t left = *free; left > (6u << 20); left -= block.size()) filler << block;
  }
  EXPECT_EQ(Post(*port, "/v1/auth/code", R"({"email":"b@example.com"})"), 507);
  EXPECT_EQ(Post(*port, "/v1/auth/refresh", R"({"refresh_token":"qmr_x"})"), 401)
      << "what does not grow the database is still answered";
  std::filesystem::remove(data + "/filler");
  EXPECT_EQ(Post(*port, "/v1/auth/code", R"({"email":"b@example.com"})"), 200);
  auto code = server.Stop();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// A tmpfs of size under dir/data, unmounted at the end; empty when none can be mounted.
struct SmallDisk {
  explicit SmallDisk(const std::string& dir, const char* size) : path(dir + "/data") {
    std::filesystem::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0,
                      (std::string("size=") + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  // Writes filler until the disk refuses another byte.
  void Fill() const {
    std::ofstream filler(path + "/filler", std::ios::binary | std::ios::app);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  std::string path;
  bool mounted = false;
};

// The log of a database on a small disk would fill it long before its first checkpoint
// (1000 pages): then no write could ever pass again.
TEST(ServerFilesTest, ALogThatFillsTheDiskIsCheckpointedAndWritesGoOn) {
  testing::TempDir dir;
  SmallDisk disk(dir.path(), "2m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  auto db = OpenSqlite(disk.path + "/test.db", 2);
  ASSERT_TRUE(db) << db.error().message();
  auto run = [&](const std::string& sql, std::vector<Value> params) {
    return (*db)->Transact([&](Tx& tx) -> Status {
      auto r = tx.Exec(sql, std::move(params));
      if (!r) return std::unexpected(r.error());
      return Ok();
    });
  };
  ASSERT_TRUE(run("CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL)", {}));
  ASSERT_TRUE(run("INSERT INTO t (id, body) VALUES (1, '')", {}));
  // 8 MB of writes over one 16 KB row: the database stays small, the log would not.
  for (int i = 0; i < 500; ++i) {
    auto s = run("UPDATE t SET body = ? WHERE id = 1", {std::string(16 << 10, char('a' + i % 26))});
    ASSERT_TRUE(s) << "write " << i << ": " << s.error().message();
  }
}

int Health(int port) {
  auto r = platform::NewHttpClient()->Do(
      {"GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz", {}, ""}, 1 << 16);
  return r ? r->status : 0;
}

// With no room left /healthz says the service is of no use; room again, and it is well
// without a restart.
TEST(ServerFilesTest, HealthSaysWhenTheDatabaseCannotWrite) {
  testing::TempDir dir;
  SmallDisk disk(dir.path(), "4m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  TestServer server;
  auto port = server.Start(dir.path(), {"--min-free-mb", "0"});
  ASSERT_TRUE(port) << port.error().message();
  EXPECT_EQ(Health(*port), 200);
  disk.Fill();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the probe's cache
  EXPECT_EQ(Health(*port), 503);
  std::filesystem::remove(disk.path + "/filler");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Health(*port), 200);
  EXPECT_EQ(Post(*port, "/v1/auth/code", R"({"email":"a@example.com"})"), 200);
}

}  // namespace
}  // namespace quillmark::server
