#include "outbox/outbox.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace quillmark::outbox {
namespace {

using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

events::Event MakeEvent(const std::string& id, std::string_view type = events::kCompleted,
                        Time finished = Now()) {
  events::Event e;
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

std::unique_ptr<Queue> OpenOK(const std::string& dir) {
  auto q = Queue::Open(dir);
  EXPECT_TRUE(q) << q.error().message();
  return q ? std::move(*q) : nullptr;
}

ino_t Inode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> Ids(Queue& q) {
  std::vector<std::string> ids;
  for (const auto& it : DecodeItems(ReadAll(q.path())).value_or(std::vector<Item>{})) {
    ids.push_back(it.event.event_id);
  }
  return ids;
}

TEST(Open, ReadsWhatIsThereWithinTheSizeLimit) {
  const std::string four_mib = "[" + std::string(kMaxFileBytes - 2, ' ') + "]";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    bool opens;                       // empty
    const char* error = nullptr;      // the message, where it is fixed
  } cases[] = {
      {"no file", std::nullopt, true},
      {"empty file", "", true},
      {"null", "null", true},
      {"exactly 4 MiB", four_mib, true},
      {"one byte more", four_mib + " ", false, kTooLarge},
      {"not JSON", "[{", false},
      {"not a list", "{}", false},
      {"an item of the wrong type", R"([{"attempts":"1"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.file) WriteAll(dir / "outbox.json", *c.file);
    auto q = Queue::Open(dir.path());
    if (c.opens) {
      ASSERT_TRUE(q) << q.error().message();
      EXPECT_EQ((*q)->Count(), 0u);
    } else {
      ASSERT_FALSE(q);
      if (c.error) {
        EXPECT_EQ(q.error().message(), c.error);
      }
    }
  }
}

TEST(Format, CompactItemsInOrderWithEachTimesOwnOffset) {
  TempDir dir;
  // Written by an earlier version: a local offset and no expiry.
  WriteAll(dir / "outbox.json",
           R"([{"OWNER":"u1","event":{"event_id":"evt_old","event_type":"needs_input",)"
           R"("finished_at":"2099-01-02T03:04:05Z"},"attempts":2,)"
           R"("next":"2026-01-02T11:04:05.120+08:00","expires_at":"0001-01-01T00:00:00Z"}])");
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q);
  auto e = MakeEvent("evt_new", events::kCompleted, ParseRFC3339("2099-05-06T07:08:09.5Z")->time);
  const Time before = Now();
  ASSERT_TRUE(q->Add("u2", e));
  const std::string text = ReadAll(dir / "outbox.json");
  EXPECT_TRUE(text.starts_with(
      R"([{"owner":"u1","event":{"event_id":"evt_old","event_type":"needs_input","agent":"",)"
      R"("project":"","session_id":"","task_id":"","started_at":null,)"
      R"("finished_at":"2099-01-02T03:04:05Z","duration_seconds":null,"summary":"","input":"",)"
      R"("output":""},"attempts":2,"next":"2026-01-02T11:04:05.12+08:00",)"
      R"("expires_at":"0001-01-01T00:00:00Z"},{"owner":"u2","event":{"event_id":"evt_new",)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"("content_complete":true},"attempts":0,"next":")" +
                             FormatRFC3339(q->Recent()[0].next.time) +
                             R"(","expires_at":"2099-05-07T06:08:09.5Z"}])"))
      << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_GE(q->Recent()[0].next.time, before);

  auto back = DecodeItems(text);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].next.offset_seconds, 8 * 3600);
  EXPECT_TRUE((*back)[0].expires_at.zero());
  EXPECT_EQ(EncodeItems(*back), text) << "a decoded file encodes to the same bytes";
}

