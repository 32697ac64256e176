/*
 * Checks the exchange with the configuration server at three depths. Line splitting runs over a
 * string handed out in pieces, and request and answer handling runs over scripted lines with no
 * process involved. The Connect tests launch a fake server program, or a path that cannot be
 * started, and look at the error or at what the fake logged. Scripted answers carry fixed ids, so
 * those tests depend on a new connection numbering its requests from 1.
 */
#include "codex/rpc.h"

#include <cstring>
#include <deque>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/version.h"
#include "codex/testdata/fake_codex.h"

namespace quillmark::codex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Output handed out in pieces of at most `chunk` bytes.
class StringSource final : public ByteSource {
 public:
  // The default piece of 65536 bytes is larger than the reader's initial 4096 byte buffer, so the
  // buffer size, not the piece, can limit a read.
  explicit StringSource(std::string data, size_t chunk = 1 << 16)
      : data_(std::move(data)), chunk_(chunk) {}
  CallResult<size_t> Read(char* buf, size_t n, const Deadline&) override {
    // Once at_ reaches the end of the data the smallest of the three is 0, which is how a
    // ByteSource reports the end of its output.
    size_t take = std::min({n, chunk_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t at_ = 0;
};

// Each case lists the lines expected before the stream counts as closed. A line may take 4194304
// bytes with its line feed and the whole output 8388608, so two of the longest lines use up the
// allowance exactly and a following "more" must not appear.
TEST(LineReader, SplitsLinesWithinTheLimits) {
  // The limit counts the line feed, so the text itself is one byte shorter: 4194303 letters.
  const std::string line_4m(kMaxLineBytes - 1, 'a');  // with its line feed: exactly 4 MiB
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> lines;  // then the stream counts as closed
  } cases[] = {
      {"line feeds, carriage returns, an empty line and a last line without line feed",
       "one\ntwo\r\n\nlast",
       {"one", "two", "", "last"}},
      {"nothing at all", "", {}},
      {"a line longer than the first buffer",
       std::string(10000, 'b') + "\n",
       {std::string(10000, 'b')}},
      {"the longest line", line_4m + "\nnext\n", {line_4m, "next"}},
      {"a line one byte too long ends the stream", line_4m + "a\nnext\n", {}},
      {"a line too long even without its line feed", line_4m + "a", {}},
      {"exactly the whole output allowed", line_4m + "\n" + line_4m + "\n", {line_4m, line_4m}},
      {"output past the limit ends the stream where the limit cuts",
       line_4m + "\n" + line_4m + "\nmore\n",
       {line_4m, line_4m}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1) << 16, size_t(7)}) {
      // Pieces of 7 bytes would need about 600000 reads for a 4 MiB line, so the large cases run
      // with big pieces alone. For the first case they cut the output into "one\ntwo" and
      // "\r\n\nlast", which puts the carriage return in a later read than the text it ends.
      if (chunk == 7 && c.output.size() > 100000) continue;
      StringSource source(c.output, chunk);
      LineReader reader(source);
      for (const auto& want : c.lines) {
        // An empty Deadline has the latest possible time point and no flag, so it does not pass.
        // The line is compared at once because the view is valid just until the next call.
        auto got = reader.Next({});
        ASSERT_TRUE(got) << c.name << ": " << got.error().message;
        EXPECT_EQ(*got, want) << c.name;
      }
      auto end = reader.Next({});
      // The text is cut to 40 characters because an unexpected line here could be 4 MiB long.
      ASSERT_FALSE(end) << c.name << ": an extra line " << end->substr(0, 40);
      EXPECT_EQ(end.error().message, kStreamClosed) << c.name;
      EXPECT_EQ(end.error().kind, CallError::Kind::kOther) << c.name;
      // In the last case the source holds 5 bytes more than the limit, so a reader that took
      // everything on offer would fail here.
      EXPECT_LE(reader.consumed(), kMaxOutputBytes) << c.name;
    }
  }
}

