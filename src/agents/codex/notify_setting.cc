#include "agents/codex/notify_setting.h"

#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "base/json_decode.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"

namespace quillmark::agents {

namespace {

constexpr std::string_view kManagedArg = "quillmark-notify-codex";
constexpr size_t kMaxConfig = size_t{16} << 20;

// \s also takes line breaks here, so a match may start at blank lines above the line.
const RE2& notifyLine() {
  static const RE2 re(R"((?m)^\s*notify\s*=.*$)");
  return re;
}
// As with notifyLine, the match can start at blank lines above the header: in "a = 1\n\n[x]" it
// starts at offset 6, not 7.
const RE2& firstTable() {
  static const RE2 re(R"((?m)^\s*\[)");
  return re;
}

// The defaults mean that nothing was saved, which makes Uninstall delete the line instead of
// restoring one.
struct Backup {
  bool had_previous = false;
  std::vector<std::string> previous;
  std::string previous_line;
};

std::string backupPath(const std::string& config_path) {
  return platform::JoinPath(platform::DirName(config_path), "quillmark-notify-backup.json");
}

// Wider than isManaged: it finds the marker in any position, even inside a longer argument.
// Uninstall uses it to avoid restoring a line that calls Quillmark again.
bool referencesQuillmark(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return joined.find(kManagedArg) != std::string::npos;
}

// The notify argument list, nothing when the document has none.
Result<std::optional<std::vector<std::string>>> readNotify(const std::string& path,
                                                           const std::string& text) {
  if (text.empty()) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Fail("解析 " + path + " 失败: " + std::string(e.description()));
  }
  const toml::node* node = doc.get("notify");
  if (!node) return std::nullopt;
  const toml::array* arr = node->as_array();
  if (!arr) return Fail("Codex notify 必须是字符串数组");
  std::vector<std::string> args;
  for (const toml::node& item : *arr) {
    const auto* s = item.as_string();
    if (!s) return Fail("Codex notify 必须是字符串数组");
    args.push_back(s->get());
  }
  return args;
}

// The marker must be exactly the second argument, after the program path. The size test comes
// first so that notify = [] or a lone program is not indexed past its end.
bool isManaged(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kManagedArg;
}

// Byte offsets into the config text, with end one past the last byte.
struct Span {
  size_t begin;
  size_t end;
};

// Every notify line that starts before the first table header.
std::vector<Span> topLevelNotifyMatches(const std::string& text) {
  size_t top_end = text.size();
  re2::StringPiece table;
  if (firstTable().Match(text, 0, text.size(), RE2::UNANCHORED, &table, 1)) {
    top_end = static_cast<size_t>(table.data() - text.data());
  }
  std::vector<Span> spans;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() &&
         notifyLine().Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t begin = static_cast<size_t>(m.data() - text.data());
    size_t end = begin + m.size();
    // Past the first header a notify key belongs to that table, not to the top level.
    if (begin >= top_end) break;
    spans.push_back({begin, end});
    pos = end > begin ? end : end + 1;
  }
  return spans;
}

// Removes the single managed notify line, refusing any shape it cannot remove exactly.
Result<std::string> replaceNotify(const std::string& text) {
  std::vector<Span> spans = topLevelNotifyMatches(text);
  // The parser has already seen a notify key, but the text search can disagree: a quoted "notify"
  // key gives no match. Without exactly one match it is unclear which bytes to cut.
  if (spans.size() != 1) return Fail("config.toml 的 notify 使用了多行或点键写法，未做修改");
  const Span& s = spans[0];
  // A match ends at its line break. With no "]" in it the array goes on below, and cutting only
  // this line would leave its elements behind as broken TOML.
  if (text.substr(s.begin, s.end - s.begin).find(']') == std::string::npos) {
    return Fail("config.toml 的 notify 使用了多行写法，未做修改");
  }
  size_t after = s.end;
  // The pattern stops before "\n" but takes a "\r", so skipping the "\n" removes a CRLF line
  // whole. The last line of a file may have no break to skip.
  if (after < text.size() && text[after] == '\n') ++after;
  return text.substr(0, s.begin) + text.substr(after);
}

Result<Backup> readBackup(const std::string& path) {
  auto content = platform::ReadFileLimited(path, kMaxConfig);
  if (!content) return std::unexpected(content.error());
  Backup b;
  // A missing record is normal and gives the defaults, as does a JSON null below. Any other
  // malformed record is an error, so that a user's saved line is not silently lost.
  if (!content->exists) return b;
  auto invalid = [](const std::string& why) {
    return Fail("Quillmark 的 Codex 通知备份无效：" + why);
  };
  if (content->too_large) return invalid("file too large");
  auto doc = ParseJSON(content->data);
  if (!doc) return invalid("invalid JSON");
  if (doc->is_null()) return b;
  if (!doc->is_object()) return invalid("not an object");
  if (auto st = ReadBool(*doc, "had_previous", b.had_previous); !st) {
    return invalid(st.error().message());
  }
  if (auto st = ReadString(*doc, "previous_line", b.previous_line); !st) {
    return invalid(st.error().message());
  }
  if (const auto* prev = FindMember(*doc, "previous"); prev && !prev->is_null()) {
    if (!prev->is_array()) return invalid("previous: not an array");
    for (const auto& item : *prev) {
      if (!item.is_string()) return invalid("previous: not a string");
      b.previous.push_back(item.get<std::string>());
    }
  }
  return b;
}

}  // namespace

Status RemoveCodexNotify(const std::string& config_path) {
  auto content = platform::ReadFileLimited(config_path, kMaxConfig);
  if (!content) return std::unexpected(content.error());
  if (!content->exists) return Ok();
  if (content->too_large) return Fail(config_path + ": file too large");
  const std::string& text = content->data;

  auto notify = readNotify(config_path, text);
  if (!notify) return std::unexpected(notify.error());
  if (!*notify || !isManaged(**notify)) return Ok();

  const std::string record_path = backupPath(config_path);
  auto backup = readBackup(record_path);
  if (!backup) return std::unexpected(backup.error());

  std::string updated;
  if (backup->had_previous && !backup->previous_line.empty() && !backup->previous.empty() &&
      !referencesQuillmark(backup->previous)) {
    std::vector<Span> spans = topLevelNotifyMatches(text);
    if (spans.size() != 1) return Fail("config.toml 中找不到 Quillmark notify 配置，未做修改");
    updated = text.substr(0, spans[0].begin) + backup->previous_line + text.substr(spans[0].end);
  } else {
    auto replaced = replaceNotify(text);
    if (!replaced) return std::unexpected(replaced.error());
    updated = std::move(*replaced);
  }
  if (auto st = WriteFileAtomicWithBackup(config_path, updated, 0600); !st) return st;
  (void)platform::Remove(record_path);  // a stale record only costs a later no-op
  return Ok();
}

}  // namespace quillmark::agents
