#include "platform/damaged_file.h"

#include <cstdio>
#include <optional>

#include "base/json_decode.h"
#include "platform/fs.h"

namespace quillmark {

namespace {

// Colons are not welcome in file names everywhere, so the basic form of the time.
std::string FileStamp(Time now) {
  using namespace std::chrono;
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss hms(floor<seconds>(now - day));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && Space(s_[pos_])) ++pos_;
  }
  bool At(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    if (!At(c)) return false;
    ++pos_;
    return true;
  }

  // The raw text of the value starting here, or nothing when the text ends inside it.
  // Only the extent is found here; whether it is valid JSON is for the parser to say.
  std::optional<std::string_view> Value() {
    const size_t start = pos_;
    if (pos_ >= s_.size()) return std::nullopt;
    const char c = s_[pos_];
    if (c == '"') {
      if (!SkipString()) return std::nullopt;
    } else if (c == '[' || c == '{') {
      int depth = 0;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if (d == '"') {
          if (!SkipString()) return std::nullopt;
          continue;
        }
        ++pos_;
        if (d == '[' || d == '{') ++depth;
        if ((d == ']' || d == '}') && --depth == 0) break;
      }
      if (depth != 0) return std::nullopt;
    } else {
      while (pos_ < s_.size() && !Space(s_[pos_]) && s_[pos_] != ',' && s_[pos_] != ']' &&
             s_[pos_] != '}') {
        ++pos_;
      }
    }
    return s_.substr(start, pos_ - start);
  }

 private:
  bool SkipString() {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

DamagedFile SetAsideDamaged(const std::string& path, std::string reason, Time now) {
  DamagedFile out{.reason = std::move(reason)};
  const std::string base = path + ".damaged-" + FileStamp(now);
  std::string target = base;
  for (int n = 2;; ++n) {
    auto info = platform::StatPath(target);
    if (!info) {
      out.move_error = info.error().message();
      return out;
    }
    if (!info->exists) break;
    target = base + "-" + std::to_string(n);
  }
  if (auto s = platform::Rename(path, target, nullptr); !s) {
    out.move_error = s.error().message();
    return out;
  }
  out.kept_as = target;
  return out;
}

std::vector<SalvagedMember> SalvageJSONMembers(std::string_view text) {
  std::vector<SalvagedMember> out;
  Scanner sc(text);
  sc.SkipSpace();
  const bool object = sc.At('{');
  if (!object && !sc.At('[')) return out;
  sc.Take(object ? '{' : '[');
  const char close = object ? '}' : ']';
  for (;;) {
    sc.SkipSpace();
    SalvagedMember m;
    if (object) {
      auto key = sc.Value();
      if (!key || !key->starts_with('"')) return out;
      auto parsed = ParseJSON(*key);
      if (!parsed || !parsed->is_string()) return out;
      m.key = parsed->get<std::string>();
      sc.SkipSpace();
      if (!sc.Take(':')) return out;
      sc.SkipSpace();
    }
    auto raw = sc.Value();
    if (!raw || raw->empty()) return out;
    sc.SkipSpace();
    // A value counts only once what follows shows it ended: a number or word cut short
    // at the end of the text would otherwise read as a different value.
    const bool last = sc.At(close);
    if (!last && !sc.Take(',')) return out;
    auto value = ParseJSON(*raw);
    if (!value) return out;
    m.value = std::move(*value);
    out.push_back(std::move(m));
    if (last) return out;
  }
}

std::string DamagedNotice(std::string_view what, const DamagedFile& f) {
  std::string out(what);
  out += "已损坏";
  if (!f.kept_as.empty()) {
    out += "，原文件已另存为 " + f.kept_as;
  } else {
    out += "，原文件未能另存（" + f.move_error + "）";
  }
  return out;
}

}  // namespace quillmark
