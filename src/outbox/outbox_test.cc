/*
 * Drives a Queue through its public calls on temporary directories and compares three views of it:
 * what memory holds (Recent, Count, Next), what the files hold (ReadStored, or their raw bytes)
 * and what a later Open makes of them. Starting states are often written straight into
 * outbox.json, and a queue has to be destroyed before the same directory is opened again, since it
 * holds the lock for its whole life. Where time matters the clock is passed in or event times are
 * set relative to now. The FullDisk fixture replaces both write functions, so that a test can
 * refuse and allow writes in mid-run.
 */
#include "outbox/outbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::outbox {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Every text field is filled, so a test can tell which ones Add or ScrubContent blanked. The
// default finish time is taken anew at each call, which keeps the event well inside its lifetime.
protocol::Event MakeEvent(const std::string& id, std::string_view type = protocol::kCompleted,
                          Time finished = Now()) {
  protocol::Event e;
  e.event_id = id;
  e.type = std::string(type);
  e.agent = "codex";
  e.project = "app";
  e.session_id = "s";
  e.finished_at = finished;
  e.summary = "summary of " + id;
  e.input = "input";
  e.output = "output";
  e.content_complete = true;
  return e;
}

// EXPECT is used because ASSERT returns without a value and does not compile in a function that
// returns one. The message reads q.error() only when the check fails, as a successful result has
// no error to read.
std::unique_ptr<Queue> OpenOK(const std::string& dir) {
  auto q = Queue::Open(dir);
  EXPECT_TRUE(q) << q.error().message();
  return q ? std::move(*q) : nullptr;
}

// Replacing a file by renaming another over it gives the path a new inode, so an unchanged number
// shows that no such rewrite took place. An append keeps the inode, which is why tests compare the
// bytes from Files as well. A missing file gives 0.
ino_t Inode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// What the files hold: outbox.json with the journal applied.
std::vector<Item> Stored(Queue& q) {
  // ReadStored takes no lock, so it can read beside the open queue. A failed read looks the same
  // as an empty queue here.
  return ReadStored(std::filesystem::path(q.path()).parent_path().string())
      .value_or(std::vector<Item>{});
}

// Both files' bytes, to tell that nothing was written.
std::string Files(Queue& q) {
  // The journal may not exist yet, and a missing one reads like an empty one. The bar keeps bytes
  // that move from one file to the other from comparing equal.
  const std::string journal = q.path() + ".log";
  return ReadAll(q.path()) + "|" +
         (std::filesystem::exists(journal) ? ReadAll(journal) : std::string());
}

// Ids come in queue order and from the disk, not from memory; a test that wants memory goes
// through Recent.
std::vector<std::string> Ids(Queue& q) {
  std::vector<std::string> ids;
  for (const auto& it : Stored(q)) {
    ids.push_back(it.event.event_id);
  }
  return ids;
}

TEST(Open, ReadsWhatIsThereWithinTheSizeLimit) {
  // Two brackets and 4194302 spaces make 4194304 bytes, the limit itself, which must still be
  // accepted. The damaged-file test below adds one space and expects kTooLarge.
  const std::string four_mib = "[" + std::string(kMaxFileBytes - 2, ' ') + "]";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
  } cases[] = {
      {"no file", std::nullopt},
      {"empty file", ""},
      {"null", "null"},
      {"exactly 4 MiB", four_mib},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) WriteAll(dir / "outbox.json", *c.file);
    auto q = Queue::Open(dir.path());
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ((*q)->Count(), 0u);
    EXPECT_FALSE((*q)->damage());
  }
}

// A directory is listed in no particular order, so the names are sorted before they are compared.
std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A damaged file used to stop every start of the application.
TEST(Open, SetsADamagedFileAsideAndKeepsWhatStillReads) {
  // Each case puts broken bytes in outbox.json and checks four things: which items are rescued,
  // that the broken bytes survive under another name, that the rescued items are on disk already,
  // and that the next start reports no damage.
  const Time now = Now();
  auto item = [&](const std::string& id) {
    return EncodeItems({{.owner = "u", .event = MakeEvent(id), .next = {now, 0}}});
  };
  auto inner = [&](const std::string& id) {  // the item without the list's brackets
    const std::string s = item(id);
    // Encoding one item gives a list such as [{...}]; dropping the first and last byte leaves the
    // object, which the cases then join into broken lists.
    return s.substr(1, s.size() - 2);
  };
  // The last 40 bytes lie within the second item and the closing bracket, so the case that cuts
  // them off leaves evt_1 whole and evt_2 unreadable.
  const std::string two = "[" + inner("evt_1") + "," + inner("evt_2") + "]";
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> kept;
    std::string reason;  // empty: not checked
  } cases[] = {
      {"four NUL bytes", std::string(4, '\0'), {}, "outbox.json is not valid JSON"},
      {"cut inside the second item", two.substr(0, two.size() - 40), {"evt_1"}, ""},
      {"cut after a comma", "[" + inner("evt_1") + ",", {"evt_1"}, ""},
      {"cut inside a string holding brackets and quotes",
       "[" + inner("evt_1") + R"(,{"owner":"u","event":{"event_id":"evt_2","summary":"a \"]}\" b)",
       {"evt_1"}, ""},
      {"a bad timestamp in one item",
       "[" + inner("evt_1") + R"(,{"owner":"u","event":{"event_id":"evt_bad"},"next":"yesterday"},)" +
           inner("evt_3") + "]",
       {"evt_1", "evt_3"}, ""},
      {"an item of the wrong type", "[" + inner("evt_1") + R"(,{"attempts":"1"},7,null])", {"evt_1"}, ""},
      {"the same event twice", "[" + inner("evt_1") + "," + inner("evt_1") + R"(,"x"])", {"evt_1"}, ""},
      {"not a list", "{}", {}, "outbox.json is not a list"},
      {"a list in an object cut short", R"({"items":[)" + inner("evt_1"), {}, ""},
      {"one byte over 4 MiB", "[" + std::string(kMaxFileBytes - 1, ' ') + "]", {}, kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir / "outbox.json", c.file);
    // The clock is fixed because the name of the file set aside is built from it: 05:06:07.8
    // becomes 050607, the fraction cut off and not rounded up.
    auto q = Queue::Open(dir.path(), {.now = [] { return ParseRFC3339("2026-03-04T05:06:07.8Z")->time; }});
    ASSERT_TRUE(q) << q.error().message();
    std::vector<std::string> ids;
    for (const auto& it : (*q)->Recent()) ids.push_back(it.event.event_id);
    // Recent sorts by finish time, newest first, while the expected ids are in ascending order.
    // Its limit of 20 does not matter with so few items.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.kept);

    // This refers to a member of the queue, so everything that reads it has to stay above the
    // q->reset() below.
    const auto& damage = (*q)->damage();
    ASSERT_TRUE(damage);
    if (!c.reason.empty()) EXPECT_EQ(damage->file.reason, c.reason);
    EXPECT_NE(damage->file.reason, "");
    // An event listed twice counts once: the case with evt_1 repeated expects one item kept.
    EXPECT_EQ(damage->kept, c.kept.size());
    const std::string aside = dir / "outbox.json.damaged-20260304T050607Z";
    EXPECT_EQ(damage->file.kept_as, aside);
    EXPECT_EQ(ReadAll(aside), c.file) << "the damaged bytes are kept as they were";
    EXPECT_EQ(Ids(**q), c.kept) << "what was read is written back at once";
    EXPECT_NE(DamageNotice(*damage).find(aside), std::string::npos);

    // Destroying the queue gives up its lock; with the queue still there, the next Open would fail
    // with kInUse.
    q->reset();
    auto again = Queue::Open(dir.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE((*again)->damage()) << "the next start finds a sound file";
    EXPECT_EQ((*again)->Count(), c.kept.size());
  }

  // A second damaged file within the same second does not replace the first one kept.
  TempDir dir;
  // Both rounds see the same second and so arrive at the same name for the file set aside; the
  // second one gets the suffix -2.
  auto at = [] { return ParseRFC3339("2026-03-04T05:06:07Z")->time; };
  for (const char* bytes : {"first", "second"}) {
    WriteAll(dir / "outbox.json", bytes);
    auto q = Queue::Open(dir.path(), {.now = at});
    ASSERT_TRUE(q);
  }
  EXPECT_EQ(ReadAll(dir / "outbox.json.damaged-20260304T050607Z"), "first");
  EXPECT_EQ(ReadAll(dir / "outbox.json.damaged-20260304T050607Z-2"), "second");
  // The full listing also shows that no temporary file is left. The lock file outlives its queue:
  // it is the lock held on it that keeps others out, not its presence.
  EXPECT_EQ(DirNames(dir.path()),
            (std::vector<std::string>{"outbox.json", "outbox.json.damaged-20260304T050607Z",
                                      "outbox.json.damaged-20260304T050607Z-2",
                                      "outbox.json.lock"}));
}

