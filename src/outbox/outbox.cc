#include "outbox/outbox.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"

namespace quillmark::outbox {

using namespace std::chrono_literals;

namespace {

void AppendStamp(std::string& out, const Stamp& s) {
  AppendJSONString(out, FormatRFC3339(s.time, s.offset_seconds));
}

Status ReadStamp(const nlohmann::json& obj, std::string_view key, Stamp& out) {
  const auto* v = FindMember(obj, key);
  // A missing or null stamp is no error; out keeps the value it had.
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("cannot read " + std::string(key) + " as time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = {t->time, t->time == kZeroTime ? 0 : t->offset_seconds};
  return Ok();
}

Result<Item> DecodeItem(const nlohmann::json& obj) {
  Item item;
  if (obj.is_null()) return item;
  if (!obj.is_object()) return Fail("outbox item is not an object");
  if (auto s = ReadString(obj, "owner", item.owner); !s) return std::unexpected(s.error());
  if (const auto* e = FindMember(obj, "event"); e != nullptr && !e->is_null()) {
    auto event = protocol::DecodeEvent(*e);
    if (!event) return std::unexpected(event.error());
    item.event = std::move(*event);
  }
  if (auto s = ReadInt64(obj, "attempts", item.attempts); !s) return std::unexpected(s.error());
  if (auto s = ReadStamp(obj, "next", item.next); !s) return std::unexpected(s.error());
  if (auto s = ReadStamp(obj, "expires_at", item.expires_at); !s) {
    return std::unexpected(s.error());
  }
  return item;
}

// What can still be read from a file that does not decode whole: from a list, each item
// that decodes on its own; from a list cut short, the items before the cut. Items
// without an owner or with an event id seen before are left out, as Add would.
std::vector<Item> SalvageItems(std::string_view text) {
  std::vector<nlohmann::json> elements;
  if (auto doc = ParseJSON(text)) {
    if (doc->is_array()) elements.assign(doc->begin(), doc->end());
  } else if (const size_t first = text.find_first_not_of(" \t\r\n");
             first != std::string_view::npos && text[first] == '[') {
    for (auto& m : SalvageJSONMembers(text)) elements.push_back(std::move(m.value));
  }
  std::vector<Item> items;
  std::set<std::string> ids;
  for (const auto& e : elements) {
    // The cap counts items kept, not elements seen, so rejected elements use up no room.
    if (items.size() >= kMaxItems) break;
    auto item = DecodeItem(e);
    // The owner is tested before the id is recorded. An item without an owner therefore does not
    // claim its id, and a later good item with the same id is still kept.
    if (!item || item->owner.empty() || !ids.insert(item->event.event_id).second) continue;
    items.push_back(std::move(*item));
  }
  return items;
}

// min(2^n × 15 s, 1 hour) after the n-th failed attempt.
std::chrono::nanoseconds RetryDelay(int64_t n) {
  // n = 1 gives 30 s and n = 7 gives 32 min; n = 8 would give 64 min, so the cap starts there and
  // also keeps the shift small. Postpone can pass 0, which gives 15 s.
  if (n >= 8) return 1h;
  return 15s * (int64_t{1} << std::max<int64_t>(n, 0));
}

}  // namespace

std::chrono::nanoseconds Lifetime(std::string_view event_type) {
  return protocol::IsWait(event_type) ? std::chrono::nanoseconds(15min)
                                      : std::chrono::nanoseconds(23h);
}

// A stored expiry wins; otherwise it is worked out from the finish time and the type.
Time ExpiryOf(const Item& item) {
  if (!item.expires_at.zero()) return item.expires_at.time;
  return item.event.finished_at + Lifetime(item.event.type);
}

static void AppendItem(std::string& out, const Item& it) {
  out += "{\"owner\":";
  AppendJSONString(out, it.owner);
  out += ",\"event\":";
  protocol::AppendEvent(out, it.event);
  out += ",\"attempts\":";
  out += std::to_string(it.attempts);
  out += ",\"next\":";
  AppendStamp(out, it.next);
  out += ",\"expires_at\":";
  AppendStamp(out, it.expires_at);
  out += '}';
}

std::string EncodeItems(const std::vector<Item>& items) {
  std::string out;
  out.reserve(items.size() * 512 + 2);
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    AppendItem(out, items[i]);
  }
  out += ']';
  return out;
}

// All or nothing: one bad item fails the whole list, and Open then turns to SalvageItems to keep
// the good ones.
Result<std::vector<Item>> DecodeItems(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc) return Fail("outbox.json is not valid JSON");
  std::vector<Item> items;
  if (doc->is_null()) return items;
  if (!doc->is_array()) return Fail("outbox.json is not a list");
  items.reserve(doc->size());
  for (const auto& e : *doc) {
    auto item = DecodeItem(e);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

std::string DroppedNotice(size_t dropped) {
  return "服务无法连接期间，丢弃了 " + std::to_string(dropped) + " 条较早的通知";
}

std::string DamageNotice(const Damage& d) {
  std::string out = DamagedNotice("待发送事件文件", d.file);
  out += "；从中恢复了 " + std::to_string(d.kept) + " 个事件。";
  return out;
}

namespace {

constexpr size_t kMaxJournalBytes = size_t{32} << 20;
// The journal is rewritten once it holds this much, and twice what outbox.json holds.
constexpr size_t kCompactAtLeast = size_t{1} << 20;

uint64_t Digest(std::string_view s) {  // FNV-1a, 64 bits
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out += kDigits[(v >> shift) & 15];
}

// One journal line: the body's digest in hex, a space, the body (compact JSON, never a
// raw newline), a newline.
void AppendRecord(std::string& out, std::string_view body) {
  AppendHex(out, Digest(body));
  out += ' ';
  out += body;
  out += '\n';
}

std::string BaseRecord(uint64_t digest) {
  std::string body = "{\"op\":\"base\",\"digest\":\"";
  AppendHex(body, digest);
  body += "\"}";
  std::string out;
  AppendRecord(out, body);
  return out;
}

void AppendAddRecord(std::string& out, const Item& item, std::string_view hook_id) {
  std::string body = "{\"op\":\"add\",\"item\":";
  AppendItem(body, item);
  if (!hook_id.empty()) {
    body += ",\"hook\":";
    AppendJSONString(body, hook_id);
  }
  body += '}';
  AppendRecord(out, body);
}

// A hook whose write failed is refused as not taken, for its relay to keep it; a full disk
// says so.
Status NotTaken(const Error& e) {
  if (e.kind() == Error::Kind::kNoSpace) return std::unexpected(Error::Wrap(kDiskFull, e));
  return std::unexpected(Error(e.message(), Error::Kind::kLater));
}

void AppendSetRecord(std::string& out, const Item& item) {
  std::string body = "{\"op\":\"set\",\"id\":";
  AppendJSONString(body, item.event.event_id);
  body += ",\"attempts\":";
  body += std::to_string(item.attempts);
  body += ",\"next\":";
  AppendStamp(body, item.next);
  body += ",\"expires_at\":";
  AppendStamp(body, item.expires_at);
  body += '}';
  AppendRecord(out, body);
}

// "del" (an event id), "hook" (a hook id), "free" (a held hook's key).
void AppendIdRecord(std::string& out, std::string_view op, std::string_view id) {
  std::string body = "{\"op\":\"";
  body += op;
  body += "\",\"id\":";
  AppendJSONString(body, id);
  body += '}';
  AppendRecord(out, body);
}

void AppendHoldRecord(std::string& out, const Held& h) {
  std::string body = "{\"op\":\"hold\",\"id\":";
  AppendJSONString(body, h.key);
  body += ",\"agent\":";
  AppendJSONString(body, h.agent);
  body += ",\"at\":";
  AppendStamp(body, {h.at, 0});
  body += ",\"payload\":";
  AppendJSONString(body, h.payload);
  body += '}';
  AppendRecord(out, body);
}

void AppendNoteRecord(std::string& out, const std::string& key, const std::string& text) {
  std::string body = "{\"op\":\"note\",\"id\":";
  AppendJSONString(body, key);
  body += ",\"text\":";
  AppendJSONString(body, text);
  body += '}';
  AppendRecord(out, body);
}

using Notes = std::vector<std::pair<std::string, std::string>>;

void SetNote(Notes& notes, const std::string& key, const std::string& text) {
  std::erase_if(notes, [&](const auto& n) { return n.first == key; });
  notes.emplace_back(key, text);
  if (notes.size() > kMaxNotes) notes.erase(notes.begin());
}

// What the files hold: the queue, the taken hook ids (oldest first), the held hooks and
// the notes.
struct State {
  std::vector<Item> items;
  std::deque<std::string> hook_order;
  std::unordered_set<std::string> hook_ids;
  std::vector<Held> held;
  Notes notes;

  void Remember(std::string_view id) {
    if (id.empty() || !hook_ids.emplace(id).second) return;
    hook_order.emplace_back(id);
    while (hook_order.size() > kMaxHookIDs) {
      hook_ids.erase(hook_order.front());
      hook_order.pop_front();
    }
  }
};

struct Loaded {
  State state;
  std::string base;  // outbox.json's bytes
  bool base_exists = false;
  std::optional<std::string> damage;  // why outbox.json did not read whole
  std::optional<std::string> journal_damage;
  bool journal_exists = false;
  bool journal_ok = false;  // follows outbox.json, its end whole
  size_t journal_bytes = 0;
};

// Applies one record; false when it does not read. Records about items are skipped
// when the journal follows another outbox.json than the one read: that one has them.
bool Apply(const nlohmann::json& r, State& st, bool items) {
  if (!r.is_object()) return false;
  std::string op, id;
  if (!ReadString(r, "op", op) || !ReadString(r, "id", id)) return false;
  auto find = [&](const std::string& event_id) {
    return std::find_if(st.items.begin(), st.items.end(),
                        [&](const Item& it) { return it.event.event_id == event_id; });
  };
  if (op == "add") {
    const auto* obj = FindMember(r, "item");
    if (obj == nullptr) return false;
    auto item = DecodeItem(*obj);
    if (!item) return false;
    std::string hook;
    if (!ReadString(r, "hook", hook)) return false;
    st.Remember(hook);
    if (items && !item->owner.empty() && find(item->event.event_id) == st.items.end()) {
      st.items.push_back(std::move(*item));
    }
    return true;
  }
  if (op == "set") {
    int64_t attempts = 0;
    Stamp next, expires_at;
    if (!ReadInt64(r, "attempts", attempts) || !ReadStamp(r, "next", next) ||
        !ReadStamp(r, "expires_at", expires_at)) {
      return false;
    }
    if (!items) return true;
    if (auto it = find(id); it != st.items.end()) {
      it->attempts = attempts;
      it->next = next;
      it->expires_at = expires_at;
    }
    return true;
  }
  if (op == "del") {
    if (items) {
      if (auto it = find(id); it != st.items.end()) st.items.erase(it);
    }
    return true;
  }
  if (op == "hook") {
    st.Remember(id);
    return true;
  }
  if (op == "hold") {
    Held h{.key = id};
    Stamp at;
    if (!ReadString(r, "agent", h.agent) || !ReadString(r, "payload", h.payload) ||
        !ReadStamp(r, "at", at)) {
      return false;
    }
    h.at = at.time;
    std::erase_if(st.held, [&](const Held& o) { return o.key == h.key; });
    st.held.push_back(std::move(h));
    return true;
  }
  if (op == "free") {
    std::erase_if(st.held, [&](const Held& o) { return o.key == id; });
    return true;
  }
  if (op == "note") {
    std::string text;
    if (!ReadString(r, "text", text)) return false;
    SetNote(st.notes, id, text);
    return true;
  }
  if (op == "unnote") {
    std::erase_if(st.notes, [&](const auto& n) { return n.first == id; });
    return true;
  }
  return false;
}

// Replays the journal's lines over what outbox.json held.
void Replay(std::string_view text, Loaded& out) {
  size_t pos = 0, line = 0;
  bool follows = false;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) return;  // cut by a crash: not ours to apply
    const std::string_view rec = text.substr(pos, nl - pos);
    const bool last = nl + 1 == text.size();
    pos = nl + 1;
    ++line;
    bool read = false;
    if (rec.size() > 17 && rec[16] == ' ') {
      const std::string_view body = rec.substr(17);
      std::string digest;
      AppendHex(digest, Digest(body));
      if (digest == rec.substr(0, 16)) {
        if (auto doc = ParseJSON(body)) {
          if (line == 1) {
            std::string op, base;
            read = doc->is_object() && ReadString(*doc, "op", op) && op == "base" &&
                   ReadString(*doc, "digest", base) && !base.empty();
            if (read) {
              std::string want;
              AppendHex(want, Digest(out.base));
              follows = base == want;
            }
          } else {
            read = Apply(*doc, out.state, follows);
          }
        }
      }
    }
    if (!read) {
      if (last) return;  // the last record, cut or half written
      out.journal_damage = "outbox journal record " + std::to_string(line) + " does not read";
      return;
    }
  }
  out.journal_ok = follows;
}

Result<Loaded> Load(const std::string& path, const std::string& journal) {
  Loaded out;
  auto file = platform::ReadFileLimited(path, kMaxFileBytes);
  if (!file) return std::unexpected(file.error());
  if (file->too_large) {
    out.damage = kTooLarge;
  } else if (!file->data.empty()) {
    auto decoded = DecodeItems(file->data);
    if (decoded) {
      out.state.items = std::move(*decoded);
    } else {
      out.damage = decoded.error().message();
      out.state.items = SalvageItems(file->data);
    }
  }
  out.base = std::move(file->data);
  out.base_exists = file->exists;
  auto log = platform::ReadFileLimited(journal, kMaxJournalBytes);
  if (!log) return std::unexpected(log.error());
  out.journal_exists = log->exists;
  if (log->too_large) {
    out.journal_damage = "outbox journal too large";
  } else if (log->data.empty()) {
    out.journal_ok = true;  // none: outbox.json is all there is
  } else {
    Replay(log->data, out);
    out.journal_bytes = log->data.size();
  }
  if (out.state.items.size() > kMaxItems) out.state.items.resize(kMaxItems);
  return out;
}

size_t ItemSize(const Item& item) {
#ifdef _WIN32
  // mingw's emulated thread storage is freed before a thread_local's destructor runs.
  std::string buf;
#else
  thread_local std::string buf;
  buf.clear();
#endif
  AppendItem(buf, item);
  return buf.size();
}

}  // namespace

