// The durable queue of task events between capture and the notification service.
// Every change is written to outbox.json before it takes effect in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/rfc3339.h"
#include "events/event.h"

namespace quillmark::outbox {

inline constexpr std::string_view kOutboxFile = "outbox.json";
inline constexpr size_t kMaxItems = 500;
inline constexpr size_t kMaxFileBytes = size_t{4} << 20;
inline constexpr int64_t kMaxAttempts = 10;
inline constexpr size_t kRecentLimit = 20;

inline constexpr const char* kNoOwner = "no signed-in owner";
inline constexpr const char* kQueueFull = "local event queue is full";
inline constexpr const char* kTooLarge = "outbox too large";

// A timestamp as stored: the instant and the zone offset it is written with.
struct Stamp {
  Time time = kZeroTime;
  int offset_seconds = 0;

  bool zero() const { return time == kZeroTime; }
  bool operator==(const Stamp&) const = default;
};

struct Item {
  std::string owner;  // the account to deliver under
  events::Event event;
  int64_t attempts = 0;  // failed deliveries so far
  Stamp next;            // earliest next attempt
  Stamp expires_at;      // zero in files written before expiries were stored

  bool operator==(const Item&) const = default;
};

// How long an event may wait, counted from its FinishedAt: 15 minutes for attention
// events, 23 hours for the rest.
std::chrono::nanoseconds Lifetime(std::string_view event_type);

// ExpiresAt, or FinishedAt plus the lifetime when no expiry is stored.
Time ExpiryOf(const Item& item);

// Compact, members in the fixed order; times with their own zone offsets.
std::string EncodeItems(const std::vector<Item>& items);
Result<std::vector<Item>> DecodeItems(std::string_view text);

class Queue {
 public:
  // The queue in <dir>/outbox.json: empty when the file is missing or empty.
  static Result<std::unique_ptr<Queue>> Open(const std::string& dir);

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues one event for one account; an event id already queued is a success that
  // changes nothing. Completion events lose their summary. A queue of 500 items, or one
  // whose file would outgrow the 4 MiB Open accepts, is full.
  [[nodiscard]] Status Add(const std::string& owner, const events::Event& event);

  // A copy of the first due item of owner (Next <= now); drops expired items of every
  // account on the way.
  std::optional<Item> Next(const std::string& owner, Time now);

  // The outcome of one delivery attempt: retry schedules the next one (30 s, doubling,
  // at most an hour; the eleventh failure or one past the expiry removes the item),
  // otherwise the item is removed. An unknown id is a success.
  [[nodiscard]] Status Finish(const std::string& event_id, bool retry);

  [[nodiscard]] Status Clear();

  // Blanks summary, input and output of every queued event (privacy mode).
  [[nodiscard]] Status ScrubContent();

  size_t Count();
  size_t CountFor(const std::string& owner);

  // Up to 20 items of all accounts, newest FinishedAt first.
  std::vector<Item> Recent();

  const std::string& path() const { return path_; }

 private:
  Queue(std::string path, std::vector<Item> items)
      : path_(std::move(path)), items_(std::move(items)) {}

  // Writes the list and, only once that worked, makes it the queue. Needs mu_.
  Status commit(std::vector<Item> items);
  Status write(std::vector<Item> items, std::string_view data);  // data: the encoded items

  std::mutex mu_;
  const std::string path_;
  std::vector<Item> items_;
};

}  // namespace quillmark::outbox