// The lock works between two queues of one process too, which is what lets this test do without a
// second process. The refused Open must leave the first queue as it was.
TEST(Open, OneQueuePerFileAtATime) {
  TempDir dir;
  auto first = OpenOK(dir.path());
  ASSERT_TRUE(first->Add("u", MakeEvent("evt_1")));
  auto second = Queue::Open(dir.path());
  ASSERT_FALSE(second) << "a second instance must not deliver the same events";
  EXPECT_EQ(second.error().message(), kInUse);
  EXPECT_EQ(first->Count(), 1u);
  first.reset();
  auto third = OpenOK(dir.path());
  EXPECT_EQ(third->Count(), 1u) << "the file is free once its queue is gone";
}

TEST(Format, CompactItemsInOrderWithEachTimesOwnOffset) {
  TempDir dir;
  // Written by an earlier version: a local offset and no expiry.
  WriteAll(dir / "outbox.json",
           R"([{"OWNER":"u1","event":{"event_id":"evt_old","event_type":"needs_input",)"
           R"("finished_at":"2099-01-02T03:04:05Z"},"attempts":2,)"
           R"("next":"2026-01-02T11:04:05.120+08:00","expires_at":"0001-01-01T00:00:00Z"}])");
  // The stored item spells its key OWNER, yet the expected text begins with "owner":"u1": keys are
  // read without regard to case and written back in the fixed spelling.
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q);
  // The expiry expected further down follows from this time: 07:08:09.5 on 6 May plus 23 hours is
  // 06:08:09.5 on 7 May.
  auto e = MakeEvent("evt_new", protocol::kCompleted, ParseRFC3339("2099-05-06T07:08:09.5Z")->time);
  const Time before = Now();
  ASSERT_TRUE(q->Add("u2", e));
  // An Add may reach no further than the journal, so the queue is compacted before outbox.json is
  // read by itself.
  ASSERT_TRUE(q->Compact());
  const std::string text = ReadAll(dir / "outbox.json");
  // Members the old file lacked come out as empty strings or null, and content_complete is left
  // out when it is not set. The time keeps its +08:00 offset but loses the trailing zero of .120.
  // The zero expiry stays zero, since nothing here has called Next to compute it.
  EXPECT_TRUE(text.starts_with(
      R"([{"owner":"u1","event":{"event_id":"evt_old","event_type":"needs_input","agent":"",)"
      R"("project":"","session_id":"","task_id":"","started_at":null,)"
      R"("finished_at":"2099-01-02T03:04:05Z","duration_seconds":null,"summary":"","input":"",)"
      R"("output":""},"attempts":2,"next":"2026-01-02T11:04:05.12+08:00",)"
      R"("expires_at":"0001-01-01T00:00:00Z"},{"owner":"u2","event":{"event_id":"evt_new",)"))
      << text;
  // Recent()[0] is evt_new, as May 2099 is later than the January of evt_old. Its next time is not
  // known beforehand and is therefore taken from the queue.
  EXPECT_TRUE(text.ends_with(R"("content_complete":true},"attempts":0,"next":")" +
                             FormatRFC3339(q->Recent()[0].next.time) +
                             R"(","expires_at":"2099-05-07T06:08:09.5Z"}])"))
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // A new item is due from the moment it is added.
  EXPECT_GE(q->Recent()[0].next.time, before);

  auto back = DecodeItems(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].next.offset_seconds, 8 * 3600);
  EXPECT_TRUE((*back)[0].expires_at.zero());
  EXPECT_EQ(EncodeItems(*back), text) << "a decoded file encodes to the same bytes";
}

