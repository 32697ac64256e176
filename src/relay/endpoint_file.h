// The run directory, where runtime.json (protocol/runtime_file.h), ui.json
// (protocol/ui_file.h) and the relay's spool live.
#pragma once

#include <string>

#include "base/error.h"

namespace quillmark::relay {

// <home>/.quillmark/run, private to the user: created 0700 when missing, set back to
// 0700 when wider; refused when it is a symbolic link or another user's folder.
Result<std::string> Directory();

}  // namespace quillmark::relay
