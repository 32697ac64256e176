// The durable queue of task events between capture and the notification service.
// outbox.json holds the queue as it was at the last compaction; every change since is a
// record appended (and fsync'd) to the journal outbox.json.log, so that a change costs
// the same at any depth. The journal names the outbox.json it follows by a digest of its
// bytes: one left behind by a compaction cut short is not applied twice. A record cut by
// a crash is ignored; a journal damaged before its end is set aside. An event is taken
// only once it is on disk; when the disk refuses other changes, the queue in memory
// carries on ahead of the files and catches them up with the next write that works.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "platform/damaged_file.h"
#include "platform/fs.h"
#include "protocol/event.h"

namespace quillmark::outbox {

inline constexpr std::string_view kOutboxFile = "outbox.json";
inline constexpr std::string_view kJournalFile = "outbox.json.log";
inline constexpr std::string_view kLockFile = "outbox.json.lock";
inline constexpr size_t kMaxItems = 500;
inline constexpr size_t kMaxFileBytes = size_t{4} << 20;
inline constexpr int64_t kMaxAttempts = 10;
inline constexpr size_t kRecentLimit = 20;
// Identities of taken hooks kept, newest first: well over what the relays' spools hold.
inline constexpr size_t kMaxHookIDs = 2048;
// Notes kept, newest last; the oldest go past this many.
inline constexpr size_t kMaxNotes = 1024;

inline constexpr const char* kNoOwner = "no signed-in owner";
inline constexpr const char* kQueueFull = "local event queue is full";
inline constexpr const char* kTooLarge = "outbox too large";
inline constexpr const char* kDiskFull = "磁盘已满，新的事件暂时无法保存";
inline constexpr const char* kInUse = "outbox.json is in use by another quillmark instance";

// A timestamp as stored: the instant and the zone offset it is written with.
struct Stamp {
  Time time = kZeroTime;
  int offset_seconds = 0;

  bool zero() const { return time == kZeroTime; }
  bool operator==(const Stamp&) const = default;
};

struct Item {
  std::string owner;  // the account to deliver under
  protocol::Event event;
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

// An outbox.json that Open could not read whole: moved aside, and how many of its items
// were still read out of it.
struct Damage {
  DamagedFile file;
  size_t kept = 0;
};

// The notice for the user that dropped completions made room for newer events.
std::string DroppedNotice(size_t dropped);

// The notice for the user.
std::string DamageNotice(const Damage& d);

// A hook held back until its transcript shows the reply: kept on disk so that a restart
// takes it up again.
struct Held {
  std::string key;  // the hook's identity, else one of the intake's own
  std::string agent;
  std::string payload;
  Time at = kZeroTime;  // when it came

  bool operator==(const Held&) const = default;
};

struct Options {
  std::function<Time()> now;  // default: the system clock
  // Writes the whole file; default: the atomic write, 0600. Tests make it fail.
  std::function<Status(const std::string& path, std::string_view data)> write;
  // Appends to the journal and syncs it; default: through a handle the queue keeps open.
  // Tests make it fail.
  std::function<Status(const std::string& path, std::string_view data)> append;
};

// The queue as the files in dir hold it, read as Open would, without taking the lock and
// without changing any file.
Result<std::vector<Item>> ReadStored(const std::string& dir);

class Queue {
 public:
  // The queue in <dir>/outbox.json: empty when the file is missing or empty. The queue
  // holds <dir>/outbox.json.lock for its whole life, so that two instances never deliver
  // from one file: when another process holds it, Open fails with kInUse. A file that
  // does not decode, or is too large, does not fail: it is moved aside (see damage()) and
  // the queue starts with the items that could still be read from it. Temporary files
  // that killed writes left behind are removed.
  static Result<std::unique_ptr<Queue>> Open(const std::string& dir, Options options = {});

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Next, Finish, Postpone and Resume change the queue in memory even when the file
  // cannot be written (a full disk): a delivered event is not posted again. What is not
  // on disk yet goes with the next write that works, or with Flush; WriteError tells
  // meanwhile. The 500-item cap bounds what memory holds.

  // Queues one event for one account, on disk before it counts as taken; an event id
  // already queued is a success that changes nothing. Completion events lose their
  // summary. A queue of 500 items, or one whose file would outgrow the 4 MiB Open
  // accepts, makes room by dropping its oldest completions (counted in Dropped); a queue
  // of waits only is full. Fails only when the event is not taken: kQueueFull and a
  // failed write are later() errors (a full disk kNoSpace), what is queued unchanged.
  // hook_id, when given, is the identity of the hook the event came from: taken with it,
  // in the same write, and known to Taken from then on.
  // release, when given, is the key of a held hook the event was made from: let go in
  // the same write.
  [[nodiscard]] Status Add(const std::string& owner, const protocol::Event& event,
                           std::string_view hook_id = {}, std::string_view release = {});

  // Whether the hook with this identity was taken: its event added, or Remember called.
  // The newest kMaxHookIDs identities are kept.
  bool Taken(std::string_view hook_id);
  // Keeps a hook's identity as taken with no event of its own.
  [[nodiscard]] Status Remember(std::string_view hook_id);