// The checks are told apart by combining their conditions: no owner on an empty queue, a known id
// under another account, and no owner on a full queue.
TEST(Add, ChecksOwnerThenSpaceThenDuplicates) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q);

  auto s = q->Add("", MakeEvent("evt_x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kNoOwner);

  ASSERT_TRUE(q->Add("u1", MakeEvent("evt_dup")));
#ifndef _WIN32  // no mode bits on Windows
  struct stat st;
  ASSERT_EQ(::stat(q->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file is the owner's only";
#endif
  const std::string before = Files(*q);
  const ino_t inode = Inode(q->path());
  // The second call differs in account and type, yet the id alone decides. The item stays with u1,
  // as the count of zero for u2 shows.
  ASSERT_TRUE(q->Add("u2", MakeEvent("evt_dup", protocol::kFailed))) << "a queued id is a success";
  EXPECT_EQ(Files(*q), before);
  EXPECT_EQ(Inode(q->path()), inode) << "and writes nothing";
  EXPECT_EQ(q->Count(), 1u);
  EXPECT_EQ(q->CountFor("u2"), 0u);

  // Fill up to one short of the cap directly, then take the last place through Add.
  std::vector<Item> items = q->Recent();
  q.reset();
  // i runs from 2 to 499, which gives 498 items; with evt_dup that makes 499, and evt_500 takes
  // the 500th place.
  for (size_t i = 2; i < kMaxItems; ++i) {
    items.push_back({.owner = "u1", .event = MakeEvent("evt_" + std::to_string(i))});
  }
  // A journal left by the first queue names the earlier bytes of outbox.json by their digest, so
  // it does not follow this new content and adds nothing to it.
  WriteAll(dir / "outbox.json", EncodeItems(items));
  q = OpenOK(dir.path());
  ASSERT_TRUE(q->Add("u1", MakeEvent("evt_500")));
  EXPECT_EQ(q->Count(), kMaxItems);
  EXPECT_EQ(q->Dropped(), 0u);
  s = q->Add("", MakeEvent("evt_502"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kNoOwner) << "the owner is checked first, even when full";

  q.reset();
  auto reopened = OpenOK(dir.path());
  EXPECT_EQ(reopened->Count(), kMaxItems);
}

// At the cap the oldest completion makes room, whatever comes; only waits fill a queue.
TEST(Add, MakesRoomAtTheCapByDroppingTheOldestCompletions) {
  // The queue starts with one wait and 499 completions, exactly at the cap, so both adds below
  // have to drop something.
  TempDir dir;
  std::vector<Item> items;
  items.push_back({.owner = "u", .event = MakeEvent("evt_wait_0", protocol::kNeedsInput)});
  for (size_t i = 1; i < kMaxItems; ++i) {
    // Odd numbers go to u and even ones to v. The two dropped items, evt_1 and evt_2, thus belong
    // to different accounts, while both new events are for u: room is made without regard to the
    // account.
    items.push_back({.owner = i % 2 ? "u" : "v", .event = MakeEvent("evt_" + std::to_string(i))});
  }
  WriteAll(dir / "outbox.json", EncodeItems(items));
  auto q = OpenOK(dir.path());
  // A wait too makes room at the expense of a completion.
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_new_wait", protocol::kPermissionRequired)));
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_new_done")));
  EXPECT_EQ(q->Count(), kMaxItems);
  EXPECT_EQ(q->Dropped(), 2u);
  auto ids = Ids(*q);
  ASSERT_EQ(ids.size(), kMaxItems) << "the file holds the same";
  EXPECT_EQ(ids[0], "evt_wait_0") << "a wait is never dropped for room";
  EXPECT_EQ(ids[1], "evt_3") << "evt_1 and evt_2 were the oldest completions";
  // After evt_wait_0 come evt_3 to evt_499, 497 items at places 1 to 497, so the new events stand
  // at 498 and 499.
  EXPECT_EQ(ids[kMaxItems - 2], "evt_new_wait");
  EXPECT_EQ(ids[kMaxItems - 1], "evt_new_done");
  EXPECT_EQ(DroppedNotice(2), "服务无法连接期间，丢弃了 2 条较早的通知");

  // A queue of waits refuses, and says that it may take the event later.
  items.clear();
  for (size_t i = 0; i < kMaxItems; ++i) {
    items.push_back(
        {.owner = "u", .event = MakeEvent("evt_w" + std::to_string(i), protocol::kNeedsInput)});
  }
  q.reset();
  WriteAll(dir / "outbox.json", EncodeItems(items));
  q = OpenOK(dir.path());
  const std::string before = Files(*q);
  // With no completion to drop, the type of the new event makes no difference. The error must be a
  // later() one, so that the caller knows to keep the event and try again.
  for (auto type : {protocol::kCompleted, protocol::kNeedsInput}) {
    auto s = q->Add("u", MakeEvent("evt_more", type));
    ASSERT_FALSE(s) << type;
    EXPECT_EQ(s.error().message(), kQueueFull);
    EXPECT_TRUE(s.error().later());
  }
  EXPECT_EQ(Files(*q), before);
  EXPECT_EQ(q->Dropped(), 0u);
}

// Here the size of the file is the limit, not the number of items. The same overflow is tried on a
// queue of completions, which can make room, and on a queue of waits, which cannot.
TEST(Add, MakesRoomForAnEventThatWouldOutgrowTheFileOpenAccepts) {
  struct Case {
    std::string_view type;  // of the queued events
    bool taken;
  } cases[] = {{protocol::kCompleted, true}, {protocol::kNeedsInput, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TempDir dir;
    auto big = [&](int i) {
      auto e = MakeEvent("evt_" + std::to_string(i), c.type);
      // 10000 characters become 60000 bytes in the file, so fewer than 70 such events fit in
      // 4194304 bytes, far from the cap of 500. A size taken from the unescaped text would be much
      // too small.
      e.output = std::string(10000, '<');  // six bytes each once escaped
      return e;
    };
    std::vector<Item> items;
    // The list grows until its encoding first passes the limit; taking the last item off again
    // leaves as many big events as the file can hold.
    while (true) {
      items.push_back({.owner = "u", .event = big(static_cast<int>(items.size()))});
      if (EncodeItems(items).size() > kMaxFileBytes) break;
    }
    items.pop_back();
    WriteAll(dir / "outbox.json", EncodeItems(items));
    ASSERT_LT(items.size(), kMaxItems);
    auto q = OpenOK(dir.path());
    const std::string before = Files(*q);
    auto s = q->Add("u", big(100000));
    if (c.taken) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(q->Dropped(), 1u);
      EXPECT_EQ(q->Count(), items.size());
      // The ids start at evt_0, so evt_1 in front means that exactly the oldest one went.
      EXPECT_EQ(Ids(*q).front(), "evt_1");
      EXPECT_EQ(Ids(*q).back(), "evt_100000");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), kQueueFull);
      EXPECT_EQ(Files(*q), before);
      EXPECT_EQ(q->Count(), items.size());
      // The refusal depends on the size of the event and is not a lasting state of the queue.
      EXPECT_TRUE(q->Add("u", MakeEvent("evt_small"))) << "a small event may still fit";
    }
    q.reset();
    // Open sets aside a file that is too large, so no damage here means that Add kept the file
    // within what Open accepts.
    EXPECT_FALSE(OpenOK(dir.path())->damage());
  }
}

TEST(Open, RemovesTemporaryFilesOfCutWrites) {
  TempDir dir;
  // What is in these files does not matter, half an item or nothing: they go by the start of their
  // name, and settings.json.tmp-123456 stays because its name starts differently.
  WriteAll(dir / "outbox.json.tmp-123456", "[{\"owner\":");
  WriteAll(dir / "outbox.json.tmp-abcdef", "");
  WriteAll(dir / "settings.json.tmp-123456", "{}");
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q);
  EXPECT_FALSE(std::filesystem::exists(dir / "outbox.json.tmp-123456"));
  EXPECT_FALSE(std::filesystem::exists(dir / "outbox.json.tmp-abcdef"));
  EXPECT_TRUE(std::filesystem::exists(dir / "settings.json.tmp-123456")) << "not the outbox's";
}

TEST(Add, KeepsSummariesOfAttentionEventsOnlyAndSetsTheExpiry) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  // The finish time lies far ahead, so no item expires during the test. It also shows that the
  // expiry counts from FinishedAt and not from the Add: 00:15 that day for a wait, 23:00 for a
  // completion.
  const Time finished = ParseRFC3339("2099-01-01T00:00:00Z")->time;
  struct Case {
    std::string_view type;
    bool keeps_summary;
    std::chrono::nanoseconds lifetime;
  } cases[] = {{protocol::kCompleted, false, 23h},
               {protocol::kFailed, false, 23h},
               {protocol::kNeedsInput, true, 15min},
               {protocol::kPermissionRequired, true, 15min}};
  for (const auto& c : cases) {
    const std::string id = "evt_" + std::string(c.type);
    ASSERT_TRUE(q->Add("u", MakeEvent(id, c.type, finished)));
    auto item = q->Next("u", Now());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->event.summary, c.keeps_summary ? "summary of " + id : "") << c.type;
    EXPECT_EQ(item->event.input, "input");
    EXPECT_EQ(item->expires_at, (Stamp{finished + c.lifetime, 0})) << c.type;
    EXPECT_EQ(item->attempts, 0);
    // Removing the item leaves the queue empty, so that Next in the following round can return
    // nothing but that round's event.
    ASSERT_TRUE(q->Finish(id, false));
  }
}

