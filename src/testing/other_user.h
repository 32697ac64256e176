// Another local user on the same machine (nobody, 65534), as a child process forked from
// a test that runs as root: for what a stranger on a shared machine could do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quillmark::testing {

class OtherUser {
 public:
  static constexpr uint32_t kUid = 65534;
  // Only root can become another user.
  static bool Available();

  // Runs fn in a child process as that user; fn reports through the descriptor it gets
  // (lines of text). The child then waits until the object goes, which kills it.
  explicit OtherUser(std::function<void(int report_fd)> fn);
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // The next line fn wrote, without its line break; empty at its end or after the limit.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  int pid_ = -1;
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace quillmark::testing