TEST(LineReader, EndAfterTheDeadlineIsTheDeadlineError) {
  StringSource source("partial");
  LineReader reader(source);
  std::atomic<bool> cancelled{true};
  // The flag is already set, but StringSource ignores the deadline and delivers "partial", which
  // counts as a line without a line feed. The deadline matters when the next call finds the stream
  // at its end, where it replaces the stream closed error.
  ASSERT_TRUE(reader.Next({.cancelled = &cancelled}));  // what is there is still read
  auto end = reader.Next({.cancelled = &cancelled});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, CallError::Kind::kDeadline);
  EXPECT_EQ(end.error().message, kDeadlineText);
}

TEST(EncodeRequest, IdMethodParamsCompactWithEscapes) {
  // The members are given out of byte order on purpose: "filePath" stands before "edits" here, and
  // "value" before "keyPath", while the expected text has them sorted.
  json params = {{"filePath", "/home/<o'neil>&co/config.toml"},
                 {"edits", json::array({{{"value", json::object()}, {"keyPath", "hooks.state"}}})},
                 {"reloadUserConfig", true}};
  EXPECT_EQ(EncodeRequest(12, "config/batchWrite", params),
            R"({"id":12,"method":"config/batchWrite","params":{"edits":[{"keyPath":"hooks.state",)"
            R"("value":{}}],"filePath":"/home/\u003co'neil\u003e\u0026co/config.toml",)"
            R"("reloadUserConfig":true}})");
  // A notification has no id member at all, rather than a null or zero one.
  EXPECT_EQ(EncodeNotification("initialized", json::object()),
            R"({"method":"initialized","params":{}})");
}

TEST(DirOf, TheCleanedFolderOfTheLastElement) {
  EXPECT_EQ(DirOf("/home/u/.codex/hooks.json"), "/home/u/.codex");
  EXPECT_EQ(DirOf("/hooks.json"), "/");
  EXPECT_EQ(DirOf("hooks.json"), ".");
  // What precedes the last separator is "/a//b/.", and cleaning drops the doubled separator and
  // the dot.
  EXPECT_EQ(DirOf("/a//b/./hooks.json"), "/a/b");
}

// Lines scripted in advance; what is sent is kept.
class ScriptedTransport final : public Transport {
 public:
  // The log of sent lines belongs to the test and must outlive the transport. The tests declare it
  // before the Connection that owns the transport, so it is destroyed after it.
  ScriptedTransport(std::deque<std::string> lines, std::vector<std::string>* sent)
      : lines_(std::move(lines)), sent_(sent) {}
  CallStatus Send(std::string_view line, const Deadline&) override {
    sent_->emplace_back(line);
    return {};
  }
  CallResult<std::string_view> Receive(const Deadline&) override {
    // A script that has run out behaves like a server that closed its output.
    if (lines_.empty()) return CallFail(std::string(kStreamClosed));
    // The line moves into a member before it leaves the queue, because the returned view points
    // into it and has to stay valid until the next Receive.
    current_ = std::move(lines_.front());
    lines_.pop_front();
    return std::string_view(current_);
  }
  void Close() override {}

 private:
  std::deque<std::string> lines_;
  std::vector<std::string>* sent_;
  std::string current_;
};