  // Keeps a held-back hook (its key, if any, also as taken) until Release; an error
  // means it is not on disk.
  [[nodiscard]] Status Hold(const Held& held);
  // The held hook is done with (captured or handed on); an unknown key is a success.
  [[nodiscard]] Status Release(const std::string& key);
  // The hooks held and not released, oldest first.
  std::vector<Held> HeldHooks();

  // A short text kept under a key across restarts (the running turns' prompts), replacing
  // the key's earlier one; a failure changes nothing on disk.
  [[nodiscard]] Status KeepNote(const std::string& key, const std::string& text);
  [[nodiscard]] Status DropNote(const std::string& key);
  // The notes, oldest first.
  std::vector<std::pair<std::string, std::string>> Notes();

  // Rewrites outbox.json whole and starts the journal afresh: at a clean stop, so that the
  // next start reads one short file.
  [[nodiscard]] Status Compact();

  // How many completions Add dropped to make room since Open.
  size_t Dropped();
  // Whether the last write failed for want of space.
  bool DiskFull();

  // A copy of owner's first due item (Next <= now): waits for the user ("needs_input",
  // "permission_required") before everything else, each kind in queue order. Drops
  // expired items of every account on the way.
  std::optional<Item> Next(const std::string& owner, Time now);

  // A copy of owner's item that falls due first, due or not: what to try when every
  // item is waiting after failures.
  std::optional<Item> Soonest(const std::string& owner);

  // The outcome of one delivery attempt: retry schedules the next one (30 s, doubling,
  // at most an hour; the eleventh failure or one past the expiry removes the item),
  // otherwise the item is removed. An unknown id is a success. The outcome stands in
  // memory either way; an error says that it is not on disk yet.
  [[nodiscard]] Status Finish(const std::string& event_id, bool retry);

  // A failed try of an item that was not due yet: its failures are not counted, it only
  // waits its current delay again from now.
  [[nodiscard]] Status Postpone(const std::string& event_id);

  // The service takes events again: owner's waiting items fall due now. Their failure
  // counts stay.
  [[nodiscard]] Status Resume(const std::string& owner);

  // Writes what memory holds ahead of the file, if anything.
  [[nodiscard]] Status Flush();
  // Why the file lags behind memory; nothing when it does not.
  std::optional<Error> WriteError();

  // Clear and ScrubContent change nothing unless the file is written: the old account's
  // events, or texts meant to go, must not come back from the disk at the next start.
  [[nodiscard]] Status Clear();

  // Blanks summary, input and output of every queued event (privacy mode), and drops the
  // notes.
  [[nodiscard]] Status ScrubContent();

  size_t Count();
  size_t CountFor(const std::string& owner);

  // Up to 20 items of all accounts, newest FinishedAt first.
  std::vector<Item> Recent();

  const std::string& path() const { return path_; }
  // What Open found wrong with the file; nothing when it read whole.
  const std::optional<Damage>& damage() const { return damage_; }

 private:
  Queue(std::string path, std::string journal, Options options)
      : path_(std::move(path)), journal_path_(std::move(journal)), options_(std::move(options)) {}

  // Everything below needs mu_.

  // Writes records (journal lines) when the journal follows outbox.json and memory is
  // not ahead of the files, else compacts to items: what memory will hold once this
  // works. Sets or clears the write error.
  Status persist(std::string_view records, const std::vector<Item>& items);
  bool journalReady();  // whether records may be appended now
  Status append(std::string_view records);
  // outbox.json from items, then the journal with the taken ids and the held hooks.
  Status compact(const std::vector<Item>& items);
  // A compaction once the journal outgrows what it follows; its failure changes nothing.
  void maybeCompact();
  Status noted(Status s);  // records a write's outcome in write_error_ and disk_full_
  // Memory changed whatever the write did; the write failed: memory is ahead.
  Status stored(std::string_view records);
  // The outcome of a write whose change the caller undoes when it fails: memory and files
  // stay as they were, behind (write_error_ kept) only if they were before the write.
  Status kept(Status s, bool behind);
  std::vector<Item>::iterator find(const std::string& event_id);
  void remember(std::string_view hook_id);
  size_t encodedSize() const;  // of items_ as outbox.json
  void resize();               // sizes_ from items_

  std::mutex mu_;
  const std::string path_;
  const std::string journal_path_;
  const Options options_;
  platform::File lock_;
  platform::File journal_;    // open for appends once written to since the last compaction
  bool journal_ok_ = false;   // the journal on disk follows outbox.json, its end whole
  uint64_t base_digest_ = 0;  // of outbox.json's bytes
  size_t base_bytes_ = 0;
  size_t journal_bytes_ = 0;
  std::vector<size_t> sizes_;  // of each item in items_, encoded
  std::vector<Held> held_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::optional<Damage> damage_;
  std::vector<Item> items_;
  std::optional<Error> write_error_;  // set while the file lags behind items_
  std::deque<std::string> hook_order_;  // oldest first
  std::unordered_set<std::string> hook_ids_;
  size_t dropped_ = 0;
  bool disk_full_ = false;
};

}  // namespace quillmark::outbox
