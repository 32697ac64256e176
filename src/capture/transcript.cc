#include "capture/transcript.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <simdjson.h>

#include "base/utf8.h"
#include "capture/agent_traits.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace quillmark::capture {

namespace {

namespace dom = simdjson::dom;

constexpr size_t kPadding = simdjson::SIMDJSON_PADDING;

// The agents' transcripts are read with these rules: member names match without regard
// to case (the long s, the Kelvin sign and the dotted and dotless i count as s, k and i),
// the last matching member wins, null leaves a field as it is, and a member of the wrong
// type fails the whole record. name is ASCII.
bool KeyIs(std::string_view key, std::string_view name) {
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++j) {
    if (j == name.size()) return false;
    char want = name[j];
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want) return false;
      ++i;
      continue;
    }
    std::string_view rest = key.substr(i);
    if (rest.starts_with("\xC5\xBF") && want == 's') {  // U+017F long s
      i += 2;
    } else if (rest.starts_with("\xE2\x84\xAA") && want == 'k') {  // U+212A Kelvin sign
      i += 3;
    } else if ((rest.starts_with("\xC4\xB0") || rest.starts_with("\xC4\xB1")) && want == 'i') {
      i += 2;  // U+0130 and U+0131
    } else {
      return false;
    }
  }
  return j == name.size();
}

bool ReadString(dom::element v, std::string& out) {
  if (v.is_null()) return true;
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool ReadBool(dom::element v, bool& out) {
  if (v.is_null()) return true;
  return v.get_bool().get(out) == simdjson::SUCCESS;
}

struct Block {
  std::string type;
  std::string text;
};

bool ReadBlock(dom::element v, Block& b) {
  if (v.is_null()) return true;
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    if (KeyIs(field.key, "type")) {
      if (!ReadString(field.value, b.type)) return false;
    } else if (KeyIs(field.key, "text")) {
      if (!ReadString(field.value, b.text)) return false;
    }
  }
  return true;
}

// A list of content blocks; null empties it.
bool ReadBlocks(dom::element v, std::vector<Block>& blocks) {
  blocks.clear();
  if (v.is_null()) return true;
  dom::array arr;
  if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
  for (dom::element e : arr) {
    blocks.emplace_back();
    if (!ReadBlock(e, blocks.back())) return false;
  }
  return true;
}