Result<std::vector<Item>> ReadStored(const std::string& dir) {
  auto loaded = Load(platform::JoinPath(dir, std::string(kOutboxFile)),
                     platform::JoinPath(dir, std::string(kJournalFile)));
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->state.items);
}

Result<std::unique_ptr<Queue>> Queue::Open(const std::string& dir, Options options) {
  if (!options.now) options.now = [] { return Now(); };
  if (!options.write) {
    options.write = [](const std::string& path, std::string_view data) {
      return WriteFileAtomic(path, data, 0600);
    };
  }
  std::unique_ptr<Queue> q(new Queue(platform::JoinPath(dir, std::string(kOutboxFile)),
                                     platform::JoinPath(dir, std::string(kJournalFile)),
                                     std::move(options)));

  // Taken before the file is read, so that what is read is not another instance's.
  if (auto s = platform::MakeDirs(dir, 0700); !s) return std::unexpected(s.error());
  const std::string lock_path = platform::JoinPath(dir, std::string(kLockFile));
  auto lock = platform::OpenFile(lock_path, platform::OpenFor::kReadWrite, 0600);
  if (!lock) return std::unexpected(lock.error());
  switch (platform::TryLockFile(*lock)) {
    case platform::LockResult::kLocked:
      break;
    case platform::LockResult::kBusy:
      return Fail(kInUse);
    case platform::LockResult::kError:
      return Fail("cannot lock " + lock_path);
  }
  q->lock_ = std::move(*lock);
  // Temporary files of writes a kill cut short; no other writer can be at work now.
  if (auto entries = platform::ListDir(dir)) {
    const std::string prefix = std::string(kOutboxFile) + ".tmp-";
    const std::string journal_prefix = std::string(kJournalFile) + ".tmp-";
    for (const auto& e : *entries) {
      if (!e.directory && (e.name.starts_with(prefix) || e.name.starts_with(journal_prefix))) {
        (void)platform::Remove(platform::JoinPath(dir, e.name));
      }
    }
  }

  auto loaded = Load(q->path_, q->journal_path_);
  if (!loaded) return std::unexpected(loaded.error());
  q->items_ = std::move(loaded->state.items);
  q->hook_order_ = std::move(loaded->state.hook_order);
  q->hook_ids_ = std::move(loaded->state.hook_ids);
  q->held_ = std::move(loaded->state.held);
  q->notes_ = std::move(loaded->state.notes);
  q->resize();
  q->base_digest_ = Digest(loaded->base);
  q->base_bytes_ = loaded->base.size();
  q->journal_bytes_ = loaded->journal_bytes;
  // Without an outbox.json the first change writes one: the journal follows a file.
  q->journal_ok_ = loaded->journal_ok && !loaded->journal_damage && loaded->base_exists;
  std::optional<Damage> damage;
  if (loaded->damage) {
    damage =
        Damage{.file = SetAsideDamaged(q->path_, std::move(*loaded->damage), q->options_.now()),
               .kept = q->items_.size()};
  }
  if (loaded->journal_damage) {
    auto file =
        SetAsideDamaged(q->journal_path_, std::move(*loaded->journal_damage), q->options_.now());
    if (!damage) damage = Damage{.file = std::move(file), .kept = q->items_.size()};
  }
  if (damage) {
    // Left in place, a damaged file is only replaced by the next write; moved aside,
    // what was read out of it is written at once.
    if (!damage->file.kept_as.empty()) (void)q->noted(q->compact(q->items_));
    q->damage_ = std::move(damage);
  }
  return q;
}

