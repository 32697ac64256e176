// The edge of every thread and every callback that a thread runs for someone else: an
// exception that escapes becomes an error value here instead of ending the process.
#pragma once

#include <exception>
#include <new>
#include <string>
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

}  // namespace quillmark
