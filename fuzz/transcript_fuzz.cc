// Arbitrary file contents as a transcript. The backward scan must agree with the plain
// forward reading of the rule, for both agents, under the real limits and under small
// ones that put window and line boundaries everywhere.
//
// Input: 4 header bytes, then the file's contents.
//   [0] bit 0: agent (codex / claude); bit 1: wanted session ("" / "s1")
//   [1] tail limit: 1 + 4 * value, or the real 16 MiB from 128 up
//   [2] line limit: 1 + 4 * value, or the real 4 MiB from 128 up
//   [3] windows: the first is 1 + low nibble bytes, doubling up to that + 8 * high nibble
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/transcript.h"

namespace {

using quillmark::capture::RecoverVisibleTurn;
using quillmark::capture::VisibleTurn;
namespace internal = quillmark::capture::internal;

std::string TempPath() {
  // tmpfs where there is one: rewriting a file there never waits for the disk.
  std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string path = dir + "/quillmark-transcript-fuzz-XXXXXX.jsonl";
  int fd = mkstemps(path.data(), 6);
  if (fd < 0) std::abort();
  close(fd);
  return path;
}

const std::string& Path() {
  static const std::string path = TempPath();
  return path;
}

void Write(const uint8_t* data, size_t size) {
  int fd = open(Path().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

void Same(const quillmark::Result<VisibleTurn>& a, const quillmark::Result<VisibleTurn>& b) {
  if (a == b) return;
  std::fprintf(stderr, "backward scan and plain rule disagree: %s | %s\n",
               a ? (a->user_text + " / " + a->final_text).c_str() : a.error().message().c_str(),
               b ? (b->user_text + " / " + b->final_text).c_str() : b.error().message().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const std::string agent = data[0] & 1 ? "claude" : "codex";
  const std::string session = data[0] & 2 ? "s1" : "";
  internal::TailLimits small;
  if (data[1] < 128) small.tail = 1 + 4 * uint64_t{data[1]};
  if (data[2] < 128) small.max_line = 1 + 4 * size_t{data[2]};
  small.first_window = 1 + (data[3] & 15);
  small.max_window = small.first_window + 8 * static_cast<size_t>(data[3] >> 4);
  Write(data + 4, size - 4);

  const std::string& path = Path();
  Same(internal::RecoverBackward(agent, path, session, small),
       internal::RecoverForward(agent, path, session, small));
  // The file's own folder stands for the agent's transcript folder.
  static const std::vector<std::string> folders{path.substr(0, path.rfind('/'))};
  Same(RecoverVisibleTurn(agent, path, session, folders),
       internal::RecoverForward(agent, path, session, internal::TailLimits{}));
  return 0;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit([] { unlink(Path().c_str()); });
  return 0;
}