Status Queue::noted(Status s) {
  if (!s) {
    write_error_ = s.error();
    disk_full_ = s.error().kind() == Error::Kind::kNoSpace;
    return s;
  }
  write_error_.reset();
  disk_full_ = false;
  return Ok();
}

Status Queue::kept(Status s, bool behind) {
  if (!s) {
    if (behind) write_error_ = s.error();
    disk_full_ = s.error().kind() == Error::Kind::kNoSpace;
    return s;
  }
  write_error_.reset();
  disk_full_ = false;
  return Ok();
}

Status Queue::append(std::string_view records) {
  std::string data;
  const bool fresh = journal_bytes_ == 0;
  if (fresh) data = BaseRecord(base_digest_);  // a new journal names what it follows
  data += records;
  Status s = Ok();
  if (options_.append) {
    s = options_.append(journal_path_, data);
  } else {
    if (!journal_.valid()) {
      auto f = platform::OpenFileNoFollow(journal_path_, platform::OpenFor::kAppend, 0600);
      if (!f) return std::unexpected(f.error());
      journal_ = std::move(*f);
    }
    s = journal_.WriteAll(data);
    if (s) s = journal_.Sync();
    // A new file's name must outlive a crash as well as its bytes.
    if (s && fresh) s = platform::SyncDir(platform::DirName(journal_path_));
  }
  if (!s) {
    // Its end may now hold half a record: the next write starts a new journal.
    journal_ok_ = false;
    journal_ = {};
    return s;
  }
  journal_bytes_ += data.size();
  return Ok();
}