TEST(Add, ChecksOwnerThenSpaceThenDuplicates) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q);

  auto s = q->Add("", MakeEvent("evt_x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kNoOwner);

  ASSERT_TRUE(q->Add("u1", MakeEvent("evt_dup")));
  struct stat st;
  ASSERT_EQ(::stat(q->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file is the owner's only";
  const std::string before = ReadAll(q->path());
  const ino_t inode = Inode(q->path());
  ASSERT_TRUE(q->Add("u2", MakeEvent("evt_dup", events::kFailed))) << "a queued id is a success";
  EXPECT_EQ(ReadAll(q->path()), before);
  EXPECT_EQ(Inode(q->path()), inode) << "and writes nothing";
  EXPECT_EQ(q->Count(), 1u);
  EXPECT_EQ(q->CountFor("u2"), 0u);

  // Fill up to one short of the cap directly, then take the last place through Add.
  std::vector<Item> items = Queue::Open(dir.path()).value()->Recent();
  for (size_t i = 2; i < kMaxItems; ++i) {
    items.push_back({.owner = "u1", .event = MakeEvent("evt_" + std::to_string(i))});
  }
  WriteAll(dir / "outbox.json", EncodeItems(items));
  q = OpenOK(dir.path());
  ASSERT_TRUE(q->Add("u1", MakeEvent("evt_500")));
  EXPECT_EQ(q->Count(), kMaxItems);
  for (const char* id : {"evt_501", "evt_dup"}) {
    s = q->Add("u1", MakeEvent(id));
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message(), kQueueFull) << id;
  }
  s = q->Add("", MakeEvent("evt_502"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kNoOwner) << "the owner is checked first, even when full";

  auto reopened = OpenOK(dir.path());
  EXPECT_EQ(reopened->Count(), kMaxItems);
}

TEST(Add, RefusesAnEventThatWouldOutgrowTheFileOpenAccepts) {
  TempDir dir;
  auto big = [](int i) {
    auto e = MakeEvent("evt_" + std::to_string(i));
    e.output = std::string(10000, '<');  // six bytes each once escaped
    return e;
  };
  std::vector<Item> items;
  while (true) {
    items.push_back({.owner = "u", .event = big(static_cast<int>(items.size()))});
    if (EncodeItems(items).size() > kMaxFileBytes) break;
  }
  items.pop_back();
  WriteAll(dir / "outbox.json", EncodeItems(items));
  ASSERT_LT(items.size(), kMaxItems);
  auto q = OpenOK(dir.path());
  const std::string before = ReadAll(q->path());
  auto s = q->Add("u", big(100000));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kQueueFull);
  EXPECT_EQ(ReadAll(q->path()), before);
  EXPECT_EQ(q->Count(), items.size());
  EXPECT_TRUE(q->Add("u", MakeEvent("evt_small"))) << "a small event may still fit";
  EXPECT_TRUE(Queue::Open(dir.path()));
}

TEST(Add, KeepsSummariesOfAttentionEventsOnlyAndSetsTheExpiry) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  const Time finished = ParseRFC3339("2099-01-01T00:00:00Z")->time;
  struct Case {
    std::string_view type;
    bool keeps_summary;
    std::chrono::nanoseconds lifetime;
  } cases[] = {{events::kCompleted, false, 23h},
               {events::kFailed, false, 23h},
               {events::kNeedsInput, true, 15min},
               {events::kPermissionRequired, true, 15min}};
  for (const auto& c : cases) {
    const std::string id = "evt_" + std::string(c.type);
    ASSERT_TRUE(q->Add("u", MakeEvent(id, c.type, finished)));
    auto item = q->Next("u", Now());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->event.summary, c.keeps_summary ? "summary of " + id : "") << c.type;
    EXPECT_EQ(item->event.input, "input");
    EXPECT_EQ(item->expires_at, (Stamp{finished + c.lifetime, 0})) << c.type;
    EXPECT_EQ(item->attempts, 0);
    ASSERT_TRUE(q->Finish(id, false));
  }
}

