// Path helpers shared by discovery and the relay's origin stamp.
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "relay/codex_origin.h"

namespace quillmark::relay {

// Works on the text alone, one component at a time, so symbolic links are not followed.
// "/a/../../b" gives "/b", but "a/../../b" gives "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;  // dotdot: where ".." may no longer back up
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before this one took a final ".", so the test above can read path[r + 1]
      // without passing the end.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Drops the last component with its slash: "/a/b" becomes "/a".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted result that is still just "/" already has its separator.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool SamePath(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return CleanPath(a) == CleanPath(b);
  return ToLowerText(CleanPath(a)) == ToLowerText(CleanPath(b));
}

bool IsAbsPath(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool DesktopGUI(std::string_view path) {
  std::string p = ToLowerText(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // Case and backslashes are folded by now, so Windows and slash-separated spellings both match.
  // The folder alone is not enough: the last component must be codex.exe.
  if (p.find("/windowsapps/openai.codex_") == std::string::npos) return false;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return p.substr(slash == std::string::npos ? 0 : slash + 1) == "codex.exe";
}

}  // namespace quillmark::relay
