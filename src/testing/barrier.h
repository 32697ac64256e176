// A barrier for tests whose threads must reach one point together. std::barrier's
// waits can hang in mingw's libstdc++ (no futex there) when many threads contend.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace quillmark::testing {

class Barrier {
 public:
  explicit Barrier(size_t count) : count_(count) {}

  // Blocks until count threads have called it in this phase.
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    const size_t phase = phase_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++phase_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return phase_ != phase; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t count_;
  size_t arrived_ = 0;
  size_t phase_ = 0;
};

}  // namespace quillmark::testing