TEST(Next, DropsExpiredItemsOfEveryAccountAndReturnsTheOwnersFirstDueItem) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  const Time now = Now();
  ASSERT_TRUE(q->Add("a", MakeEvent("evt_stale", events::kCompleted, now - 23h - 1s)));
  ASSERT_TRUE(q->Add("b", MakeEvent("evt_stale_wait", events::kNeedsInput, now - 15min)));
  ASSERT_TRUE(q->Add("b", MakeEvent("evt_b", events::kCompleted, now - 22h)));
  ASSERT_TRUE(q->Add("a", MakeEvent("evt_a1", events::kNeedsInput, now - 14min)));
  ASSERT_TRUE(q->Add("a", MakeEvent("evt_a2")));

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
  EXPECT_EQ(q->Next("a", Now() + 31s)->event.event_id, "evt_a1");
  EXPECT_EQ(q->Next("b", Now())->event.event_id, "evt_b");
  EXPECT_FALSE(q->Next("c", Now()));
  EXPECT_EQ(q->Count(), 3u);
  EXPECT_FALSE(q->Next("a", Now() + 24h)) << "everything has expired by then";
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(ReadAll(q->path()), "[]");
}

TEST(Next, ComputesMissingExpiriesWithoutWritingUnlessSomethingIsDropped) {
  TempDir dir;
  const Time now = Now();
  auto item = [](const std::string& id, std::string_view type, Time finished) {
    return Item{.owner = "u", .event = MakeEvent(id, type, finished), .next = {finished, 0}};
  };
  const std::string fresh = EncodeItems({item("evt_fresh", events::kCompleted, now - 1h)});
  WriteAll(dir / "outbox.json", fresh);
  auto q = OpenOK(dir.path());
  const ino_t inode = Inode(q->path());
  auto got = q->Next("u", now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expires_at.time, now - 1h + 23h);
  EXPECT_EQ(Inode(q->path()), inode);
  EXPECT_EQ(ReadAll(q->path()), fresh);

  WriteAll(dir / "outbox.json",
           EncodeItems({item("evt_old", events::kPermissionRequired, now - 16min),
                        item("evt_fresh", events::kCompleted, now - 1h)}));
  q = OpenOK(dir.path());
  got = q->Next("u", now);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->event.event_id, "evt_fresh");
  auto stored = DecodeItems(ReadAll(q->path()));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].expires_at.time, now - 1h + 23h) << "the computed expiry is written";
}

TEST(Finish, RetriesOnTheScheduleAndRemovesOnTheEleventhFailure) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_1")));
  const std::chrono::seconds schedule[] = {30s,  60s,   120s,  240s,  480s,
                                           960s, 1920s, 3600s, 3600s, 3600s};
  for (int n = 1; n <= 10; ++n) {
    const Time before = Now();
    ASSERT_TRUE(q->Finish("evt_1", true));
    const Time after = Now();
    auto item = OpenOK(dir.path())->Recent();  // what the file holds
    ASSERT_EQ(item.size(), 1u);
    EXPECT_EQ(item[0].attempts, n);
    EXPECT_GE(item[0].next.time, before + schedule[n - 1]) << n;
    EXPECT_LE(item[0].next.time, after + schedule[n - 1]) << n;
  }
  ASSERT_TRUE(q->Finish("evt_1", true));
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(ReadAll(q->path()), "[]");
}

TEST(Finish, RemovesDeliveredAndExpiredItemsAndIgnoresUnknownIds) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_done")));
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_late", events::kNeedsInput, Now() - 15min)));
  ASSERT_TRUE(q->Add("u", MakeEvent("evt_keep")));

  ASSERT_TRUE(q->Finish("evt_done", false));
  ASSERT_TRUE(q->Finish("evt_late", true)) << "a failure at or after the expiry removes";
  EXPECT_EQ(Ids(*q), std::vector<std::string>{"evt_keep"});

  const ino_t inode = Inode(q->path());
  ASSERT_TRUE(q->Finish("evt_unknown", true));
  ASSERT_TRUE(q->Finish("evt_unknown", false));
  EXPECT_EQ(Inode(q->path()), inode) << "nothing written";
}