TEST(Next, DropsExpiredItemsOfEveryAccountAndReturnsTheOwnersFirstDueItem) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  const Time now = Now();
  // Add does not look at the expiry, which is how expired items get into the queue. evt_stale is
  // one second past its 23 hours and evt_stale_wait has just reached its 15 minutes, which already
  // counts as expired; evt_b has an hour left and evt_a1 one minute.
  ASSERT_TRUE(q->Add("a", MakeEvent("evt_stale", protocol::kCompleted, now - 23h - 1s)));
  ASSERT_TRUE(q->Add("b", MakeEvent("evt_stale_wait", protocol::kNeedsInput, now - 15min)));
  ASSERT_TRUE(q->Add("b", MakeEvent("evt_b", protocol::kCompleted, now - 22h)));
  ASSERT_TRUE(q->Add("a", MakeEvent("evt_a1", protocol::kNeedsInput, now - 14min)));
  ASSERT_TRUE(q->Add("a", MakeEvent("evt_a2")));

  // Account a asks, yet b's expired item goes as well.
  auto item = q->Next("a", Now());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->event.event_id, "evt_a1");
  EXPECT_EQ(Ids(*q), (std::vector<std::string>{"evt_b", "evt_a1", "evt_a2"}))
      << "expired items are gone from the file";

  item->event.output = "changed";  // the caller's own copy
  EXPECT_EQ(q->Next("a", Now())->event.output, "output");

  // Not due yet: a failed attempt moves Next 30 s on.
  ASSERT_TRUE(q->Finish("evt_a1", true));
  EXPECT_EQ(q->Next("a", Now())->event.event_id, "evt_a2");
  // After 31 seconds the retry is due and evt_a1, being a wait, goes ahead of evt_a2 again. It is
  // still inside its last minute of life.
  EXPECT_EQ(q->Next("a", Now() + 31s)->event.event_id, "evt_a1");
  EXPECT_EQ(q->Next("b", Now())->event.event_id, "evt_b");
  EXPECT_FALSE(q->Next("c", Now()));
  EXPECT_EQ(q->Count(), 3u);
  // The time passed to Next decides what has expired, so the test can jump a day ahead without
  // touching the clock.
  EXPECT_FALSE(q->Next("a", Now() + 24h)) << "everything has expired by then";
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(EncodeItems(Stored(*q)), "[]");
}

