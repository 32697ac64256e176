// The part of RE2's interface this project uses, over std::regex, for the Windows build:
// Debian has no mingw build of RE2. The patterns involved are simple (anchors, classes,
// groups, "(?m)", the flag groups "(?i:...)" and "(?s:...)"), where ECMAScript's syntax
// and RE2's agree once the flag groups are spelled out: ECMAScript has none, so under "i"
// each letter becomes a class of both cases and under "s" each '.' a class of every byte.
// One more difference is bridged: ECMAScript also ends lines at '\r', RE2 only at '\n', so
// the text is searched with every '\r' read as a blank (which '.' and '\s' match, as they
// match '\r' in RE2).
#pragma once

#include <cctype>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {

using StringPiece = std::string_view;

class RE2 {
 public:
  enum Anchor { UNANCHORED, ANCHOR_START, ANCHOR_BOTH };
  class Set;

  class Options {
   public:
    void set_log_errors(bool) {}
    void set_case_sensitive(bool v) { case_sensitive_ = v; }
    bool case_sensitive() const { return case_sensitive_; }

   private:
    bool case_sensitive_ = true;
  };

  RE2(const char* pattern) : RE2(std::string(pattern)) {}
  RE2(const std::string& pattern) : RE2(pattern, Options()) {}
  RE2(StringPiece pattern, const Options& options) : pattern_(pattern) {
    std::string p = pattern_;
    auto flags = std::regex::ECMAScript;
    if (p.starts_with("(?m)")) {
      p.erase(0, 4);
      flags |= std::regex::multiline;
    }
    if (!options.case_sensitive()) flags |= std::regex::icase;
    try {
      re_ = std::regex(Translate(p), flags);
      ok_ = true;
      groups_ = static_cast<int>(re_.mark_count());
    } catch (const std::regex_error&) {
    }
  }

  const std::string& pattern() const { return pattern_; }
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

  struct Flags {
    bool icase = false;
    bool dotall = false;
  };

  static void BothCases(char c, std::string& out) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += c;
    if (std::islower(u)) out += static_cast<char>(std::toupper(u));
    if (std::isupper(u)) out += static_cast<char>(std::tolower(u));
  }

  // RE2's flag groups in ECMAScript's terms; everything else is copied as it is.
  static std::string Translate(std::string_view p) {
    std::string out;
    std::vector<Flags> groups{Flags{}};
    size_t i = 0;
    while (i < p.size()) {
      const Flags f = groups.back();
      const char c = p[i];
      if (c == '\\') {
        out.append(p.substr(i, 2));
        i += 2;
      } else if (c == '[') {
        // A class: under "i" each letter and each range of letters gains its other case.
        size_t j = i + 1;
        std::string body, extra;
        if (j < p.size() && p[j] == '^') body += p[j++];
        bool first = true;
        while (j < p.size() && (p[j] != ']' || first)) {
          first = false;
          if (p[j] == '\\') {
            body.append(p.substr(j, 2));
            j += 2;
            continue;
          }
          if (f.icase && j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']' &&
              std::isalpha(static_cast<unsigned char>(p[j])) &&
              std::isalpha(static_cast<unsigned char>(p[j + 2]))) {
            body.append(p.substr(j, 3));
            const bool lower = std::islower(static_cast<unsigned char>(p[j]));
            auto other = [&](char x) {
              const unsigned char u = static_cast<unsigned char>(x);
              return static_cast<char>(lower ? std::toupper(u) : std::tolower(u));
            };
            extra += other(p[j]);
            extra += '-';
            extra += other(p[j + 2]);
            j += 3;
            continue;
          }
          if (f.icase) {
            BothCases(p[j], body);
          } else {
            body += p[j];
          }
          ++j;
        }
        out += '[';
        out += body;
        out += extra;
        out += ']';
        i = j + 1;
      } else if (c == '(') {
        Flags inner = f;
        if (p.substr(i).starts_with("(?") && i + 2 < p.size() &&
            (std::isalpha(static_cast<unsigned char>(p[i + 2])) || p[i + 2] == '-')) {
          size_t j = i + 2;
          bool on = true;
          for (; j < p.size() && p[j] != ':' && p[j] != ')'; ++j) {
            if (p[j] == '-') on = false;
            if (p[j] == 'i') inner.icase = on;
            if (p[j] == 's') inner.dotall = on;
          }
          if (j < p.size() && p[j] == ')') {  // "(?i)": the rest of the enclosing group
            groups.back() = inner;
            i = j + 1;
            continue;
          }
          out += "(?:";
          i = j + 1;
        } else {
          out += c;
          ++i;
        }
        groups.push_back(inner);
      } else if (c == ')') {
        if (groups.size() > 1) groups.pop_back();
        out += c;
        ++i;
      } else if (c == '.' && f.dotall) {
        out += "[\\s\\S]";
        ++i;
      } else if (f.icase && std::isalpha(static_cast<unsigned char>(c))) {
        out += '[';
        BothCases(c, out);
        out += ']';
        ++i;
      } else {
        out += c;
        ++i;
      }
    }
    return out;
  }

  std::string pattern_;
  std::regex re_;
  bool ok_ = false;
  int groups_ = 0;
};

// Several patterns tried in one call; here one after another.
class RE2::Set {
 public:
  Set(const Options& options, Anchor anchor) : options_(options), anchor_(anchor) {}

  // The pattern's index, or -1 when it does not compile.
  int Add(StringPiece pattern, std::string* error) {
    auto re = std::make_unique<RE2>(std::string(pattern), options_);
    if (!re->ok()) {
      if (error) *error = "invalid pattern";
      return -1;
    }
    patterns_.push_back(std::move(re));
    return static_cast<int>(patterns_.size()) - 1;
  }
  bool Compile() { return true; }

  // The indices of the patterns that match, in order.
  bool Match(StringPiece text, std::vector<int>* v) const {
    if (v) v->clear();
    bool any = false;
    for (size_t i = 0; i < patterns_.size(); ++i) {
      if (!patterns_[i]->Match(text, 0, text.size(), anchor_, nullptr, 0)) continue;
      any = true;
      if (!v) return true;
      v->push_back(static_cast<int>(i));
    }
    return any;
  }

 private:
  Options options_;
  Anchor anchor_;
  std::vector<std::unique_ptr<RE2>> patterns_;
};

}  // namespace re2

using re2::RE2;
