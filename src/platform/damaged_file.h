// Our own files that no longer decode: kept aside for a person to look at, and read for
// whatever can still be read, so that one bad file never keeps the application from
// starting.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"

namespace quillmark {

// What was wrong with a file and where it went.
struct DamagedFile {
  std::string reason;      // why it could not be read
  std::string kept_as;     // the path it was moved to; empty when it could not be moved
  std::string move_error;  // why it could not be moved
};

// Renames path to "<path>.damaged-<UTC time, e.g. 20260102T030405Z>", adding "-2", "-3", ...
// when that name is taken.
DamagedFile SetAsideDamaged(const std::string& path, std::string reason, Time now);

// The user's notice: what was damaged and where the file went, e.g. "设置文件已损坏，原文件已
// 另存为 <path>"; the caller adds what was recovered.
std::string DamagedNotice(std::string_view what, const DamagedFile& f);

// One complete member of a container: key is empty for array elements.
struct SalvagedMember {
  std::string key;
  nlohmann::json value;
};

// The members of a JSON array or object, read from the start of a text that may be cut
// short or broken part way: every member followed by a "," or the closing bracket, up to
// the first one that does not read.
std::vector<SalvagedMember> SalvageJSONMembers(std::string_view text);

}  // namespace quillmark