TEST(Next, WaitsForTheUserGoBeforeCompletions) {
  TempDir dir;
  Time now = Now();
  // The queue reads the time through a reference to now, so that changing the variable moves its
  // clock.
  auto q = Queue::Open(dir.path(), {.now = [&] { return now; }}).value();
  // The completions go in first and stay below the cap of 500, so plain queue order would put the
  // waits last and nothing is dropped for room.
  for (int i = 0; i < 320; ++i) ASSERT_TRUE(q->Add("u", MakeEvent("evt_c" + std::to_string(i))));
  ASSERT_TRUE(q->Add("other", MakeEvent("evt_other_wait", protocol::kNeedsInput)));
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_perm", protocol::kPermissionRequired)));
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_input", protocol::kNeedsInput)));
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto item = q->Next("u", now);
    ASSERT_TRUE(item);
    order.push_back(item->event.event_id);
    // Only evt_perm is reported as failed, which puts it off by 30 seconds; the others are
    // removed. evt_other_wait must not turn up, since it belongs to another account.
    ASSERT_TRUE(q->Finish(item->event.event_id, item->event.event_id == "evt_perm"));
  }
  // A wait that failed is behind the completions until its retry falls due.
  EXPECT_EQ(order, (std::vector<std::string>{"evt_perm", "evt_input", "evt_c0", "evt_c1"}));
  // Exactly 30 seconds later the item is due again: an item whose next time equals now counts as
  // due.
  now += 30s;
  EXPECT_EQ(q->Next("u", now)->event.event_id, "evt_perm");
}

TEST(Retry, PostponeAndResumeMoveOnlyTheDueTime) {
  TempDir dir;
  Time now = Now();
  auto q = Queue::Open(dir.path(), {.now = [&] { return now; }}).value();
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_1")));
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_2")));
  ASSERT_TRUE(q->Add("v", MakeEvent("evt_v")));
  // One failure each makes all three due 30 seconds after the starting time, so any difference
  // later on comes from Postpone or Resume.
  for (const char* id : {"evt_1", "evt_2", "evt_v"}) ASSERT_TRUE(q->Finish(id, true));
  // Each waits 30 s after its first failure; on a tie the queue order decides.
  EXPECT_FALSE(q->Next("u", now));
  EXPECT_EQ(q->Soonest("u")->event.event_id, "evt_1");
  EXPECT_FALSE(q->Soonest("w"));

  // Counting from the start, evt_2 falls due at 30 seconds, while evt_1, put off at 10 seconds,
  // moves to 40. That is why Soonest turns to evt_2.
  now += 10s;
  ASSERT_TRUE(q->Postpone("evt_1"));  // a try before it was due failed
  auto items = Stored(*q);
  EXPECT_EQ(items[0].attempts, 1) << "not counted";
  EXPECT_EQ(items[0].next.time, now + 30s) << "its current delay again, from now";
  EXPECT_EQ(q->Soonest("u")->event.event_id, "evt_2") << "the next try goes to another item";
  ASSERT_TRUE(q->Postpone("evt_unknown"));

  ASSERT_TRUE(q->Resume("u"));
  items = Stored(*q);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& it : items) {
    if (it.owner == "u") {
      EXPECT_EQ(it.next.time, now) << it.event.event_id;
    } else {
      EXPECT_EQ(it.next.time, now - 10s + 30s) << "another account's items keep their time";
    }
  }
  EXPECT_EQ(items[0].attempts, 1) << "failures stay counted";
  EXPECT_EQ(q->Next("u", now)->event.event_id, "evt_1");
  const ino_t inode = Inode(q->path());
  const std::string files = Files(*q);
  // Both of u's items are due now already, so a second Resume finds nothing to change and must not
  // write.
  ASSERT_TRUE(q->Resume("u"));
  EXPECT_EQ(Inode(q->path()), inode) << "nothing waits: nothing written";
  EXPECT_EQ(Files(*q), files);
}

TEST(Next, ComputesMissingExpiriesWithoutWritingUnlessSomethingIsDropped) {
  TempDir dir;
  const Time now = Now();
  // The items are encoded without an expiry, as in files from before expiries were stored; Next
  // has to work it out from the type and finish time.
  auto item = [](const std::string& id, std::string_view type, Time finished) {
    return Item{.owner = "u", .event = MakeEvent(id, type, finished), .next = {finished, 0}};
  };
  const std::string fresh = EncodeItems({item("evt_fresh", protocol::kCompleted, now - 1h)});
  WriteAll(dir / "outbox.json", fresh);
  auto q = OpenOK(dir.path());
  const ino_t inode = Inode(q->path());
  // The expiry is filled in in memory, 22 hours from now, and the file is left alone. Otherwise
  // the first look at an old file would cost a write with nothing changed in the queue.
  auto got = q->Next("u", now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires_at.time, now - 1h + 23h);
  EXPECT_EQ(Inode(q->path()), inode);
  EXPECT_EQ(ReadAll(q->path()), fresh);

  WriteAll(dir / "outbox.json",
           EncodeItems({item("evt_old", protocol::kPermissionRequired, now - 16min),
                        item("evt_fresh", protocol::kCompleted, now - 1h)}));
  q.reset();
  q = OpenOK(dir.path());
  // The permission request is 16 minutes old, one past its lifetime. Dropping it needs a write,
  // and the expiry worked out for evt_fresh goes to disk with it.
  got = q->Next("u", now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event.event_id, "evt_fresh");
  auto stored = ReadStored(dir.path());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].expires_at.time, now - 1h + 23h) << "the computed expiry is written";
}

TEST(Finish, RetriesOnTheScheduleAndRemovesOnTheEleventhFailure) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_1")));
  // The delay is 30 seconds doubled for each earlier failure: the seventh gives 1920 seconds, and
  // the eighth would give 3840 but is held at 3600.
  const std::chrono::seconds schedule[] = {30s,  60s,   120s,  240s,  480s,
                                           960s, 1920s, 3600s, 3600s, 3600s};
  for (int n = 1; n <= 10; ++n) {
    // This test runs on the system clock, so the due time can only be bracketed: the call read the
    // clock somewhere between before and after.
    const Time before = Now();
    ASSERT_TRUE(q->Finish("evt_1", true));
    const Time after = Now();
    auto item = Stored(*q);  // what the file holds
    ASSERT_EQ(item.size(), 1u);
    EXPECT_EQ(item[0].attempts, n);
    EXPECT_GE(item[0].next.time, before + schedule[n - 1]) << n;
    EXPECT_LE(item[0].next.time, after + schedule[n - 1]) << n;
  }
  // Ten failures are kmaxAttempts and leave the item queued; one more removes it, although its 23
  // hours are far from over.
  ASSERT_TRUE(q->Finish("evt_1", true));
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(EncodeItems(Stored(*q)), "[]");
}