TEST(ScrubAndClear, RewriteTheFile) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  ASSERT_TRUE(q->ScrubContent());
  EXPECT_EQ(ReadAll(q->path()), "[]") << "written even when the queue is empty";

  ASSERT_TRUE(q->Add("u", MakeEvent("evt_wait", events::kNeedsInput)));
  ASSERT_TRUE(q->Add("v", MakeEvent("evt_done")));
  ASSERT_TRUE(q->ScrubContent());
  for (const auto& it : OpenOK(dir.path())->Recent()) {
    EXPECT_EQ(it.event.summary, "");
    EXPECT_EQ(it.event.input, "");
    EXPECT_EQ(it.event.output, "");
    EXPECT_TRUE(it.event.content_complete);
    EXPECT_EQ(it.event.project, "app");
  }
  EXPECT_EQ(q->Count(), 2u);
  ASSERT_TRUE(q->Clear());
  EXPECT_EQ(q->Count(), 0u);
  EXPECT_EQ(ReadAll(q->path()), "[]");
}

TEST(Counts, PerAccountAndRecentNewestFirst) {
  TempDir dir;
  auto q = OpenOK(dir.path());
  const Time base = Now() - 1h;
  // Finish times out of insertion order.
  for (int i = 0; i < 25; ++i) {
    const int minute = (i * 7) % 25;
    ASSERT_TRUE(q->Add(i % 3 == 0 ? "a" : "b",
                       MakeEvent("evt_" + std::to_string(minute), events::kCompleted,
                                 base + std::chrono::minutes(minute))));
  }
  EXPECT_EQ(q->Count(), 25u);
  EXPECT_EQ(q->CountFor("a"), 9u);
  EXPECT_EQ(q->CountFor("b"), 16u);
  EXPECT_EQ(q->CountFor(""), 0u);
  auto recent = q->Recent();
  ASSERT_EQ(recent.size(), kRecentLimit);
  for (size_t i = 0; i < recent.size(); ++i) {
    EXPECT_EQ(recent[i].event.event_id, "evt_" + std::to_string(24 - i));
  }
}

// A directory replaced by a regular file makes every write fail, also for root.
class FailingWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    q_ = OpenOK(data_);
    ASSERT_TRUE(q_->Add("u", MakeEvent("evt_old", events::kCompleted, Now() - 24h)));
    ASSERT_TRUE(q_->Add("u", MakeEvent("evt_wait", events::kNeedsInput)));
    ASSERT_TRUE(q_->Add("u", MakeEvent("evt_done")));
    bytes_ = ReadAll(data_ + "/outbox.json");
    std::filesystem::rename(data_, moved_);
    WriteAll(data_, "not a directory");
  }
  void TearDown() override { Restore(); }

  void Restore() {
    if (!std::filesystem::exists(moved_)) return;
    std::filesystem::remove(data_);
    std::filesystem::rename(moved_, data_);
  }

  TempDir tmp_;
  std::string data_ = tmp_ / "data";
  std::string moved_ = tmp_ / "moved";
  std::unique_ptr<Queue> q_;
  std::string bytes_;
};

TEST_F(FailingWrite, LeavesFileAndMemoryAsTheyWere) {
  struct Case {
    const char* name;
    std::function<Status(Queue&)> op;
  } cases[] = {
      {"Add", [](Queue& q) { return q.Add("u", MakeEvent("evt_new")); }},
      {"Finish retry", [](Queue& q) { return q.Finish("evt_wait", true); }},
      {"Finish remove", [](Queue& q) { return q.Finish("evt_done", false); }},
      {"Clear", [](Queue& q) { return q.Clear(); }},
      {"ScrubContent", [](Queue& q) { return q.ScrubContent(); }},
  };
  const auto before = q_->Recent();
  ASSERT_EQ(before.size(), 3u);
  for (const auto& c : cases) {
    EXPECT_FALSE(c.op(*q_)) << c.name;
    EXPECT_EQ(q_->Recent(), before) << c.name;
  }
  // Next cannot drop the expired item either; it still finds the first due one.
  auto item = q_->Next("u", Now());
  ASSERT_TRUE(item);
  EXPECT_EQ(item->event.event_id, "evt_old");
  EXPECT_EQ(q_->Count(), 3u);

  Restore();
  EXPECT_EQ(ReadAll(data_ + "/outbox.json"), bytes_);
}

}  // namespace
}  // namespace quillmark::outbox
