#include "codex/rpc.h"

#include <algorithm>
#include <cstring>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/version.h"
#include "codex/discovery.h"
#include "platform/process.h"

namespace quillmark::codex {

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks at the cancellation flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(100);

// Connection::call refuses any other method before a byte is sent. Connection::notify does not
// consult this list, which is why "initialized" is absent from it.
bool AllowedMethod(std::string_view method) {
  return method == "initialize" || method == "hooks/list" || method == "config/read" ||
         method == "config/batchWrite";
}

class ChildTransport final : public Transport, private ByteSource {
 public:
  // The reader is given this object as its source, so the transport must stay at one address while
  // it lives; StartServer creates it directly on the heap.
  explicit ChildTransport(platform::PipedChild child) : child_(std::move(child)), reader_(*this) {}
  ~ChildTransport() override { Close(); }

  CallStatus Send(std::string_view line, const Deadline& deadline) override {
    if (closed_) return CallFail(std::string(kStreamClosed));
    std::string framed(line);
    framed += '\n';
    auto written = child_.Write(framed, deadline.at);
    if (written && *written) return {};
    // A write that returns false is treated as out of time. Testing for it here also means that
    // written.error() below is reached only when there is an error to read.
    if (deadline.Passed() || (written && !*written)) {
      return std::unexpected(CallError::DeadlinePassed());
    }
    return std::unexpected(CallError::FromError(written.error()));
  }

  CallResult<std::string_view> Receive(const Deadline& deadline) override {
    if (closed_) return CallFail(std::string(kStreamClosed));
    return reader_.Next(deadline);
  }

  // May be called repeatedly, and the destructor calls it as well. It can block for up to a second
  // while the killed child is waited for.
  void Close() override {
    if (closed_) return;
    closed_ = true;
    child_.CloseInput();
    child_.Kill();
    (void)child_.Wait(std::chrono::seconds(1));
  }

 private:
  CallResult<size_t> Read(char* buf, size_t n, const Deadline& deadline) override {
    for (;;) {
      if (deadline.Passed()) return std::unexpected(CallError::DeadlinePassed());
      auto until = deadline.at;
      // Only a deadline with a cancellation flag is cut into waits of 100 ms, so a raised flag is
      // noticed about that soon. A slice that times out just loops, and Passed() decides whether
      // to go on.
      if (deadline.cancelled != nullptr) until = std::min(until, Clock::now() + kCancelPoll);
      auto r = child_.Read(buf, n, until);
      if (!r) return std::unexpected(CallError::FromError(r.error()));
      if (!r->timed_out) return r->n;
    }
  }

  platform::PipedChild child_;
  LineReader reader_;
  bool closed_ = false;
};

// The members of a response line. Names match without regard to case, unknown members
// and nulls are skipped, and a member of the wrong type fails.
struct Response {
  bool id_matches = false;
  // Points into the message that was decoded, so it is valid only while that message lives.
  const nlohmann::json* result = nullptr;
  std::optional<CallError> error;
};

CallResult<Response> DecodeResponse(const nlohmann::json& msg, int64_t want_id) {
  if (!msg.is_object()) return CallFail("invalid RPC message: not a JSON object");
  Response r;
  if (const auto* id = FindMember(msg, "id"); id != nullptr) {
    // Unsigned numbers are tested first because is_number_integer() is true for them too. Read as
    // int64_t, 18446744073709551615 would turn into -1. An id that is absent or not an integer
    // leaves id_matches false.
    if (id->is_number_unsigned()) {
      r.id_matches = want_id >= 0 && id->get<uint64_t>() == static_cast<uint64_t>(want_id);
    } else if (id->is_number_integer()) {
      r.id_matches = id->get<int64_t>() == want_id;
    }
  }
  // The error's shape is checked whether or not the id matched, so a malformed one ends the call
  // even if it belongs to another request.
  if (const auto* err = FindMember(msg, "error"); err != nullptr && !err->is_null()) {
    if (!err->is_object()) return CallFail("invalid RPC message: error is not an object");
    CallError e{CallError::Kind::kRejected, std::string(kRejected)};
    if (auto s = ReadInt64(*err, "code", e.code); !s) {
      return CallFail("invalid RPC message: " + s.error().message());
    }
    // The text is read only to check its type; the resulting error carries the fixed kRejected
    // message instead.
    std::string message;
    if (auto s = ReadString(*err, "message", message); !s) {
      return CallFail("invalid RPC message: " + s.error().message());
    }
    // Only the write error code is used; any other shape of data is left alone.
    if (const auto* data = FindMember(*err, "data"); data != nullptr && data->is_object()) {
      const auto* c = FindMember(*data, "config_write_error_code");
      if (c != nullptr && c->is_string()) e.config_write_error_code = c->get<std::string>();
    }
    r.error = std::move(e);
  }
  if (const auto* res = FindMember(msg, "result"); res != nullptr && !res->is_null()) {
    r.result = res;
  }
  return r;
}

}  // namespace