TEST(Finish, RemovesDeliveredAndExpiredItemsAndIgnoresUnknownIds) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_done")));
  // The finish time puts the expiry at this very moment, so the retry below fails at or after it.
  // The item goes because of its age, as this is its first failure.
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_late", protocol::kNeedsInput, Now() - 15min)));
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_keep")));

  ASSERT_TRUE(q->Finish("evt_done", false));
  ASSERT_TRUE(q->Finish("evt_late", true)) << "a failure at or after the expiry removes";
  EXPECT_EQ(Ids(*q), std::vector<std::string>{"evt_keep"});

  const ino_t inode = Inode(q->path());
  const std::string files = Files(*q);
  ASSERT_TRUE(q->Finish("evt_unknown", true));
  ASSERT_TRUE(q->Finish("evt_unknown", false));
  EXPECT_EQ(Inode(q->path()), inode) << "nothing written";
  EXPECT_EQ(Files(*q), files);
}

TEST(ScrubAndClear, RewriteTheFile) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  // No outbox.json exists yet at this point, so the brackets read below can only come from this
  // call.
  ASSERT_TRUE(q->ScrubContent());
  EXPECT_EQ(ReadAll(q->path()), "[]") << "written even when the queue is empty";

  ASSERT_TRUE(q->Add("u", MakeEvent("evt_wait", protocol::kNeedsInput)));
  ASSERT_TRUE(q->Add("v", MakeEvent("evt_done")));
  ASSERT_TRUE(q->ScrubContent());
  // outbox.json is decoded by itself here, without the journal: the scrub has to rewrite the whole
  // file, since a record appended to the journal would leave the old texts in place.
  const auto written = DecodeItems(ReadAll(q->path()));
  ASSERT_TRUE(written);
  for (const auto& it : *written) {
    EXPECT_EQ(it.event.summary, "");
    EXPECT_EQ(it.event.input, "");
    EXPECT_EQ(it.event.output, "");
    // The scrub takes the three texts and leaves the other members as they were, this flag
    // included.
    EXPECT_TRUE(it.event.content_complete);
    EXPECT_EQ(it.event.project, "app");
  }
  EXPECT_EQ(q->Count(), 2u);
  ASSERT_TRUE(q->Clear());
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(EncodeItems(Stored(*q)), "[]");
}

TEST(Counts, PerAccountAndRecentNewestFirst) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  const Time base = Now() - 1h;
  // Finish times out of insertion order.
  for (int i = 0; i < 25; ++i) {
    // 7 and 25 share no factor, so each minute from 0 to 24 comes up once, in the order 0, 7, 14,
    // 21, 3 and so on. Insertion order and finish order therefore differ.
    const int minute = (i * 7) % 25;
    ASSERT_TRUE(q->Add(i % 3 == 0 ? "a" : "b",
                       MakeEvent("evt_" + std::to_string(minute), protocol::kCompleted,
                                 base + std::chrono::minutes(minute))));
  }
  EXPECT_EQ(q->Count(), 25u);
  // i is divisible by 3 for 0, 3, up to 24, which is 9 of the 25 values; the other 16 go to b.
  EXPECT_EQ(q->CountFor("a"), 9u);
  EXPECT_EQ(q->CountFor("b"), 16u);
  EXPECT_EQ(q->CountFor(""), 0u);
  auto recent = q->Recent();
  ASSERT_EQ(recent.size(), kRecentLimit);
  for (size_t i = 0; i < recent.size(); ++i) {
    // The list runs from evt_24 down to evt_5, and the five oldest fall off the end.
    EXPECT_EQ(recent[i].event.event_id, "evt_" + std::to_string(24 - i));
  }
}

// The journal after outbox.json: what a crash or a bad disk may leave of it.
TEST(Journal, KeepsTheCrashRules) {
  const auto now = [] { return ParseRFC3339("2026-03-04T05:06:07Z")->time; };
  struct Case {
    const char* name;
    // Changes the journal's text in place, which the test then writes back, or replaces
    // outbox.json in dir and leaves the journal as it is.
    std::function<void(const std::string& dir, std::string& journal)> harm;
    std::vector<std::string> kept;
    bool damaged;
  } cases[] = {
      {"untouched", [](const std::string&, std::string&) {}, {"evt_1", "evt_2", "evt_3"}, false},
      {"cut inside the last record",
       [](const std::string&, std::string& j) { j.resize(j.size() - 10); },
       {"evt_1", "evt_2"},
       false},
      {"the last record's bytes changed",
       [](const std::string&, std::string& j) { j[j.size() - 20] ^= 1; },
       {"evt_1", "evt_2"},
       false},
      {"a record before the end changed",
       [](const std::string&, std::string& j) { j[j.find('\n', j.find('\n') + 1) + 30] ^= 1; },
       {"evt_1"},
       true},
      // A compaction cut short between its two files: the journal's items are in
      // outbox.json already, and not taken twice.
      {"following another outbox.json",
       [now](const std::string& dir, std::string&) {
         WriteAll(dir + "/outbox.json",
                  EncodeItems({{.owner = "u", .event = MakeEvent("evt_4"), .next = {now(), 0}}}));
       },
       {"evt_4"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      // The queue lives in a block of its own, so that its lock and its open journal are gone
      // before the files are tampered with.
      auto q = Queue::Open(dir.path(), {.now = now}).value();
      for (const char* id : {"evt_1", "evt_2", "evt_3"}) {
        ASSERT_TRUE(
            q->Add("u", MakeEvent(id, protocol::kCompleted, now()), std::string(id) + "-hook"));
      }
    }
    const std::string path = dir / "outbox.json.log";
    std::string journal = ReadAll(path);
    // The first add wrote outbox.json; the journal names it, then the first id and two adds.
    ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 4) << journal;
    c.harm(dir.path(), journal);
    WriteAll(path, journal);

    auto q = Queue::Open(dir.path(), {.now = now}).value();
    std::vector<std::string> ids;
    for (const auto& it : q->Recent()) ids.push_back(it.event.event_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.kept);
    // This holds even where the journal follows another outbox.json: its adds are passed over, but
    // its taken ids still count. Without them a replay of the hook would make a second event.
    EXPECT_TRUE(q->Taken("evt_1-hook")) << "taken ids outlive their items' file";
    EXPECT_EQ(q->damage().has_value(), c.damaged);
    if (c.damaged) {
      // The journal is set aside under its own name, with its bytes as they were read.
      EXPECT_EQ(q->damage()->file.kept_as, path + ".damaged-20260304T050607Z");
      EXPECT_EQ(ReadAll(q->damage()->file.kept_as), journal);
    }
    // The new record must be readable after whatever the harm left at the journal's end. Were it
    // stuck behind a broken line, the count after the next Open would lack evt_5.
    ASSERT_TRUE(q->Add("u", MakeEvent("evt_5", protocol::kCompleted, now())));
    q.reset();
    auto again = Queue::Open(dir.path(), {.now = now}).value();
    EXPECT_FALSE(again->damage()) << "the next start finds sound files";
    EXPECT_EQ(again->Count(), c.kept.size() + 1);
  }
}

