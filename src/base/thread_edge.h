// The edge of every thread and every callback that a thread runs for someone else: an
// exception that escapes becomes an error value here instead of ending the process.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace quillmark {

// Runs f; an exception it throws comes back as an error. Never throws itself: the
// fallback message fits in a string without allocating, for when memory ran out.
template <class F>
Status CallCatching(F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return Ok();
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (const std::exception& e) {
    try {
      return Fail(std::string("internal error: ") + e.what());
    } catch (...) {
      return Fail("out of memory");
    }
  } catch (...) {
    return Fail("internal error");
  }
}

// Work run on threads of their own, each through CallCatching, and counted, so that
// whoever owns what the work touches can wait for all of it before that goes.
class DetachedWork {
 public:
  // False when no thread could be started; the work did not run.
  bool Start(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      ++in_flight_;
    }
    try {
      std::thread([this, work = std::move(work)] {
        (void)CallCatching(work);
        Done();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      Done();
      return false;
    }
  }

  // Blocks until every started work has returned.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return in_flight_ == 0; });
  }

 private:
  void Done() {
    std::lock_guard lock(mu_);
    if (--in_flight_ == 0) idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  int in_flight_ = 0;
};

}  // namespace quillmark
