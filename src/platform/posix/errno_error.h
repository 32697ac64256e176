#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::platform {

// "<op> <what>: <reason>", the errno text as the reason.
inline Error ErrnoError(std::string_view op, std::string_view what, int err = errno) {
  std::string m(op);
  if (!what.empty()) {
    m += ' ';
    m += what;
  }
  m += ": ";
  m += std::strerror(err);
  return Error(std::move(m),
               err == ENOSPC || err == EDQUOT ? Error::Kind::kNoSpace : Error::Kind::kDefault);
}

}  // namespace quillmark::platform