// Hook ids, held hooks and notes come back with the queue; the journal is rewritten as it grows,
// never past a bound, however many changes the queue sees.
TEST(Journal, KeepsIdsAndHeldHooksAndStaysSmall) {
  TempDir dir;
  // The half second checks that a held hook's time comes back with its fraction.
  const Time at = ParseRFC3339("2026-03-04T05:06:07.5Z")->time;
  {
    auto q = OpenOK(dir.path());
    // The payload holds an escaped line break, and a note below holds a real one. Journal records
    // are single lines, so both must come back exactly without splitting a record.
    ASSERT_TRUE(q->Hold({.key = "h-1", .agent = "claude", .payload = "{\"a\":\"\\n\"}", .at = at}));
    ASSERT_TRUE(q->Hold({.key = "h-2", .agent = "codex", .payload = "{}", .at = at}));
    ASSERT_TRUE(q->Release("h-1"));
    ASSERT_TRUE(q->Release("h-unknown"));
    ASSERT_TRUE(q->Remember("r-1"));
    EXPECT_TRUE(q->Taken("h-1")) << "held once, taken";
    ASSERT_TRUE(q->KeepNote("n-1", "a"));
    ASSERT_TRUE(q->KeepNote("n-2", "b"));
    ASSERT_TRUE(q->KeepNote("n-1", "c\nd"));
    ASSERT_TRUE(q->DropNote("n-2"));
    // 3000 rounds of an add and a removal leave the queue empty each time, so the journal grows
    // with the number of changes and not with what is queued. The bound of 3 MiB is checked in
    // every round, not just at the end.
    for (int i = 0; i < 3000; ++i) {
      const std::string id = "evt_" + std::to_string(i);
      ASSERT_TRUE(q->Add("u", MakeEvent(id), "a-" + std::to_string(i)));
      ASSERT_TRUE(q->Finish(id, false));
      ASSERT_LT(std::filesystem::file_size(dir / "outbox.json.log"), size_t{3} << 20) << i;
    }
  }
  auto q = OpenOK(dir.path());
  // The held hook and the note were written before thousands of later changes, so they are here
  // only if every rewrite of the journal carried them over.
  EXPECT_EQ(q->HeldHooks(),
            (std::vector<Held>{{.key = "h-2", .agent = "codex", .payload = "{}", .at = at}}));
  EXPECT_EQ(q->Notes(), (std::vector<std::pair<std::string, std::string>>{{"n-1", "c\nd"}}));
  EXPECT_TRUE(q->Taken("a-2999"));
  // 2048 ids are kept, which after 3000 adds are a-952 to a-2999; r-1 and a-0 are older than that.
  EXPECT_FALSE(q->Taken("r-1")) << "only the newest ids are kept";
  EXPECT_FALSE(q->Taken("a-0"));
  EXPECT_EQ(q->Count(), 0u);
}