// The bytes from start_ to end_ have been read but not yet handed out, while consumed_ counts
// everything ever taken from the source.
LineReader::LineReader(ByteSource& source) : source_(source), buf_(kInitialLineBuffer) {}

// When both apply, the passed deadline is reported rather than the closed stream.
CallError LineReader::closed(const Deadline& deadline) const {
  if (deadline.Passed()) return CallError::DeadlinePassed();
  return CallError::Other(std::string(kStreamClosed));
}

// The returned view points into buf_ and holds only until the next call, which may move or resize
// the buffer. Buffered lines are handed out before the source is read again.
CallResult<std::string_view> LineReader::Next(const Deadline& deadline) {
  auto take = [&](size_t from, size_t to) {
    std::string_view line(buf_.data() + from, to - from);
    // A line ending in "\r\n" is returned without either character.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  for (;;) {
    const char* base = buf_.data();
    if (const void* nl = std::memchr(base + start_, '\n', end_ - start_); nl != nullptr) {
      size_t at = static_cast<const char*>(nl) - base;
      auto line = take(start_, at);
      start_ = at + 1;
      return line;
    }
    // Text after the last newline still counts as a line; the end is reported on the call after
    // it.
    if (eof_) {
      if (start_ == end_) return std::unexpected(closed(deadline));
      auto line = take(start_, end_);
      start_ = end_;
      return line;
    }
    if (stopped_) return std::unexpected(closed(deadline));
    if (end_ == buf_.size()) {
      // Space already handed out is reclaimed before the buffer grows. With start_ at 300 and end_
      // at 1000 in a full buffer of 1000 bytes, 700 bytes move to the front; the ranges overlap,
      // hence memmove. Only a single line that fills the whole buffer makes it double, up to
      // kMaxLineBytes.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else if (buf_.size() >= kMaxLineBytes) {
        stopped_ = true;  // a line that does not fit
        continue;
      } else {
        buf_.resize(std::min(buf_.size() * 2, kMaxLineBytes));
      }
    }
    // Each read is capped by this budget, so consumed_ cannot exceed kMaxOutputBytes and the
    // subtraction cannot wrap.
    const size_t budget = kMaxOutputBytes - consumed_;
    if (budget == 0) {
      stopped_ = true;
      continue;
    }
    auto got = source_.Read(buf_.data() + end_, std::min(buf_.size() - end_, budget), deadline);
    if (!got) {
      // Running out of time sets neither eof_ nor stopped_, so a partial line stays buffered and a
      // call with a later deadline can finish it.
      if (got.error().kind == CallError::Kind::kDeadline) return std::unexpected(got.error());
      eof_ = true;  // a broken pipe ends the output like its end does
      continue;
    }
    if (*got == 0) {
      eof_ = true;
    } else {
      end_ += *got;
      consumed_ += *got;
    }
  }
}

Result<std::unique_ptr<Transport>> StartServer(const ServerCommand& command) {
  platform::ProcessSpec spec;
  spec.argv = {command.cli, "app-server", "--stdio"};
  spec.env = command.env;
  if (!command.dir.empty()) spec.dir = command.dir;
  auto child = platform::PipedChild::Start(spec);
  if (!child) return std::unexpected(child.error());
  return std::make_unique<ChildTransport>(std::move(*child));
}

