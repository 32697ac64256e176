/*
 * Finds an embedded page file by its path with a binary search and pairs its bytes with a content
 * type chosen from the file's ending.
 */
#include "shell/page.h"

#include <algorithm>
#include <span>
#include <utility>

namespace quillmark::shell {

// Generated from ui/dist (cmake/embed_tree.cmake), in path order.
extern const std::span<const std::pair<std::string_view, std::string_view>> kPageFiles;

namespace {

std::string_view TypeOf(std::string_view path) {
  constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  // An unknown ending, or none, is served as plain bytes.
  return "application/octet-stream";
}

}  // namespace

std::optional<PageFile> FindPageFile(std::string_view path) {
  if (path == "/") path = "/index.html";
  // Works only while kPageFiles is sorted by path in byte order. A miss lands on the next row or
  // the end, hence both tests below.
  const auto it = std::lower_bound(kPageFiles.begin(), kPageFiles.end(), path,
                                   [](const auto& row, std::string_view p) { return row.first < p; });
  if (it == kPageFiles.end() || it->first != path) return std::nullopt;
  return PageFile{it->second, TypeOf(path)};
}

}  // namespace quillmark::shell