// A disk that refuses writes until told otherwise (root ignores file modes, so a seam).
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // One test calls SetUp again for each of its cases, so the previous queue has to go before the
    // directory it works in is replaced.
    q_.reset();
    dir_ = std::make_unique<TempDir>();
    now_ = Now();
    auto q = Queue::Open(
        dir_->path(), {.now = [this] { return now_; },
                       .write =
                           [this](const std::string& path, std::string_view data) {
                             // Counted before the refusal, so that failed tries show in the number
                             // as well.
                             ++writes_;
                             if (full_) {
                               return Status(std::unexpected(
                                   Error("write: no space left on device", Error::Kind::kNoSpace)));
                             }
                             WriteAll(path, std::string(data));
                             return Ok();
                           },
                       .append =
                           [this](const std::string& path, std::string_view data) {
                             ++writes_;
                             if (full_) {
                               return Status(std::unexpected(
                                   Error("write: no space left on device", Error::Kind::kNoSpace)));
                             }
                             // The temporary stream is flushed and closed at the end of this
                             // statement, so the bytes are in the file by the time Ok is returned
                             // and File can read them.
                             std::ofstream(path, std::ios::app | std::ios::binary) << data;
                             return Ok();
                           }});
    ASSERT_TRUE(q);
    q_ = std::move(*q);
    // At 22 hours this item has one hour left, so a test can make it expire by moving now_ on by
    // an hour.
    ASSERT_TRUE(q_->Add("u", MakeEvent("evt_old", protocol::kCompleted, now_ - 22h)));
    ASSERT_TRUE(q_->Add("u", MakeEvent("evt_wait", protocol::kNeedsInput, now_)));
    ASSERT_TRUE(q_->Add("u", MakeEvent("evt_done", protocol::kCompleted, now_)));
  }
  // What the queue itself holds, sorted by id so that it can be compared with File, which gives
  // the same view of the disk. The two differ while writes are refused.
  std::vector<std::string> Memory() {
    std::vector<std::string> ids;
    for (const auto& it : q_->Recent()) ids.push_back(it.event.event_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::vector<std::string> File() {
    auto ids = Ids(*q_);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::unique_ptr<TempDir> dir_;
  Time now_;
  bool full_ = false;
  int writes_ = 0;
  // Declared last and so destroyed first: the queue's functions use the members above through
  // this, and its files lie in dir_.
  std::unique_ptr<Queue> q_;
};

TEST_F(FullDisk, ChangesWaitInMemoryAndReachTheFileOnceThereIsRoom) {
  struct Case {
    const char* name;
    std::function<Status(Queue&)> op;
    std::vector<std::string> memory;  // sorted
  } cases[] = {
      // Delivered: not handed out again, or it would be posted on every tick.
      {"Finish remove", [](Queue& q) { return q.Finish("evt_done", false); }, {"evt_old", "evt_wait"}},
      {"Finish retry", [](Queue& q) { return q.Finish("evt_wait", true); },
       {"evt_done", "evt_old", "evt_wait"}},
      {"Next dropping the expired", [this](Queue& q) {
         // One hour on, evt_old reaches its 23 hours and evt_wait is well past its 15 minutes.
         // evt_done is an hour old and is the one that Next returns.
         now_ += 1h;
         return q.Next("u", now_) ? Ok() : Fail("nothing due");
       }, {"evt_done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto file = File();
    full_ = true;
    // The status is not checked, because the cases differ: Finish reports the failed write, while
    // Next has no way to and still hands out its item. WriteError is what they have in common.
    const Status s = c.op(*q_);
    EXPECT_EQ(Memory(), c.memory);
    EXPECT_EQ(File(), file) << "the disk took nothing";
    ASSERT_TRUE(q_->WriteError());
    EXPECT_EQ(q_->WriteError()->message(), "write: no space left on device");
    (void)s;
    EXPECT_FALSE(q_->Flush()) << "still full";

    full_ = false;
    ASSERT_TRUE(q_->Flush());
    EXPECT_FALSE(q_->WriteError());
    EXPECT_EQ(File(), c.memory);
    // A second Flush must not call either write function, which the counter shows even if the
    // bytes on disk would come out the same.
    const int writes = writes_;
    ASSERT_TRUE(q_->Flush());
    EXPECT_EQ(writes_, writes) << "nothing left to write";
  }
}

// An event is taken only once it is on disk: refused, the relay keeps the hook.
TEST_F(FullDisk, AnEventIsTakenOnlyOnceWritten) {
  const auto file = File();
  full_ = true;
  auto s = q_->Add("u", MakeEvent("evt_new"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().later());
  EXPECT_EQ(Memory(), file);
  EXPECT_EQ(File(), file);
  EXPECT_EQ(s.error().message(), std::string(kDiskFull) + "：write: no space left on device");
  // Unlike Finish, a refused Add is undone in memory, so the files do not lag behind. DiskFull is
  // kept separately and still tells the user about the disk.
  EXPECT_FALSE(q_->WriteError()) << "nothing waits in memory";
  EXPECT_TRUE(q_->DiskFull());
  full_ = false;
  ASSERT_TRUE(q_->Add("u", MakeEvent("evt_new")));
  EXPECT_FALSE(q_->DiskFull());
  EXPECT_EQ(File(), (std::vector<std::string>{"evt_done", "evt_new", "evt_old", "evt_wait"}));
}

// A held hook, like an event, is taken only once written: refused, its relay keeps it,
// and its replay must not find it taken.
TEST_F(FullDisk, AHookIsHeldOnlyOnceWritten) {
  full_ = true;
  auto s = q_->Hold({.key = "h-1", .agent = "claude", .payload = "{}", .at = now_});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().later());
  // The id is normally marked as taken together with the hold, so a failed write has to undo both.
  EXPECT_FALSE(q_->Taken("h-1"));
  EXPECT_TRUE(q_->HeldHooks().empty());
  EXPECT_FALSE(q_->WriteError()) << "nothing waits in memory";
  full_ = false;
  ASSERT_TRUE(q_->Hold({.key = "h-1", .agent = "claude", .payload = "{}", .at = now_}));
  EXPECT_TRUE(q_->Taken("h-1"));
}

TEST_F(FullDisk, DeliveredEventsAreNotHandedOutAgain) {
  full_ = true;
  auto first = q_->Next("u", now_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event.event_id, "evt_wait");
  EXPECT_FALSE(q_->Finish("evt_wait", false)) << "the removal is not on disk";
  std::set<std::string> handed;
  // 15 ticks of 3 seconds are 45 seconds, well within the 15 minutes of evt_wait. If it does not
  // come back, that is because it was removed and not because it expired.
  for (int tick = 0; tick < 15; ++tick) {
    now_ += 3s;
    if (auto item = q_->Next("u", now_)) {
      handed.insert(item->event.event_id);
      EXPECT_NE(item->event.event_id, "evt_wait");
      (void)q_->Finish(item->event.event_id, false);
    }
  }
  EXPECT_EQ(handed, (std::set<std::string>{"evt_old", "evt_done"}));
  EXPECT_EQ(q_->Count(), 0u);
  // The next change that can be written takes the earlier ones with it.
  full_ = false;
  // Memory is ahead of the files here, so this write stores the queue as a whole and not just the
  // new event; the three earlier removals reach the disk with it.
  ASSERT_TRUE(q_->Add("u", MakeEvent("evt_later")));
  EXPECT_FALSE(q_->WriteError());
  EXPECT_EQ(File(), std::vector<std::string>{"evt_later"});
}

TEST_F(FullDisk, ClearAndScrubChangeNothingUnlessWritten) {
  full_ = true;
  // This puts memory ahead of the files first, so that the refused Clear and ScrubContent below
  // are tried on a queue that already has something to catch up on.
  EXPECT_FALSE(q_->Finish("evt_done", false)) << "removed in memory only";
  for (auto op : {&Queue::Clear, &Queue::ScrubContent}) {
    const auto before = q_->Recent();
    EXPECT_FALSE(((*q_).*op)());
    EXPECT_EQ(q_->Recent(), before);
    // The error from the earlier Finish must survive the undone change, or Flush would take the
    // files for current and evt_done would come back at the next start.
    EXPECT_TRUE(q_->WriteError()) << "memory is still ahead of the file";
  }
  full_ = false;
  ASSERT_TRUE(q_->Clear());
  EXPECT_FALSE(q_->WriteError());
  EXPECT_EQ(ReadAll(q_->path()), "[]");

  // A refused Clear of a queue the file keeps up with leaves nothing to catch up on.
  ASSERT_TRUE(q_->Add("u", MakeEvent("evt_1")));
  // Now memory and files agree before the refusal. Undoing the Clear restores that state, so no
  // write error may remain, unlike in the loop above.
  full_ = true;
  EXPECT_FALSE(q_->Clear());
  EXPECT_FALSE(q_->WriteError());
}

}  // namespace
}  // namespace quillmark::outbox