Status Queue::compact(const std::vector<Item>& items) {
  const std::string data = EncodeItems(items);
  if (auto s = options_.write(path_, data); !s) return s;  // both files as they were
  base_digest_ = Digest(data);
  base_bytes_ = data.size();
  journal_ = {};
  journal_bytes_ = 0;
  // outbox.json is written: until the journal is too, the old one's ids and held hooks
  // still count, its items do not.
  journal_ok_ = false;
  if (hook_order_.empty() && held_.empty() && notes_.empty()) {
    if (auto s = platform::Remove(journal_path_); !s && platform::IsRegularFile(journal_path_)) {
      return Ok();  // the next write tries again
    }
    journal_ok_ = true;
    return Ok();
  }
  std::string log = BaseRecord(base_digest_);
  for (const auto& id : hook_order_) AppendIdRecord(log, "hook", id);
  for (const auto& h : held_) AppendHoldRecord(log, h);
  for (const auto& [key, text] : notes_) AppendNoteRecord(log, key, text);
  // The queue itself is written; a journal left behind still says what it said.
  if (auto s = options_.write(journal_path_, log); !s) return Ok();
  journal_bytes_ = log.size();
  journal_ok_ = true;
  return Ok();
}

void Queue::maybeCompact() {
  if (journal_bytes_ < kCompactAtLeast || journal_bytes_ < 2 * base_bytes_) return;
  (void)compact(items_);
}