std::string JoinVisible(const std::vector<Block>& blocks, std::string_view wanted) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type != wanted) continue;
    std::string_view t = TrimSpace(b.text);
    if (t.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

// kEnd: the record of how the turn ended; its text is the failure, empty for success.
enum class Role { kNone, kUser, kAssistant, kEnd };

// What one line adds to the turn: a user message or an assistant reply with visible
// text, or the turn's end.
struct Visible {
  Role role = Role::kNone;
  std::string text;
};

// Codex keeps a refused request's body as the error text; the API's own message inside
// {"error":{"message":...}} is what a reader wants. Other texts stay as they are.
std::string InnerErrorMessage(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (!t.starts_with('{')) return std::string(t);
  dom::parser parser;  // the line's parser still holds the record being read
  dom::element root;
  std::string_view inner;
  if (parser.parse(t.data(), t.size()).get(root) == simdjson::SUCCESS &&
      root["error"]["message"].get_string().get(inner) == simdjson::SUCCESS &&
      !TrimSpace(inner).empty()) {
    return std::string(TrimSpace(inner));
  }
  return std::string(t);
}

// A task_complete's "error": null, or an object whose "message" is the error text. A
// failed turn with no message still fails, with no text.
bool ReadCodexError(dom::element v, bool& failed, std::string& message) {
  if (v.is_null()) return true;
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  failed = true;
  for (auto f : obj) {
    if (KeyIs(f.key, "message") && !ReadString(f.value, message)) return false;
  }
  return true;
}

Visible CodexVisible(dom::element root) {
  if (root.is_null()) return {};
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return {};
  std::string type;
  std::string payload_type, role;
  std::vector<Block> content;
  bool failed = false;
  std::string error;
  for (auto field : obj) {
    if (KeyIs(field.key, "type")) {
      if (!ReadString(field.value, type)) return {};
    } else if (KeyIs(field.key, "payload")) {
      if (field.value.is_null()) continue;
      dom::object payload;
      if (field.value.get_object().get(payload) != simdjson::SUCCESS) return {};
      for (auto f : payload) {
        if (KeyIs(f.key, "type")) {
          if (!ReadString(f.value, payload_type)) return {};
        } else if (KeyIs(f.key, "role")) {
          if (!ReadString(f.value, role)) return {};
        } else if (KeyIs(f.key, "content")) {
          if (!ReadBlocks(f.value, content)) return {};
        } else if (KeyIs(f.key, "error")) {
          if (!ReadCodexError(f.value, failed, error)) return {};
        }
      }
    }
  }
  // Codex 0.177 ends every turn with one; a model error is only here, as its "error".
  if (type == "event_msg" && payload_type == "task_complete") {
    if (!failed) return {Role::kEnd, ""};
    std::string text = InnerErrorMessage(error);
    if (text.empty()) text = "task failed";
    return {Role::kEnd, std::move(text)};
  }
  if (type != "response_item" || payload_type != "message") return {};
  if (role == "user") return {Role::kUser, JoinVisible(content, "input_text")};
  if (role == "assistant") return {Role::kAssistant, JoinVisible(content, "output_text")};
  return {};
}

Visible ClaudeVisible(dom::element root, std::string_view session) {
  if (root.is_null()) return {};
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return {};
  std::string type, session_id, tool_use_id, tool_assistant_uuid;
  bool sidechain = false, meta = false;
  std::optional<dom::element> message;  // kept raw until the record passes the filters
  for (auto field : obj) {
    bool ok = true;
    if (KeyIs(field.key, "type")) {
      ok = ReadString(field.value, type);
    } else if (KeyIs(field.key, "sessionId")) {
      ok = ReadString(field.value, session_id);
    } else if (KeyIs(field.key, "isSidechain")) {
      ok = ReadBool(field.value, sidechain);
    } else if (KeyIs(field.key, "isMeta")) {
      ok = ReadBool(field.value, meta);
    } else if (KeyIs(field.key, "sourceToolUseID")) {
      ok = ReadString(field.value, tool_use_id);
    } else if (KeyIs(field.key, "sourceToolAssistantUUID")) {
      ok = ReadString(field.value, tool_assistant_uuid);
    } else if (KeyIs(field.key, "message")) {
      message = field.value;
    }
    if (!ok) return {};
  }
  if (sidechain || meta) return {};
  if (!session_id.empty() && !session.empty() && session_id != session) return {};
  if (!message) return {};

  std::string role;
  std::optional<dom::element> content;
  if (!message->is_null()) {
    dom::object m;
    if (message->get_object().get(m) != simdjson::SUCCESS) return {};
    for (auto field : m) {
      if (KeyIs(field.key, "role")) {
        if (!ReadString(field.value, role)) return {};
      } else if (KeyIs(field.key, "content")) {
        content = field.value;
      }
    }
  }

  std::vector<Block> blocks;
  if (type == "user" && role == "user" && tool_use_id.empty() && tool_assistant_uuid.empty()) {
    if (!content) return {};
    std::string_view text;
    if (content->get_string().get(text) == simdjson::SUCCESS) {
      return {Role::kUser, std::string(TrimSpace(text))};
    }
    if (content->is_array() && ReadBlocks(*content, blocks)) {
      return {Role::kUser, JoinVisible(blocks, "text")};
    }
    return {};
  }
  if (type == "assistant" && role == "assistant") {
    if (content && ReadBlocks(*content, blocks)) {
      return {Role::kAssistant, JoinVisible(blocks, "text")};
    }
  }
  return {};
}

// Droid: {"type":"message","message":{"role":...,"content":[blocks]}}. Records that carry
// a "visibility" are Droid's own (hook runs, context it adds for the model, its own error
// notes), not the conversation; tool calls and results hold no text blocks. Droid 0.225
// closes each turn with {"type":"agent_turn_outcome","reason":...}, written after its
// Stop hook ran: "completed" for a good turn, another reason ("model_request_rejected"
// for a refused model request) for one that failed.
Visible DroidVisible(dom::element root) {
  if (root.is_null()) return {};
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return {};
  std::string type, reason;
  std::optional<dom::element> message;
  for (auto field : obj) {
    if (KeyIs(field.key, "type")) {
      if (!ReadString(field.value, type)) return {};
    } else if (KeyIs(field.key, "message")) {
      message = field.value;
    } else if (KeyIs(field.key, "reason")) {
      if (!ReadString(field.value, reason)) return {};
    }
  }
  if (type == "agent_turn_outcome") {
    std::string_view r = TrimSpace(reason);
    if (r == "completed") r = "";
    return {Role::kEnd, std::string(r)};
  }
  if (type != "message" || !message || message->is_null()) return {};
  dom::object m;
  if (message->get_object().get(m) != simdjson::SUCCESS) return {};
  std::string role;
  std::vector<Block> blocks;
  for (auto field : m) {
    if (KeyIs(field.key, "role")) {
      if (!ReadString(field.value, role)) return {};
    } else if (KeyIs(field.key, "content")) {
      if (!ReadBlocks(field.value, blocks)) return {};
    } else if (KeyIs(field.key, "visibility")) {
      return {};
    }
  }
  if (role == "user") return {Role::kUser, JoinVisible(blocks, "text")};
  if (role == "assistant") return {Role::kAssistant, JoinVisible(blocks, "text")};
  return {};
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The code unit of a "\uXXXX" escape at s[i], if there is one.
std::optional<unsigned> EscapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    if (!IsHex(s[k])) return std::nullopt;
    char c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// JSON's number grammar.
bool IsNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < s.size() && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    if (++i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    if (++i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  return i == s.size();
}

// Rewrites what simdjson refuses but the agents' JSON rules accept, without changing what
// the record says: invalid UTF-8 and lone surrogate escapes become U+FFFD, and numbers
// that do not fit a double or a 64-bit integer become 0 (no field read here is a number).
std::string Repair(std::string_view line) {
  std::string s = ReplaceInvalidUTF8(line);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      out += c;
      ++i;
      while (i < s.size()) {
        c = s[i];
        if (c == '"') {
          out += c;
          ++i;
          break;
        }
        if (c != '\\') {
          out += c;
          ++i;
          continue;
        }
        auto unit = EscapeAt(s, i);
        if (!unit) {  // some other escape (or a broken one): copy it as it is
          out.append(s, i, std::min<size_t>(2, s.size() - i));
          i += 2;
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          auto low = EscapeAt(s, i + 6);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            out.append(s, i, 12);
            i += 12;
            continue;
          }
          out += "\\ufffd";
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          out += "\\ufffd";
        } else {
          out.append(s, i, 6);
        }
        i += 6;
      }
      continue;
    }
    if (c == '-' || IsDigit(c)) {
      size_t j = i;
      while (j < s.size() && (IsDigit(s[j]) || s[j] == '-' || s[j] == '+' || s[j] == '.' ||
                              s[j] == 'e' || s[j] == 'E')) {
        ++j;
      }
      std::string_view run(s.data() + i, j - i);
      if (IsNumber(run)) {
        out += '0';
      } else {
        out += run;
      }
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

constexpr size_t kMaxDepth = 10000;  // nesting the agents' decoder accepts

class LineReader {
 public:
  LineReader(std::string_view agent, std::string_view session)
      : agent_(agent), session_(session) {
    // Grows by itself for longer lines and keeps this depth; should this fail, parsing fails.
    simdjson::error_code err = parser_.allocate(4096, kMaxDepth);
    (void)err;
  }

  // line must be followed by kPadding readable bytes.
  Visible Read(std::string_view line) {
    dom::element root;
    if (parser_.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) {
      // Rare: only lines that simdjson refuses take this path.
      simdjson::padded_string repaired(Repair(line));
      if (parser_.parse(repaired).get(root) != simdjson::SUCCESS) return {};
    }
    if (agent_ == "codex") return CodexVisible(root);
    if (agent_ == "droid") return DroidVisible(root);
    return ClaudeVisible(root, session_);
  }

 private:
  std::string_view agent_;
  std::string_view session_;
  dom::parser parser_;
};

bool Supported(std::string_view agent) {
  const AgentTraits* traits = TraitsOf(agent);
  return traits != nullptr && traits->capabilities.transcript_fallback;
}

Status NotSupported() { return Fail("transcript fallback is not supported for this agent"); }

struct OpenTranscript {
  platform::File file;
  uint64_t size = 0;
};

Result<OpenTranscript> Open(const std::string& path) {
  auto f = platform::OpenForReading(path);
  if (!f) return std::unexpected(f.error());
  auto info = platform::StatFile(*f, path);
  if (!info) return std::unexpected(info.error());
  if (!info->regular) return Fail("transcript is not a regular file");
  return OpenTranscript{std::move(*f), info->size};
}

// A buffer with simdjson's padding after its data.
struct Tail {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t begin = 0;  // where the first complete line starts
};

// Reads the tail forwards: at most limits.tail bytes, from that far before the end.
Result<Tail> ReadTail(const std::string& path, const internal::TailLimits& limits) {
  auto t = Open(path);
  if (!t) return std::unexpected(t.error());
  const uint64_t start = t->size > limits.tail ? t->size - limits.tail : 0;
  // Up to the end as examined: bytes appended since then belong to a later reading.
  const size_t want = static_cast<size_t>(t->size - start);
  Tail tail;
  tail.data = std::make_unique_for_overwrite<char[]>(want + kPadding);
  auto n = platform::ReadAt(t->file, start, tail.data.get(), want, path);
  if (!n) return std::unexpected(n.error());
  tail.size = *n;
  std::memset(tail.data.get() + tail.size, 0, kPadding);
  if (start != 0) {
    const void* lf = std::memchr(tail.data.get(), '\n', tail.size);
    if (lf == nullptr) return Fail("transcript tail contains no complete record");
    tail.begin = static_cast<size_t>(static_cast<const char*>(lf) - tail.data.get()) + 1;
  }
  return tail;
}

// The last line feed of [b, b + n), or null: memrchr where the C library has it.
const void* LastLineFeed(const char* b, size_t n) {
#ifdef _WIN32
  const size_t i = std::string_view(b, n).rfind('\n');
  return i == std::string_view::npos ? nullptr : b + i;
#else
  return memrchr(b, '\n', n);
#endif
}

// The turn as the lines are seen from the end: the first reply and the first end met are
// the last ones.
struct BackwardTurn {
  bool have_final = false;
  std::string final_text;
  bool ended = false;
  std::string failure;

  // True once the line settles the turn.
  bool Take(Visible v, VisibleTurn& out) {
    if (v.role == Role::kEnd) {
      if (!ended) {
        ended = true;
        failure = std::move(v.text);
      }
      return false;
    }
    if (v.text.empty()) return false;
    if (v.role == Role::kUser) {
      out.user_text = std::move(v.text);
      out.final_text = have_final ? std::move(final_text) : std::string();
      out.ended = ended;
      out.failure = std::move(failure);
      return true;
    }
    if (v.role == Role::kAssistant && !have_final) {
      have_final = true;
      final_text = std::move(v.text);
    }
    return false;
  }
};

VisibleTurn Trimmed(VisibleTurn t) {
  return {std::string(TrimSpace(t.user_text)), std::string(TrimSpace(t.final_text)), t.ended,
          std::string(TrimSpace(t.failure))};
}

}  // namespace

namespace internal {

Result<VisibleTurn> RecoverForward(std::string_view agent, const std::string& path,
                                   std::string_view session, const TailLimits& limits) {
  auto tail = ReadTail(path, limits);
  if (!tail) return std::unexpected(tail.error());
  if (!Supported(agent)) return std::unexpected(NotSupported().error());

  LineReader reader(agent, session);
  VisibleTurn turn;
  std::string_view rest(tail->data.get() + tail->begin, tail->size - tail->begin);
  for (;;) {
    size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.size() <= limits.max_line) {
      Visible v = reader.Read(line);
      if (!v.text.empty() && v.role == Role::kUser) {
        turn = VisibleTurn{.user_text = std::move(v.text)};  // a new prompt starts a new turn
      } else if (!v.text.empty() && v.role == Role::kAssistant) {
        turn.final_text = std::move(v.text);
      } else if (v.role == Role::kEnd) {
        turn.ended = true;
        turn.failure = std::move(v.text);
      }
    }
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return Trimmed(std::move(turn));
}

Result<VisibleTurn> RecoverBackward(std::string_view agent, const std::string& path,
                                    std::string_view session, const TailLimits& limits) {
  if (!Supported(agent)) {
    // Reading errors come first, as in the plain rule.
    auto tail = ReadTail(path, limits);
    if (!tail) return std::unexpected(tail.error());
    return std::unexpected(NotSupported().error());
  }
  auto t = Open(path);
  if (!t) return std::unexpected(t.error());
  const uint64_t size = t->size;
  const uint64_t lo = size > limits.tail ? size - limits.tail : 0;

  // The bytes at offset x of the file go to buf[x - lo]; only the windows read are touched.
  auto buf = std::make_unique_for_overwrite<char[]>(size - lo + kPadding);
  auto at = [&](uint64_t x) { return buf.get() + (x - lo); };
  std::memset(at(size), 0, kPadding);

  LineReader reader(agent, session);
  BackwardTurn turn;
  VisibleTurn out;
  uint64_t read_from = size;  // [read_from, size) is in buf
  uint64_t line_end = size;   // the line being looked for ends here
  uint64_t scan_end = size;   // [scan_end, line_end) holds no line feed
  bool saw_lf = false;
  size_t window = limits.first_window;
  auto take = [&](uint64_t begin, uint64_t end) {
    const size_t n = end - begin;
    if (n == 0 || n > limits.max_line) return false;
    return turn.Take(reader.Read(std::string_view(at(begin), n)), out);
  };

  for (;;) {
    const void* lf = LastLineFeed(at(read_from), scan_end - read_from);
    if (lf != nullptr) {
      saw_lf = true;
      const uint64_t pos = lo + static_cast<uint64_t>(static_cast<const char*>(lf) - buf.get());
      if (take(pos + 1, line_end)) return Trimmed(std::move(out));
      line_end = scan_end = pos;
      continue;
    }
    scan_end = read_from;
    if (read_from == lo) {
      // The line that starts the window: whole only at the start of the file.
      if (lo == 0) {
        if (take(0, line_end)) return Trimmed(std::move(out));
      } else if (!saw_lf) {
        return Fail("transcript tail contains no complete record");
      }
      break;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(window, read_from - lo));
    auto got = platform::ReadAt(t->file, read_from - n, at(read_from - n), n, path);
    if (!got) return std::unexpected(got.error());
    if (*got != n) return Fail("read " + path + ": transcript shrank while it was read");
    read_from -= n;
    window = std::min(window * 2, limits.max_window);
  }
  out.user_text.clear();
  out.final_text = turn.have_final ? std::move(turn.final_text) : std::string();
  out.ended = turn.ended;
  out.failure = std::move(turn.failure);
  return Trimmed(std::move(out));
}

}  // namespace internal

namespace {

// A "." or ".." element, which could climb out of a folder the path seems to be in.
bool ClimbsOrStays(std::string_view p) {
  while (!p.empty()) {
    const auto sep = std::find_if(p.begin(), p.end(), platform::IsPathSeparator);
    const std::string_view element(p.begin(), sep);
    if (element == "." || element == "..") return true;
    if (sep == p.end()) break;
    p.remove_prefix(element.size() + 1);
  }
  return false;
}

// The file's own path, links resolved, when that lies inside one of the folders (also
// resolved: a folder may itself be a link the user made).
Result<std::string> InsideFolders(const std::string& path,
                                  const std::vector<std::string>& folders) {
  auto real = platform::RealPath(path);
  if (!real) return std::unexpected(real.error());
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    auto root = platform::RealPath(folder);
    if (root && real->size() > root->size() + 1 && real->starts_with(*root) &&
        platform::IsPathSeparator((*real)[root->size()])) {
      return *real;
    }
  }
  return Fail("transcript outside the agent's folders");
}

}  // namespace

std::vector<std::string> TranscriptFolders(std::string_view agent,
                                           const std::vector<std::string>& codex_homes) {
  using platform::JoinPath;
  const auto home = platform::HomeDir();
  std::vector<std::string> out;
  if (agent == "claude") {
    if (auto dir = platform::Getenv("CLAUDE_CONFIG_DIR")) out.push_back(JoinPath(*dir, "projects"));
    if (home) out.push_back(JoinPath(JoinPath(*home, ".claude"), "projects"));
  } else if (agent == "codex") {
    std::vector<std::string> roots = codex_homes;
    if (auto dir = platform::Getenv("CODEX_HOME")) {
      roots.push_back(*dir);
    } else if (home) {
      roots.push_back(JoinPath(*home, ".codex"));
    }
    if (auto local = platform::Getenv("LOCALAPPDATA")) {
      roots.push_back(JoinPath(*local, "OpenAI/Codex"));
    }
    for (const auto& root : roots) {
      if (root.empty()) continue;
      out.push_back(JoinPath(root, "sessions"));
      out.push_back(JoinPath(root, "archived_sessions"));
    }
  } else if (agent == "droid") {
    if (home) out.push_back(JoinPath(JoinPath(*home, ".factory"), "sessions"));
  }
  return out;
}

Result<VisibleTurn> RecoverVisibleTurn(std::string_view agent, std::string_view path,
                                       std::string_view session,
                                       const std::vector<std::string>& folders) {
  std::string_view p = TrimSpace(path);
  // The extension is what follows the last dot of the last path element.
  const auto last_sep = std::find_if(p.rbegin(), p.rend(), platform::IsPathSeparator);
  const size_t name_at = static_cast<size_t>(p.rend() - last_sep);
  const size_t dot = p.rfind('.');
  const bool ext_ok = dot != std::string_view::npos && dot >= name_at;
  if (!platform::IsAbsolutePath(p) || !ext_ok || !KeyIs(p.substr(dot), ".jsonl") ||
      ClimbsOrStays(p)) {
    return Fail("invalid transcript path");
  }
  // Any absolute path may come in a payload: only the agent's own transcripts are read.
  auto inside = InsideFolders(std::string(p), folders);
  if (!inside) return std::unexpected(inside.error());
  return internal::RecoverBackward(agent, *inside, session, internal::TailLimits{});
}

}  // namespace quillmark::capture
