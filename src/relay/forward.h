// The relay side of the endpoint: one payload, one POST.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::relay {

// Reads the payload from the descriptor and posts it to the instance named in
// <dir>/runtime.json. Errors: "invalid agent", "payload too large",
// "invalid endpoint", "hook rejected", or the underlying failure.
[[nodiscard]] Status Forward(const std::string& dir, std::string_view agent, int input_fd);

}  // namespace quillmark::relay