bool Queue::journalReady() {
  if (!journal_ok_ || write_error_) return false;
  if (options_.append) return true;
  if (journal_.valid() && platform::IsSameFile(journal_, journal_path_)) return true;
  // Moved, replaced or not open yet: only the file written so far takes appends.
  journal_ = {};
  if (journal_bytes_ == 0) return true;  // none since the compaction: append starts one
  auto f = platform::OpenFileNoFollow(journal_path_, platform::OpenFor::kAppend, 0600);
  if (f) {
    if (auto info = platform::StatFile(*f, journal_path_);
        info && info->regular && info->size == journal_bytes_) {
      journal_ = std::move(*f);
      return true;
    }
  }
  journal_ok_ = false;
  return false;
}

Status Queue::persist(std::string_view records, const std::vector<Item>& items) {
  if (journalReady()) {
    if (auto s = append(records); !s) return s;
    maybeCompact();
    return Ok();
  }
  return compact(items);
}

Status Queue::stored(std::string_view records) { return noted(persist(records, items_)); }

void Queue::resize() {
  sizes_.clear();
  sizes_.reserve(items_.size());
  for (const auto& it : items_) sizes_.push_back(ItemSize(it));
}

size_t Queue::encodedSize() const {
  size_t n = 2 + (items_.empty() ? 0 : items_.size() - 1);
  for (size_t s : sizes_) n += s;
  return n;
}

