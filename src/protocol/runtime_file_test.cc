#include "protocol/runtime_file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::protocol {
namespace {

const std::string kSecret(64, 'a');

TEST(Endpoint, EncodesCompactlyInFixedOrder) {
  EXPECT_EQ(EncodeEndpoint({4242, kSecret}), "{\"port\":4242,\"secret\":\"" + kSecret + "\"}");
}

TEST(Endpoint, ReadsOnlyValidFiles) {
  struct Case {
    std::string file;
    bool ok;
    std::string error;  // checked when not empty
  } cases[] = {
      {EncodeEndpoint({4242, kSecret}), true, ""},
      {"{\"PORT\":4242,\"Secret\":\"" + kSecret + "\",\"extra\":[1]}", true, ""},
      {"{\"port\":4242,\"secret\":\"" + std::string(63, 'a') + "\"}", false, "invalid endpoint"},
      {"{\"port\":0,\"secret\":\"" + kSecret + "\"}", false, "invalid endpoint"},
      {"{\"port\":65536,\"secret\":\"" + kSecret + "\"}", false, "invalid endpoint"},
      {"{\"port\":\"4242\",\"secret\":\"" + kSecret + "\"}", false, ""},
      {"{\"port\":4242.5,\"secret\":\"" + kSecret + "\"}", false, ""},
      {"[4242]", false, ""},
      {"{\"port\":4242,", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::WriteAll(dir / kRuntimeFile, c.file);
    auto e = ReadEndpoint(dir.path());
    EXPECT_EQ(e.has_value(), c.ok) << c.file;
    if (e) {
      EXPECT_EQ(e->port, 4242);
      EXPECT_EQ(e->secret, kSecret);
    } else if (!c.error.empty()) {
      EXPECT_EQ(e.error().message(), c.error) << c.file;
    }
  }
  testing::TempDir empty;
  EXPECT_FALSE(ReadEndpoint(empty.path())) << "missing file";
}

TEST(Endpoint, ASocketIsOnlyANameInTheRunDirectory) {
  EXPECT_EQ(EncodeEndpoint({0, kSecret, "/run/dir/hook.sock"}),
            "{\"secret\":\"" + kSecret + "\",\"socket\":\"hook.sock\"}");
  const std::string secret = "\"secret\":\"" + kSecret + "\"";
  struct Case {
    std::string file;
    std::string socket;  // the name read; empty: refused
  } cases[] = {
      {"{" + secret + ",\"socket\":\"hook.sock\"}", "hook.sock"},
      {"{\"Socket\":\"hook.sock\"," + secret + ",\"port\":0}", "hook.sock"},
      {"{" + secret + ",\"socket\":\"hook.sock\",\"port\":4242}", "hook.sock"},
      {"{" + secret + ",\"socket\":\"/tmp/hook.sock\"}", ""},
      {"{" + secret + ",\"socket\":\"../hook.sock\"}", ""},
      {"{" + secret + ",\"socket\":\"sub/hook.sock\"}", ""},
      {"{" + secret + ",\"socket\":\"..\"}", ""},
      {"{" + secret + ",\"socket\":\"\"}", ""},
      {"{" + secret + ",\"socket\":5}", ""},
      {"{\"socket\":\"hook.sock\"}", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::WriteAll(dir / kRuntimeFile, c.file);
    auto e = ReadEndpoint(dir.path());
    ASSERT_EQ(e.has_value(), !c.socket.empty()) << c.file;
    if (e) {
      EXPECT_EQ(e->socket, dir / c.socket) << c.file;
      EXPECT_EQ(e->secret, kSecret);
    }
  }
}

TEST(Endpoint, ReadDoesNotFollowALink) {
  testing::TempDir dir, elsewhere;
  testing::WriteAll(elsewhere / "endpoint", EncodeEndpoint({4242, kSecret}));
  ASSERT_EQ(::symlink((elsewhere / "endpoint").c_str(), (dir / kRuntimeFile).c_str()), 0);
  EXPECT_FALSE(ReadEndpoint(dir.path()));
}

}  // namespace
}  // namespace quillmark::protocol
