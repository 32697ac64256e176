// The interface's page files, embedded at build time from ui/dist.
#pragma once

#include <optional>
#include <string_view>

namespace quillmark::shell {

struct PageFile {
  std::string_view bytes;
  std::string_view type;  // Content-Type
};

// path: as requested, "/" for the page itself ("/index.html"), else e.g. "/assets/index.js".
std::optional<PageFile> FindPageFile(std::string_view path);

}  // namespace quillmark::shell
