// The part of RE2's interface this project uses, over std::regex, for the Windows build:
// Debian has no mingw build of RE2. The patterns involved are simple (anchors, classes,
// groups, "(?m)"), where ECMAScript's syntax and RE2's agree. One difference is bridged:
// ECMAScript also ends lines at '\r', RE2 only at '\n', so the text is searched with every
// '\r' read as a blank (which '.' and '\s' match, as they match '\r' in RE2).
#pragma once

#include <regex>
#include <string>
#include <string_view>

namespace re2 {

using StringPiece = std::string_view;

class RE2 {
 public:
  enum Anchor { UNANCHORED, ANCHOR_START, ANCHOR_BOTH };

  RE2(const char* pattern) : RE2(std::string(pattern)) {}
  RE2(const std::string& pattern) {
    std::string p = pattern;
    auto flags = std::regex::ECMAScript;
    if (p.starts_with("(?m)")) {
      p.erase(0, 4);
      flags |= std::regex::multiline;
    }
    try {
      re_ = std::regex(p, flags);
      ok_ = true;
      groups_ = static_cast<int>(re_.mark_count());
    } catch (const std::regex_error&) {
    }
  }

  bool ok() const { return ok_; }
  int NumberOfCapturingGroups() const { return groups_; }

  // Matches text[start, end); submatch[0] is the whole match, then the groups, each
  // pointing into text.
  bool Match(StringPiece text, size_t start, size_t end, Anchor anchor, StringPiece* submatch,
             int n) const {
    if (!ok_ || start > end || end > text.size()) return false;
    std::string copy(text.substr(0, end));
    for (char& c : copy) {
      if (c == '\r') c = ' ';
    }
    std::match_results<const char*> m;
    const char* b = copy.data() + start;
    const char* e = copy.data() + end;
    auto flags = start > 0 ? std::regex_constants::match_prev_avail
                           : std::regex_constants::match_default;
    const bool found =
        anchor == ANCHOR_BOTH
            ? std::regex_match(b, e, m, re_, flags)
            : std::regex_search(b, e, m, re_,
                                anchor == ANCHOR_START
                                    ? flags | std::regex_constants::match_continuous
                                    : flags);
    if (!found) return false;
    for (int i = 0; i < n; ++i) {
      submatch[i] = i < static_cast<int>(m.size()) && m[i].matched
                        ? text.substr(static_cast<size_t>(m[i].first - copy.data()),
                                      static_cast<size_t>(m[i].length()))
                        : StringPiece();
    }
    return true;
  }

  template <class... Args>
  static bool FullMatch(StringPiece text, const RE2& re, Args*... args) {
    return re.Capture(text, ANCHOR_BOTH, nullptr, args...);
  }
  template <class... Args>
  static bool PartialMatch(StringPiece text, const RE2& re, Args*... args) {
    return re.Capture(text, UNANCHORED, nullptr, args...);
  }
  // Finds the next match in *input and moves *input past it.
  template <class... Args>
  static bool FindAndConsume(StringPiece* input, const RE2& re, Args*... args) {
    size_t consumed = 0;
    if (!re.Capture(*input, UNANCHORED, &consumed, args...)) return false;
    input->remove_prefix(consumed);
    return true;
  }

 private:
  template <class... Args>
  bool Capture(StringPiece text, Anchor anchor, size_t* consumed, Args*... args) const {
    constexpr int n = sizeof...(Args) + 1;
    StringPiece parts[n];
    if (!Match(text, 0, text.size(), anchor, parts, n)) return false;
    if (consumed) *consumed = static_cast<size_t>(parts[0].data() - text.data()) + parts[0].size();
    int i = 1;
    (Assign(parts[i++], args), ...);
    return true;
  }
  static void Assign(StringPiece from, std::string* to) {
    if (to) to->assign(from);
  }
  static void Assign(StringPiece from, StringPiece* to) {
    if (to) *to = from;
  }

  std::regex re_;
  bool ok_ = false;
  int groups_ = 0;
};

}  // namespace re2

using re2::RE2;