// The iterator points into items_, so it holds only under mu_ and until the list is replaced.
std::vector<Item>::iterator Queue::find(const std::string& event_id) {
  return std::find_if(items_.begin(), items_.end(),
                      [&](const Item& it) { return it.event.event_id == event_id; });
}

Status Queue::Flush() {
  std::lock_guard lock(mu_);
  if (!write_error_) return Ok();
  return noted(compact(items_));
}

Status Queue::Compact() {
  std::lock_guard lock(mu_);
  if (journal_ok_ && journal_bytes_ == 0 && !write_error_) return Ok();  // nothing to fold in
  return noted(compact(items_));
}

std::optional<Error> Queue::WriteError() {
  std::lock_guard lock(mu_);
  return write_error_;
}

void Queue::remember(std::string_view hook_id) {
  if (hook_id.empty() || !hook_ids_.emplace(hook_id).second) return;
  hook_order_.emplace_back(hook_id);
  while (hook_order_.size() > kMaxHookIDs) {
    hook_ids_.erase(hook_order_.front());
    hook_order_.pop_front();
  }
}

bool Queue::Taken(std::string_view hook_id) {
  if (hook_id.empty()) return false;
  std::lock_guard lock(mu_);
  return hook_ids_.contains(std::string(hook_id));
}

Status Queue::Remember(std::string_view hook_id) {
  std::lock_guard lock(mu_);
  if (hook_id.empty() || hook_ids_.contains(std::string(hook_id))) return Ok();
  std::string rec;
  AppendIdRecord(rec, "hook", hook_id);
  remember(hook_id);
  return stored(rec);
}

Status Queue::Hold(const Held& held) {
  std::lock_guard lock(mu_);
  std::string rec;
  AppendHoldRecord(rec, held);
  const bool new_key = !held.key.empty() && !hook_ids_.contains(held.key);
  if (new_key) AppendIdRecord(rec, "hook", held.key);
  // Taken only once on disk, like an event: refused, the relay keeps the hook.
  std::vector<Held> before = held_;
  std::erase_if(held_, [&](const Held& h) { return h.key == held.key; });
  held_.push_back(held);
  if (new_key) hook_order_.push_back(held.key);
  const bool behind = write_error_.has_value();
  Status s = kept(journalReady() ? append(rec) : compact(items_), behind);
  if (new_key) hook_order_.pop_back();
  if (!s) {
    held_ = std::move(before);
    return NotTaken(s.error());
  }
  remember(held.key);
  maybeCompact();
  return Ok();
}

Status Queue::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto before = held_.size();
  std::erase_if(held_, [&](const Held& h) { return h.key == key; });
  if (held_.size() == before) return Ok();
  std::string rec;
  AppendIdRecord(rec, "free", key);
  return stored(rec);
}

Status Queue::KeepNote(const std::string& key, const std::string& text) {
  std::lock_guard lock(mu_);
  std::string rec;
  AppendNoteRecord(rec, key, text);
  const auto before = notes_;
  SetNote(notes_, key, text);
  const bool behind = write_error_.has_value();
  if (Status s = kept(journalReady() ? append(rec) : compact(items_), behind); !s) {
    notes_ = before;
    return s;
  }
  maybeCompact();
  return Ok();
}

Status Queue::DropNote(const std::string& key) {
  std::lock_guard lock(mu_);
  const auto before = notes_.size();
  std::erase_if(notes_, [&](const auto& n) { return n.first == key; });
  if (notes_.size() == before) return Ok();
  std::string rec;
  AppendIdRecord(rec, "unnote", key);
  return stored(rec);
}

std::vector<std::pair<std::string, std::string>> Queue::Notes() {
  std::lock_guard lock(mu_);
  return notes_;
}

std::vector<Held> Queue::HeldHooks() {
  std::lock_guard lock(mu_);
  return held_;
}

