/*
 * Runs the server executable as a child process and learns from the log it writes which port it
 * took; Start fills the child handle that Kill and Stop later clear.
 */
#include "server/test_server.h"

#include <chrono>
#include <regex>
#include <thread>

#include "testing/test_env.h"

namespace quillmark::server {

using namespace std::chrono_literals;

Result<int> TestServer::Start(const std::string& dir, std::vector<std::string> args, int port) {
  log_ = dir + "/server.log";
  std::vector<std::string> argv = {QUILLMARK_SERVER_EXE, "--listen",
                                   "127.0.0.1:" + std::to_string(port), "--data", dir + "/data"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::Child::Start({.argv = argv}, log_);
  if (!child) return std::unexpected(child.error());
  child_.emplace(std::move(*child));
  // With port 0 the number is known once the child logs it; a line ending in :40123 sets port_ to
  // 40123.
  const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch m;
    const std::string out = testing::ReadAll(log_);
    if (std::regex_search(out, m, listening)) {
      port_ = std::stoi(m.str(1));
      return port_;
    }
    std::this_thread::sleep_for(50ms);
  }
  return Fail("server did not start: " + testing::ReadAll(log_));
}

void TestServer::Kill() {
  // Wait gets no time for an orderly exit, and its result is dropped. A second call finds no child
  // and does nothing.
  if (child_) (void)child_->Wait(0ms);
  child_.reset();
}

Result<int> TestServer::Stop() {
  if (!child_) return Fail("not running");
  child_->Terminate();
  auto code = child_->Wait(20s);
  child_.reset();
  return code;
}

std::string TestServer::log() const { return testing::ReadAll(log_); }

}  // namespace quillmark::server
