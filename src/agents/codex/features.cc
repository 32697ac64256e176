#include <re2/re2.h>

#include <string>
#include <vector>

#include <toml++/toml.h>

#include "agents/codex/hooks_file.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"

namespace quillmark::agents {

namespace {

// Applied to single lines (a line may still end in "\r", which \s takes).
const RE2& featuresHeader() {
  static const RE2 re(R"(^\s*\[features\]\s*(#.*)?$)");
  return re;
}
const RE2& tableHeader() {
  static const RE2 re(R"(^\s*\[)");
  return re;
}
const RE2& hooksKey() {
  static const RE2 re(R"(^\s*hooks\s*=)");
  return re;
}

// Keeps a final newline as an empty last element, so "a\n" gives {"a", ""} and joinLines restores
// the exact text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Status EnableCodexHooksFeature(const std::string& config_path) {
  auto content = platform::ReadFileLimited(config_path, size_t{16} << 20);
  if (!content) return std::unexpected(content.error());
  if (content->too_large) return Fail(config_path + ": file too large");
  const std::string& text = content->data;
  if (!content->exists || text.empty()) {
    return WriteFileAtomic(config_path, "[features]\nhooks = true\n", 0644);
  }

  toml::table doc;
  try {
    doc = toml::parse(text, config_path);
  } catch (const toml::parse_error& e) {
    return Fail("解析 " + config_path + " 失败(未做任何修改): " + std::string(e.description()));
  }
  if (const auto* features = doc["features"].as_table()) {
    if (const auto* hooks = features->get_as<bool>("hooks"); hooks && hooks->get()) return Ok();
  }

  std::vector<std::string> lines = splitLines(text);
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(lines[i], featuresHeader())) {
      header = i;
      break;
    }
  }
  std::string updated;
  if (header == lines.size()) {
    if (doc.contains("features")) {
      return Fail(config_path + " 中 features 使用了内联表写法,请手动加入 hooks = true");
    }
    updated = text;
    if (updated.back() != '\n') updated += '\n';
    updated += "\n[features]\nhooks = true\n";
  } else {
    size_t end = header + 1;
    while (end < lines.size() && !RE2::PartialMatch(lines[end], tableHeader())) ++end;
    bool replaced = false;
    for (size_t i = header + 1; i < end; ++i) {
      if (RE2::PartialMatch(lines[i], hooksKey())) {
        lines[i] = "hooks = true";
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<long>(header) + 1, "hooks = true");
    updated = joinLines(lines);
  }
  return WriteFileAtomicWithBackup(config_path, updated, 0644);
}

}  // namespace quillmark::agents