// The id is written first, as in {"id":1,"method":"config/read","params":{}}. No newline is added
// here, since Send appends the one that ends the message.
std::string EncodeRequest(int64_t id, std::string_view method, const nlohmann::json& params) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":";
  AppendJSONString(out, method);
  out += ",\"params\":";
  AppendJSON(out, params);
  out += '}';
  return out;
}

std::string EncodeNotification(std::string_view method, const nlohmann::json& params) {
  std::string out = "{\"method\":";
  AppendJSONString(out, method);
  out += ",\"params\":";
  AppendJSON(out, params);
  out += '}';
  return out;
}

std::string DirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return relay::CleanPath(path.substr(0, slash + 1));
}

Connection::Connection(std::unique_ptr<Transport> transport, Deadline deadline)
    : transport_(std::move(transport)), deadline_(deadline) {}

Connection::~Connection() { Close(); }

// Dropping the transport is what marks the connection as closed: later calls find it null and fail
// with kStreamClosed.
void Connection::Close() {
  if (transport_) {
    transport_->Close();
    transport_.reset();
  }
}

CallResult<nlohmann::json> Connection::call(std::string_view method, const nlohmann::json& params) {
  if (!AllowedMethod(method)) return CallFail(std::string(kUnsupportedRPC));
  if (deadline_.Passed()) return std::unexpected(CallError::DeadlinePassed());
  if (!transport_) return CallFail(std::string(kStreamClosed));
  // Every request gets its own id, so a late answer to an earlier one is passed over by the loop
  // below.
  const int64_t id = ++last_id_;
  if (auto sent = transport_->Send(EncodeRequest(id, method, params), deadline_); !sent) {
    return std::unexpected(sent.error());
  }
  for (;;) {
    auto line = transport_->Receive(deadline_);
    if (!line) return std::unexpected(line.error());
    auto msg = ParseJSON(*line);
    if (!msg) return CallFail("invalid RPC message: not JSON");
    auto response = DecodeResponse(*msg, id);
    if (!response) return std::unexpected(response.error());
    if (!response->id_matches) continue;  // a notification or someone else's answer
    // The error is looked at before the result, so an answer with both counts as rejected.
    if (response->error) return std::unexpected(*response->error);
    if (response->result == nullptr) return CallFail(std::string(kMissingResult));
    // The result is copied out because it points into msg, which ends with this iteration.
    return *response->result;
  }
}

CallStatus Connection::notify(std::string_view method, const nlohmann::json& params) {
  if (deadline_.Passed()) return std::unexpected(CallError::DeadlinePassed());
  if (!transport_) return CallFail(std::string(kStreamClosed));
  return transport_->Send(EncodeNotification(method, params), deadline_);
}

CallStatus Connection::Initialize() {
  const nlohmann::json params = {
      {"clientInfo", {{"name", "quillmark"}, {"version", std::string(kVersion)}}}};
  auto result = call("initialize", params);
  if (!result) return std::unexpected(result.error());
  if (!result->is_object()) return CallFail("invalid initialize result: not an object");
  std::string home;
  if (auto s = ReadString(*result, "codexHome", home); !s) {
    return CallFail("invalid initialize result: " + s.error().message());
  }
  // The notification may go out only after the server has answered initialize. The home is stored
  // last, so it stays unset if any step fails.
  if (auto s = notify("initialized", nlohmann::json::object()); !s) return s;
  codex_home_ = std::move(home);
  return {};
}

CallResult<std::unique_ptr<Connection>> Connect(const Deadline& deadline, const std::string& cli,
                                                const std::string& dir, const std::string& home) {
  if (deadline.Passed()) return std::unexpected(CallError::DeadlinePassed());
  auto transport = StartServer({cli, dir, EnvironmentForHome(home)});
  if (!transport) return std::unexpected(CallError::FromError(transport.error()));
  auto conn = std::make_unique<Connection>(std::move(*transport), deadline);
  // The caller gets either a connection that has finished its handshake or an error, with the
  // child already closed.
  if (auto s = conn->Initialize(); !s) {
    conn->Close();
    return std::unexpected(s.error());
  }
  return conn;
}

}  // namespace quillmark::codex
