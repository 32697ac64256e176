// Classifies one Codex hook payload as a notification message.
#pragma once

#include <istream>
#include <string_view>

#include "common/error.h"
#include "notify/message.h"

namespace quillmark::codexhooks {

// Reads at most 16 MiB of the stream. Fails for events that carry nothing to tell.
Result<notify::Message> ParseMessage(std::istream& in);
Result<notify::Message> ParseMessage(std::string_view payload);

}  // namespace quillmark::codexhooks
