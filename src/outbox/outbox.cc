#include "outbox/outbox.h"

#include <algorithm>

#include "common/atomic_file.h"
#include "common/json_decode.h"
#include "common/json_encode.h"
#include "platform/fs.h"

namespace quillmark::outbox {

using namespace std::chrono_literals;

namespace {

bool IsAttention(std::string_view type) {
  return type == events::kPermissionRequired || type == events::kNeedsInput;
}

void AppendStamp(std::string& out, const Stamp& s) {
  AppendJSONString(out, FormatRFC3339(s.time, s.offset_seconds));
}

Status ReadStamp(const nlohmann::json& obj, std::string_view key, Stamp& out) {
  const auto* v = FindMember(obj, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return Fail("json: cannot read " + std::string(key) + " as time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return std::unexpected(t.error());
  out = {t->time, t->time == kZeroTime ? 0 : t->offset_seconds};
  return Ok();
}

Result<Item> DecodeItem(const nlohmann::json& obj) {
  Item item;
  if (obj.is_null()) return item;
  if (!obj.is_object()) return Fail("json: outbox item is not an object");
  if (auto s = ReadString(obj, "owner", item.owner); !s) return std::unexpected(s.error());
  if (const auto* e = FindMember(obj, "event"); e != nullptr && !e->is_null()) {
    auto event = events::DecodeEvent(*e);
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

// min(2^n × 15 s, 1 hour) after the n-th failed attempt.
std::chrono::nanoseconds RetryDelay(int64_t n) {
  if (n >= 8) return 1h;
  return 15s * (int64_t{1} << std::max<int64_t>(n, 0));
}

}  // namespace

std::chrono::nanoseconds Lifetime(std::string_view event_type) {
  return IsAttention(event_type) ? std::chrono::nanoseconds(15min) : std::chrono::nanoseconds(23h);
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
    events::AppendEvent(out, it.event);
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
  if (!doc) return Fail("json: outbox.json is not valid JSON");
  std::vector<Item> items;
  if (doc->is_null()) return items;
  if (!doc->is_array()) return Fail("json: outbox.json is not a list");
  items.reserve(doc->size());
  for (const auto& e : *doc) {
    auto item = DecodeItem(e);
    if (!item) return std::unexpected(item.error());
    items.push_back(std::move(*item));
  }
  return items;
}

Result<std::unique_ptr<Queue>> Queue::Open(const std::string& dir) {
  std::string path = platform::JoinPath(dir, std::string(kOutboxFile));
  auto file = platform::ReadFileLimited(path, kMaxFileBytes);
  if (!file) return std::unexpected(file.error());
  if (file->too_large) return Fail(kTooLarge);
  std::vector<Item> items;
  if (!file->data.empty()) {
    auto decoded = DecodeItems(file->data);
    if (!decoded) return std::unexpected(decoded.error());
    items = std::move(*decoded);
  }
  return std::unique_ptr<Queue>(new Queue(std::move(path), std::move(items)));
}

Status Queue::commit(std::vector<Item> items) {
  const std::string data = EncodeItems(items);
  return write(std::move(items), data);
}

Status Queue::write(std::vector<Item> items, std::string_view data) {
  if (auto s = WriteFileAtomic(path_, data, 0600); !s) return s;
  items_ = std::move(items);
  return Ok();
}

Status Queue::Add(const std::string& owner, const events::Event& event) {
  std::lock_guard lock(mu_);
  if (owner.empty()) return Fail(kNoOwner);
  if (items_.size() >= kMaxItems) return Fail(kQueueFull);
  for (const auto& it : items_) {
    if (it.event.event_id == event.event_id) return Ok();
  }
  Item item{.owner = owner, .event = event, .attempts = 0, .next = {Now(), 0}};
  if (!IsAttention(event.type)) item.event.summary.clear();
  // An event without a finish time keeps the zero expiry, which reads as long past; the
  // zero time plus a lifetime has no written form.
  if (event.finished_at != kZeroTime) {
    item.expires_at = {event.finished_at + Lifetime(event.type), 0};
  }
  std::vector<Item> next;
  next.reserve(items_.size() + 1);
  next.insert(next.end(), items_.begin(), items_.end());
  next.push_back(std::move(item));
  // Open refuses a file over the size limit, and a queue that cannot be opened stops the
  // application at start-up: a full queue of long texts must stop taking events instead.
  std::string data = EncodeItems(next);
  if (data.size() > kMaxFileBytes) return Fail(kQueueFull);
  return write(std::move(next), data);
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
      // A failed write keeps the list as it was, expired items included; the search
      // below then runs over that list.
      (void)commit(std::move(kept));
    } else {
      items_ = std::move(kept);
    }
  }
  for (const auto& it : items_) {
    if (it.owner == owner && it.next.time <= now) return it;
  }
  return std::nullopt;
}

Status Queue::Finish(const std::string& event_id, bool retry) {
  std::lock_guard lock(mu_);
  auto found = std::find_if(items_.begin(), items_.end(),
                            [&](const Item& it) { return it.event.event_id == event_id; });
  if (found == items_.end()) return Ok();
  const size_t index = static_cast<size_t>(found - items_.begin());
  std::vector<Item> next = items_;
  Item& item = next[index];
  const Time now = Now();
  if (retry && item.attempts < kMaxAttempts && now < ExpiryOf(item)) {
    item.attempts++;
    item.next = {now + RetryDelay(item.attempts), 0};
  } else {
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return commit(std::move(next));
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
