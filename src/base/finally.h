// Runs a function on every way out of a scope.
#pragma once

namespace quillmark {

template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace quillmark
