/*
 * Turns text into English line by line, from a table parsed out of the page's embedded dictionary.
 * English sets outer blanks aside and hands the rest to Core, which asks Known for an entry or a
 * pattern and otherwise tries the text as a wrapped message. The table is built on the first call
 * and only read afterwards, so callers share it without a lock.
 */
#include "shell/dictionary.h"

#include <map>
#include <optional>
#include <regex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page.h"

namespace quillmark::shell {

namespace {

constexpr std::string_view kWrap = "：";

struct Table {
  std::map<std::string, std::string, std::less<>> entries;
  // The page's patterns are JavaScript regular expressions: ECMAScript here too.
  std::vector<std::pair<std::regex, std::string>> patterns;
};

// A missing file, or one that is not a JSON object, gives an empty table, and English then returns
// its input.
const Table& Loaded() {
  static const Table table = [] {
    Table t;
    auto file = FindPageFile("/i18n.json");
    if (!file) return t;
    auto doc = nlohmann::json::parse(file->bytes, nullptr, false);
    if (!doc.is_object()) return t;
    if (auto e = doc.find("entries"); e != doc.end() && e->is_object()) {
      for (const auto& [k, v] : e->items()) {
        if (v.is_string()) t.entries.emplace(k, v.get<std::string>());
      }
    }
    if (auto p = doc.find("patterns"); p != doc.end() && p->is_array()) {
      for (const auto& row : *p) {
        if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_string())
          continue;
        try {
          t.patterns.emplace_back(std::regex(row[0].get<std::string>(), std::regex::ECMAScript),
                                  row[1].get<std::string>());
        } catch (const std::regex_error&) {
          // A pattern this library cannot read translates nothing.
        }
      }
    }
    return t;
  }();
  return table;
}

// "$1".."$9" in template filled from the match.
std::string Fill(const std::string& tmpl, const std::smatch& m) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    // "$1 of $2" with groups "3" and "5" gives "3 of 5". A number past the last group adds
    // nothing; "$0" or a closing "$" is copied.
    if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] >= '1' && tmpl[i + 1] <= '9') {
      const size_t n = static_cast<size_t>(tmpl[i + 1] - '0');
      if (n < m.size()) out += m[n].str();
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

std::optional<std::string> Known(const Table& t, std::string_view core) {
  if (auto it = t.entries.find(core); it != t.entries.end()) return it->second;
  // The match holds iterators into s, so s must outlive the call to Fill.
  const std::string s(core);
  std::smatch m;
  for (const auto& [re, tmpl] : t.patterns) {
    try {
      if (std::regex_match(s, m, re)) return Fill(tmpl, m);
    } catch (const std::regex_error&) {
      // Too complex for this text: the next pattern, or the text as it is.
    }
  }
  return std::nullopt;
}

std::string Core(const Table& t, std::string_view core) {
  if (auto known = Known(t, core)) return *known;
  // A wrapping message: only when its own part is known, so nothing comes out half done.
  if (auto at = core.find(kWrap); at != std::string_view::npos && at > 0) {
    // The split is at the first colon and the tail goes through Core again, so a tail may itself
    // wrap a message; an unknown tail stays untranslated after the English head.
    if (auto head = Known(t, core.substr(0, at))) {
      return *head + ": " + Core(t, core.substr(at + kWrap.size()));
    }
  }
  return std::string(core);
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string English(std::string_view text) {
  const Table& t = Loaded();
  std::string out;
  // With "a\n" the second pass starts at 2, the size, finds an empty line and adds nothing; at
  // then becomes 3 and ends the loop.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    size_t b = 0, e = line.size();
    while (b < e && Space(line[b])) ++b;
    while (e > b && Space(line[e - 1])) --e;
    out += line.substr(0, b);
    if (e > b) out += Core(t, line.substr(b, e - b));
    out += line.substr(e);
    if (end < text.size()) out += '\n';
    at = end + 1;
  }
  return out;
}

}  // namespace quillmark::shell
