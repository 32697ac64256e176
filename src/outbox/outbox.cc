#include "outbox/outbox.h"

#include <algorithm>
#include <set>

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
    if (items.size() >= kMaxItems) break;
    auto item = DecodeItem(e);
    if (!item || item->owner.empty() || !ids.insert(item->event.event_id).second) continue;
    items.push_back(std::move(*item));
  }
  return items;
}

// min(2^n × 15 s, 1 hour) after the n-th failed attempt.
std::chrono::nanoseconds RetryDelay(int64_t n) {
  if (n >= 8) return 1h;
  return 15s * (int64_t{1} << std::max<int64_t>(n, 0));
}

}  // namespace

std::chrono::nanoseconds Lifetime(std::string_view event_type) {
  return protocol::IsWait(event_type) ? std::chrono::nanoseconds(15min)
                                      : std::chrono::nanoseconds(23h);
}

Time ExpiryOf(const Item& item) {
  if (!item.expires_at.zero()) return item.expires_at.time;
  return item.event.finished_at + Lifetime(item.event.type);
}

std::string EncodeItems(const std::vector<Item>& items) {
  std::string out;
  out.reserve(items.size() * 512 + 2);
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (i > 0) out += ',';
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
  out += ']';
  return out;
}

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

Result<std::unique_ptr<Queue>> Queue::Open(const std::string& dir, Options options) {
  if (!options.now) options.now = [] { return Now(); };
  if (!options.write) {
    options.write = [](const std::string& path, std::string_view data) {
      return WriteFileAtomic(path, data, 0600);
    };
  }
  std::unique_ptr<Queue> q(
      new Queue(platform::JoinPath(dir, std::string(kOutboxFile)), std::move(options)));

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
    for (const auto& e : *entries) {
      if (!e.directory && e.name.starts_with(prefix)) {
        (void)platform::Remove(platform::JoinPath(dir, e.name));
      }
    }
  }

  auto file = platform::ReadFileLimited(q->path_, kMaxFileBytes);
  if (!file) return std::unexpected(file.error());
  std::optional<std::string> damage;
  if (file->too_large) {
    damage = kTooLarge;
  } else if (!file->data.empty()) {
    auto decoded = DecodeItems(file->data);
    if (decoded) {
      q->items_ = std::move(*decoded);
    } else {
      damage = decoded.error().message();
      q->items_ = SalvageItems(file->data);
    }
  }
  if (damage) {
    Damage d{.file = SetAsideDamaged(q->path_, std::move(*damage), q->options_.now()),
             .kept = q->items_.size()};
    // Left in place, the damaged file is only replaced by the next write; moved aside,
    // what was read out of it is written at once.
    if (!d.file.kept_as.empty()) (void)q->store(q->items_);
    q->damage_ = std::move(d);
  }
  return q;
}

Status Queue::write(std::string_view data) {
  if (auto s = options_.write(path_, data); !s) {
    write_error_ = s.error();
    disk_full_ = s.error().kind() == Error::Kind::kNoSpace;
    return s;
  }
  write_error_.reset();
  disk_full_ = false;
  return Ok();
}

Status Queue::commit(std::vector<Item> items) {
  const std::string data = EncodeItems(items);
  return commit(std::move(items), data);
}

Status Queue::commit(std::vector<Item> items, std::string_view data) {
  const bool behind = write_error_.has_value();
  if (auto s = write(data); !s) {
    // File and memory stay as they were: behind only if they were before.
    if (!behind) write_error_.reset();
    return s;
  }
  items_ = std::move(items);
  return Ok();
}

Status Queue::store(std::vector<Item> items) {
  const std::string data = EncodeItems(items);
  return store(std::move(items), data);
}

Status Queue::store(std::vector<Item> items, std::string_view data) {
  items_ = std::move(items);
  return write(data);
}

std::vector<Item>::iterator Queue::find(const std::string& event_id) {
  return std::find_if(items_.begin(), items_.end(),
                      [&](const Item& it) { return it.event.event_id == event_id; });
}

Status Queue::Flush() {
  std::lock_guard lock(mu_);
  if (!write_error_) return Ok();
  return write(EncodeItems(items_));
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
  remember(hook_id);
  return Ok();
}

