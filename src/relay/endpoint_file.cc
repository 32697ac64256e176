#include "relay/endpoint_file.h"

#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::relay {

Result<std::string> Directory() {
  auto home = platform::HomeDir();
  if (!home) return std::unexpected(home.error());
  std::string dir = platform::JoinPath(*home, ".quillmark/run");
  // Whoever can write here can swap runtime.json and read every hook.
  if (auto s = platform::MakePrivateDir(dir); !s) return std::unexpected(s.error());
  return dir;
}

}  // namespace quillmark::relay
