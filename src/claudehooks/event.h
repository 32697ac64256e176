// Classifies one Claude Code hook payload as a notification message.
#pragma once

#include <istream>
#include <string_view>

#include "common/error.h"
#include "notify/message.h"

namespace quillmark::claudehooks {

// Reads at most 16 MiB of the stream. Fails for events and notifications that carry
// nothing to tell the user.
Result<notify::Message> ParseMessage(std::istream& in);
Result<notify::Message> ParseMessage(std::string_view payload);

}  // namespace quillmark::claudehooks