Status Queue::Add(const std::string& owner, const protocol::Event& event,
                  std::string_view hook_id) {
  std::lock_guard lock(mu_);
  if (owner.empty()) return Fail(kNoOwner);
  for (const auto& it : items_) {
    if (it.event.event_id == event.event_id) {
      remember(hook_id);
      return Ok();
    }
  }
  Item item{.owner = owner, .event = event, .attempts = 0, .next = {options_.now(), 0}};
  if (!protocol::IsWait(event.type)) item.event.summary.clear();
  // An event without a finish time keeps the zero expiry, which reads as long past; the
  // zero time plus a lifetime has no written form.
  if (event.finished_at != kZeroTime) {
    item.expires_at = {event.finished_at + Lifetime(event.type), 0};
  }
  std::vector<Item> next;
  next.reserve(items_.size() + 1);
  next.insert(next.end(), items_.begin(), items_.end());
  next.push_back(std::move(item));
  // At the cap, or past the size Open accepts, the oldest completions make room: a new
  // event, above all a wait, matters more than an old completion. Only a queue of waits
  // refuses.
  size_t dropped = 0;
  std::string data;
  while (true) {
    if (next.size() <= kMaxItems) {
      data = EncodeItems(next);
      if (data.size() <= kMaxFileBytes) break;
    }
    auto oldest = std::find_if(next.begin(), next.end() - 1,
                               [](const Item& it) { return !protocol::IsWait(it.event.type); });
    if (oldest == next.end() - 1) return FailLater(kQueueFull);
    next.erase(oldest);
    ++dropped;
  }
  // On disk before it is taken: a hook that cannot be kept is refused, and the relay
  // keeps it for later.
  if (auto s = commit(std::move(next), data); !s) {
    const Error& e = s.error();
    if (e.kind() == Error::Kind::kNoSpace) return std::unexpected(Error::Wrap(kDiskFull, e));
    return std::unexpected(Error(e.message(), Error::Kind::kLater));
  }
  dropped_ += dropped;
  remember(hook_id);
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
    kept.reserve(items_.size());
    for (const auto& it : items_) {
      const Time expiry = ExpiryOf(it);
      if (!(now < expiry)) continue;
      kept.push_back(it);
      if (kept.back().expires_at.zero()) kept.back().expires_at = {expiry, 0};
    }
    if (drop) {
      // A failed write shows in WriteError; the expired items are gone from memory
      // anyway, and from the file with the next write that works.
      (void)store(std::move(kept));
    } else {
      items_ = std::move(kept);
    }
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
  const size_t index = static_cast<size_t>(found - items_.begin());
  std::vector<Item> next = items_;
  Item& item = next[index];
  const Time now = options_.now();
  if (retry && item.attempts < kMaxAttempts && now < ExpiryOf(item)) {
    item.attempts++;
    item.next = {now + RetryDelay(item.attempts), 0};
  } else {
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return store(std::move(next));
}

Status Queue::Postpone(const std::string& event_id) {
  std::lock_guard lock(mu_);
  auto found = find(event_id);
  if (found == items_.end()) return Ok();
  std::vector<Item> next = items_;
  Item& item = next[static_cast<size_t>(found - items_.begin())];
  item.next = {options_.now() + RetryDelay(item.attempts), 0};
  return store(std::move(next));
}

Status Queue::Resume(const std::string& owner) {
  std::lock_guard lock(mu_);
  const Time now = options_.now();
  std::vector<Item> next = items_;
  bool changed = false;
  for (auto& it : next) {
    if (it.owner != owner || it.next.time <= now) continue;
    it.next = {now, 0};
    changed = true;
  }
  if (!changed) return Ok();
  return store(std::move(next));
}

Status Queue::Clear() {
  std::lock_guard lock(mu_);
  return commit({});
}

Status Queue::ScrubContent() {
  std::lock_guard lock(mu_);
  std::vector<Item> next = items_;
  for (auto& it : next) {
    it.event.summary.clear();
    it.event.input.clear();
    it.event.output.clear();
  }
  return commit(std::move(next));
}

size_t Queue::Count() {
  std::lock_guard lock(mu_);
  return items_.size();
}

size_t Queue::CountFor(const std::string& owner) {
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
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.event.finished_at > b.event.finished_at;
  });
  if (items.size() > kRecentLimit) items.resize(kRecentLimit);
  return items;
}

}  // namespace quillmark::outbox