// Runs one call against each script. Lines for other ids are passed over until the answer to id 1
// arrives, yet a malformed line fails the call even when it comes first or carries another id. The
// answer spelled "ID" and "Result" shows that member names match without regard to case.
TEST(Connection, ReadsTheAnswerToItsOwnRequest) {
  struct Case {
    const char* name;
    std::deque<std::string> lines;
    // Empty means that the call must fail and the members below describe the error. A result of 0
    // is the text "0", so it still counts as a success.
    std::string result;      // the result as compact JSON, or
    // Value initialisation gives the first enumerator, kOther.
    CallError::Kind kind{};  // the failure
    std::string message;
    int64_t code = 0;
    std::string write_code;
  } cases[] = {
      {"plain answer", {R"({"id":1,"result":{"a":1}})"}, R"({"a":1})"},
      {"notifications, other ids and ids that are not integers are skipped",
       {R"({"method":"remoteControl/status/changed","params":{"status":"disabled"}})",
        R"({"id":7,"result":{}})", R"({"id":"1","result":{}})", R"({"id":1.5,"result":{}})",
        R"({"id":null,"result":{}})", R"({"ID":1,"Result":[true]})"},
       "[true]"},
      {"error object keeps its code and write error code",
       {R"({"id":1,"error":{"code":-32600,"message":"x","data":{"config_write_error_code":"configVersionConflict"}}})"},
       "",
       CallError::Kind::kRejected,
       std::string(kRejected),
       -32600,
       "configVersionConflict"},
      {"error object with data of another shape",
       {R"({"id":1,"error":{"code":5,"data":"text"}})"},
       "",
       CallError::Kind::kRejected,
       std::string(kRejected),
       5,
       ""},
      {"null error with a result", {R"({"id":1,"error":null,"result":0})"}, "0"},
      {"no result", {R"({"id":1})"}, "", CallError::Kind::kOther, std::string(kMissingResult)},
      {"null result",
       {R"({"id":1,"result":null})"},
       "",
       CallError::Kind::kOther,
       std::string(kMissingResult)},
      {"not JSON", {"hello"}, "", CallError::Kind::kOther, "invalid RPC message: not JSON"},
      {"empty line", {""}, "", CallError::Kind::kOther, "invalid RPC message: not JSON"},
      {"not an object, even before the answer",
       {"[1]", R"({"id":1,"result":1})"},
       "",
       CallError::Kind::kOther,
       "invalid RPC message: not a JSON object"},
      {"error member of the wrong type in someone else's answer",
       {R"({"id":9,"error":"boom"})", R"({"id":1,"result":1})"},
       "",
       CallError::Kind::kOther,
       "invalid RPC message: error is not an object"},
      {"error code that is not an integer",
       {R"({"id":1,"error":{"code":1.5}})"},
       "",
       CallError::Kind::kOther,
       "invalid RPC message: cannot read code as int64"},
      {"output ends before the answer",
       {R"({"method":"x"})"},
       "",
       CallError::Kind::kOther,
       std::string(kStreamClosed)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    // A new connection for every case restarts the numbering, so the scripted answers can all use
    // id 1.
    Connection conn(std::make_unique<ScriptedTransport>(c.lines, &sent), {});
    // The inner braces turn into a JSON array with one element, as the expected request shows.
    auto got = conn.call("hooks/list", {{"cwds", {"/w"}}});
    // The request goes out before any line is read, so one line is sent even in the cases that
    // fail.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0], R"({"id":1,"method":"hooks/list","params":{"cwds":["/w"]}})") << c.name;
    if (!c.result.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->dump(), c.result) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    // Outside a rejection the code stays 0 and the write error code empty, which the cases leave
    // as their defaults.
    EXPECT_EQ(got.error().code, c.code) << c.name;
    EXPECT_EQ(got.error().config_write_error_code, c.write_code) << c.name;
  }
}

TEST(Connection, SendsOnlyKnownMethodsBeforeTheDeadlineWithRisingIds) {
  std::vector<std::string> sent;
  std::atomic<bool> cancelled{false};
  Connection conn(
      std::make_unique<ScriptedTransport>(
          std::deque<std::string>{R"({"id":1,"result":{}})", R"({"id":2,"result":{}})"}, &sent),
      {.cancelled = &cancelled});
  // A refused method must neither send anything nor use up a number: the next call still goes out
  // as id 1, which the first scripted answer needs.
  auto refused = conn.call("thread/start", json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kUnsupportedRPC);
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(conn.call("config/read", json::object()));
  ASSERT_TRUE(conn.call("config/batchWrite", json::object()));
  cancelled = true;
  // The script is empty by now, so a call that got as far as reading would report a closed stream.
  // The deadline kind, with still two lines sent, shows that the check comes before sending.
  auto late = conn.call("hooks/list", json::object());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, CallError::Kind::kDeadline);
  ASSERT_EQ(sent.size(), 2u);
  // The first 8 characters are the opening brace, the id member and its comma.
  EXPECT_EQ(sent[0].substr(0, 8), R"({"id":1,)");
  EXPECT_EQ(sent[1].substr(0, 8), R"({"id":2,)");
}