Status Queue::Add(const std::string& owner, const protocol::Event& event, std::string_view hook_id,
                  std::string_view release) {
  std::lock_guard lock(mu_);
  if (owner.empty()) return Fail(kNoOwner);
  const bool new_hook = !hook_id.empty() && !hook_ids_.contains(std::string(hook_id));
  const auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) {
    return !release.empty() && h.key == release;
  });
  const bool releases = held != held_.end();
  if (find(event.event_id) != items_.end()) {
    if (!new_hook && !releases) return Ok();
    std::string rec;
    if (new_hook) AppendIdRecord(rec, "hook", hook_id);
    if (releases) AppendIdRecord(rec, "free", release);
    remember(hook_id);
    if (releases) held_.erase(held);
    return stored(rec);
  }
  Item item{.owner = owner, .event = event, .attempts = 0, .next = {options_.now(), 0}};
  if (!protocol::IsWait(event.type)) item.event.summary.clear();
  // An event without a finish time keeps the zero expiry, which reads as long past; the
  // zero time plus a lifetime has no written form.
  if (event.finished_at != kZeroTime) {
    item.expires_at = {event.finished_at + Lifetime(event.type), 0};
  }
  const size_t size = ItemSize(item);
  // At the cap, or past the size Open accepts, the oldest completions make room: a new
  // event, above all a wait, matters more than an old completion. Only a queue of waits
  // refuses.
  std::vector<size_t> drop;  // indices into items_, ascending
  size_t count = items_.size() + 1;
  size_t bytes = encodedSize() + size + (items_.empty() ? 0 : 1);
  for (size_t i = 0; count > kMaxItems || bytes > kMaxFileBytes; ++i) {
    while (i < items_.size() && protocol::IsWait(items_[i].event.type)) ++i;
    if (i == items_.size()) return FailLater(kQueueFull);
    drop.push_back(i);
    --count;
    bytes -= sizes_[i] + 1;
  }
  std::string records;
  for (size_t i : drop) AppendIdRecord(records, "del", items_[i].event.event_id);
  AppendAddRecord(records, item, new_hook ? hook_id : std::string_view());
  if (releases) AppendIdRecord(records, "free", release);
  // On disk before it is taken: a hook that cannot be kept is refused, and the relay
  // keeps it for later. Memory and files stay as they were: behind only if they were.
  const bool behind = write_error_.has_value();
  Status s = Ok();
  if (!behind && journalReady()) {
    s = append(records);
  } else {
    std::vector<Item> next;
    next.reserve(count);
    for (size_t i = 0, d = 0; i < items_.size(); ++i) {
      if (d < drop.size() && drop[d] == i) {
        ++d;
        continue;
      }
      next.push_back(items_[i]);
    }
    next.push_back(item);
    // What compact writes beside the items: as they will be once this works.
    if (new_hook) hook_order_.emplace_back(hook_id);
    std::optional<Held> released;
    if (releases) {
      released = std::move(*held);
      held_.erase(held);
    }
    s = compact(next);
    if (new_hook) hook_order_.pop_back();
    if (released) held_.push_back(std::move(*released));  // order aside, as it was
  }
  if (s = kept(s, behind); !s) return NotTaken(s.error());
  for (auto d = drop.rbegin(); d != drop.rend(); ++d) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*d));
    sizes_.erase(sizes_.begin() + static_cast<std::ptrdiff_t>(*d));
  }
  items_.push_back(std::move(item));
  sizes_.push_back(size);
  dropped_ += drop.size();
  if (new_hook) remember(hook_id);
  if (releases) {
    std::erase_if(held_, [&](const Held& h) { return h.key == release; });
  }
  maybeCompact();
  return Ok();
}

bool Queue::DiskFull() {
  std::lock_guard lock(mu_);
  return disk_full_;
}

size_t Queue::Dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::optional<Item> Queue::Next(const std::string& owner, Time now) {
  std::lock_guard lock(mu_);
  bool drop = false, fill = false;
  for (const auto& it : items_) {
    if (!(now < ExpiryOf(it))) drop = true;
    if (it.expires_at.zero()) fill = true;
  }
  if (drop || fill) {
    std::vector<Item> kept;
    std::vector<size_t> sizes;
    kept.reserve(items_.size());
    sizes.reserve(items_.size());
    std::string records;
    for (size_t i = 0; i < items_.size(); ++i) {
      Item& it = items_[i];
      const Time expiry = ExpiryOf(it);
      if (!(now < expiry)) {
        AppendIdRecord(records, "del", it.event.event_id);
        continue;
      }
      kept.push_back(std::move(it));
      sizes.push_back(sizes_[i]);
      if (kept.back().expires_at.zero()) {
        kept.back().expires_at = {expiry, 0};
        sizes.back() = ItemSize(kept.back());
        AppendSetRecord(records, kept.back());
      }
    }
    items_ = std::move(kept);
    sizes_ = std::move(sizes);
    // A failed write shows in WriteError; the expired items are gone from memory
    // anyway, and from the files with the next write that works. Filled-in expiries
    // alone are not worth a write: they are computed the same way at every start.
    if (drop) (void)stored(records);  // with the expiries filled in
  }
  const Item* first = nullptr;
  for (const auto& it : items_) {
    if (it.owner != owner || it.next.time > now) continue;
    // A wait outlives its use within minutes: it goes before any completion.
    if (protocol::IsWait(it.event.type)) return it;
    if (first == nullptr) first = &it;
  }
  if (first != nullptr) return *first;
  return std::nullopt;
}