TEST(Connection, InitializeRemembersTheHomeAndAnnouncesItself) {
  struct Case {
    const char* name;
    std::string answer;
    std::string home;  // or
    std::string error;
  } cases[] = {
      {"home", R"({"id":1,"result":{"codexHome":"/h/.codex","userAgent":"x"}})", "/h/.codex"},
      {"no home named", R"({"id":1,"result":{}})", ""},
      {"home of the wrong type", R"({"id":1,"result":{"codexHome":5}})", "",
       "invalid initialize result: cannot read codexHome as text"},
      {"result not an object", R"({"id":1,"result":true})", "",
       "invalid initialize result: not an object"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> sent;
    // One answer is enough for two sent lines, because the notification gets no reply and
    // Initialize must not wait for one.
    Connection conn(std::make_unique<ScriptedTransport>(std::deque<std::string>{c.answer}, &sent),
                    {});
    auto st = conn.Initialize();
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().message;
    // A server that names no home is accepted and leaves the text empty; a home of the wrong type
    // is an error.
    EXPECT_EQ(conn.codexHome(), c.home) << c.name;
    ASSERT_EQ(sent.size(), 2u) << c.name;
    // The version Codex sees is the build's own, the one the App shows, filled in by CMake.
    EXPECT_TRUE(std::regex_match(std::string(kVersion), std::regex(R"(\d+(\.\d+){1,3})")))
        << kVersion;
    EXPECT_EQ(sent[0],
              R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quillmark",)"
              R"("version":")" +
                  std::string(kVersion) + R"("}}})");
    EXPECT_EQ(sent[1], R"({"method":"initialized","params":{}})");
  }
}

TEST(Connect, StartsTheServerBoundToTheHome) {
  fake::FakeCodex f;
  f.Script({json::array({fake::Init(f.home), fake::Answer("config/read", {{"ok", 1}})})});
  auto conn = Connect(Deadline::After(10s), f.cli, f.cwd, f.home);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ((*conn)->codexHome(), f.home);
  auto got = (*conn)->call("config/read", {{"cwd", f.cwd}});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->dump(), R"({"ok":1})");
  (*conn)->Close();
  // Read after Close, which stops the child and waits for it for a bounded time.
  auto log = f.Log();
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0]["argv"], json({f.cli, "app-server", "--stdio"}));
  EXPECT_EQ(log[0]["cwd"], f.cwd);  // the server found its script through CODEX_HOME
  EXPECT_EQ(f.Requests("initialized").size(), 1u);
}

TEST(Connect, StopsAtTheDeadlineOrWhenCancelled) {
  fake::FakeCodex f;
  json hang = {{"method", "initialize"}, {"hang", true}};
  // Two scripts for the two calls that reach a start; the third call must not start anything.
  f.Script({json::array({hang}), json::array({hang})});

  auto timed_out = Connect(Deadline::After(300ms), f.cli, f.cwd, f.home);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, CallError::Kind::kDeadline);

  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelled = true;
  });
  // No time point is set here, so the flag is what ends the wait.
  auto stopped = Connect({.cancelled = &cancelled}, f.cli, f.cwd, f.home);
  // Joined before the assertions, since a failed ASSERT leaves the function and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, CallError::Kind::kDeadline);

  auto late = Connect(Deadline::After(-1s), f.cli, f.cwd, f.home);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, CallError::Kind::kDeadline);
  EXPECT_EQ(f.Starts(), 2);  // nothing started after the deadline
}

TEST(Connect, OversizedOutputClosesTheStream) {
  fake::FakeCodex f;
  // At 4194314 bytes the line is over the line limit but well below the 8388608 allowed for the
  // connection, so it is the line limit that ends the stream.
  f.Script({json::array({{{"method", "initialize"},
                          {"bytes", {{"count", kMaxLineBytes + 10}, {"newline", true}}}}})});
  auto conn = Connect(Deadline::After(10s), f.cli, f.cwd, f.home);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, kStreamClosed);
}

TEST(Connect, ProgramThatCannotStart) {
  testing::TempDir dir;
  auto conn = Connect(Deadline::After(10s), dir / "missing-codex", dir.path(), dir.path());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind, CallError::Kind::kOther);
  // Searches for the file name alone, so the rest of the message is free to change.
  EXPECT_NE(conn.error().message.find("missing-codex"), std::string::npos);
}

}  // namespace
}  // namespace quillmark::codex