std::optional<Item> Queue::Soonest(const std::string& owner) {
  std::lock_guard lock(mu_);
  const Item* soonest = nullptr;
  for (const auto& it : items_) {
    if (it.owner != owner) continue;
    if (soonest == nullptr || it.next.time < soonest->next.time ||
        (it.next.time == soonest->next.time && protocol::IsWait(it.event.type) &&
         !protocol::IsWait(soonest->event.type))) {
      soonest = &it;
    }
  }
  if (soonest == nullptr) return std::nullopt;
  return *soonest;
}

Status Queue::Finish(const std::string& event_id, bool retry) {
  std::lock_guard lock(mu_);
  auto found = find(event_id);
  if (found == items_.end()) return Ok();
  const auto index = found - items_.begin();
  const Time now = options_.now();
  std::string rec;
  if (retry && found->attempts < kMaxAttempts && now < ExpiryOf(*found)) {
    found->attempts++;
    found->next = {now + RetryDelay(found->attempts), 0};
    sizes_[static_cast<size_t>(index)] = ItemSize(*found);
    AppendSetRecord(rec, *found);
  } else {
    AppendIdRecord(rec, "del", event_id);
    items_.erase(found);
    sizes_.erase(sizes_.begin() + index);
  }
  return stored(rec);
}

Status Queue::Postpone(const std::string& event_id) {
  std::lock_guard lock(mu_);
  auto found = find(event_id);
  if (found == items_.end()) return Ok();
  found->next = {options_.now() + RetryDelay(found->attempts), 0};
  sizes_[static_cast<size_t>(found - items_.begin())] = ItemSize(*found);
  std::string rec;
  AppendSetRecord(rec, *found);
  return stored(rec);
}

Status Queue::Resume(const std::string& owner) {
  std::lock_guard lock(mu_);
  const Time now = options_.now();
  std::string records;
  for (size_t i = 0; i < items_.size(); ++i) {
    Item& it = items_[i];
    if (it.owner != owner || it.next.time <= now) continue;
    it.next = {now, 0};
    sizes_[i] = ItemSize(it);
    AppendSetRecord(records, it);
  }
  if (records.empty()) return Ok();
  return stored(records);
}

// Clear and ScrubContent compact: the texts that go must not stay in the journal.
Status Queue::Clear() {
  std::lock_guard lock(mu_);
  const bool behind = write_error_.has_value();
  const auto notes = std::exchange(notes_, {});
  if (auto s = kept(compact({}), behind); !s) {
    notes_ = notes;
    return s;
  }
  items_.clear();
  sizes_.clear();
  return Ok();
}

Status Queue::ScrubContent() {
  std::lock_guard lock(mu_);
  std::vector<Item> next = items_;
  for (auto& it : next) {
    it.event.summary.clear();
    it.event.input.clear();
    it.event.output.clear();
  }
  const bool behind = write_error_.has_value();
  const auto notes = std::exchange(notes_, {});
  if (auto s = kept(compact(next), behind); !s) {
    notes_ = notes;
    return s;
  }
  items_ = std::move(next);
  resize();
  return Ok();
}

size_t Queue::Count() {
  std::lock_guard lock(mu_);
  return items_.size();
}

size_t Queue::CountFor(const std::string& owner) {
  // A decoded file can hold items with an empty owner; they are not counted for anyone.
  if (owner.empty()) return 0;
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(items_.begin(), items_.end(),
                                           [&](const Item& it) { return it.owner == owner; }));
}

std::vector<Item> Queue::Recent() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    items = items_;
  }
  // Sorted on a copy after mu_ is released, so other calls need not wait. Equal finish times keep
  // their queue order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.event.finished_at > b.event.finished_at;
  });
  if (items.size() > kRecentLimit) items.resize(kRecentLimit);
  return items;
}

}  // namespace quillmark::outbox
