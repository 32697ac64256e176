// The JSON-RPC exchange with Codex's configuration server (`codex app-server`): line
// framing over the child's standard input and output, and the calls on top of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillmark::codex {

// When the work must stop: a time point, and a flag that whoever owns the work may set
// to cancel it early.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  const std::atomic<bool>* cancelled = nullptr;

  static Deadline After(std::chrono::steady_clock::duration d,
                        const std::atomic<bool>* cancelled = nullptr) {
    return {std::chrono::steady_clock::now() + d, cancelled};
  }
  bool Passed() const {
    return (cancelled != nullptr && cancelled->load()) || std::chrono::steady_clock::now() >= at;
  }
};

inline constexpr std::string_view kDeadlineText = "deadline passed or cancelled";
inline constexpr std::string_view kUnsupportedRPC = "unsupported Quillmark RPC";
inline constexpr std::string_view kMissingResult = "missing RPC result";
inline constexpr std::string_view kStreamClosed = "Codex configuration stream closed";
inline constexpr std::string_view kHomeMismatch = "Codex configuration home mismatch";
inline constexpr std::string_view kRejected = "Codex rejected configuration request";

// A failure of the exchange. The kind is what callers branch on: the consent turns a
// rejection with "configVersionConflict" into its "changed" text and a deadline into
// its time-out text, whatever step the failure came from.
struct CallError {
  enum class Kind {
    kOther,     // start, decoding, stream and protocol failures, the consent's own texts
    kDeadline,  // the deadline passed or the work was cancelled
    kRejected,  // the server answered with a JSON-RPC error object
  };
  Kind kind = Kind::kOther;
  std::string message;
  int64_t code = 0;                     // kRejected: the error object's code
  std::string config_write_error_code;  // kRejected: its data.config_write_error_code

  static CallError Other(std::string message) { return {Kind::kOther, std::move(message)}; }
  static CallError FromError(const Error& e) { return Other(e.message()); }
  static CallError DeadlinePassed() { return {Kind::kDeadline, std::string(kDeadlineText)}; }
  Error ToError() const { return Error(message); }
};

template <class T>
using CallResult = Expected<T, CallError>;
using CallStatus = Expected<void, CallError>;

inline std::unexpected<CallError> CallFail(std::string message) {
  return std::unexpected(CallError::Other(std::move(message)));
}

// Output limits of one connection: a misbehaving server cannot exhaust memory.
inline constexpr size_t kMaxOutputBytes = 8 << 20;  // over the whole connection
inline constexpr size_t kMaxLineBytes = 4 << 20;    // one line with its line feed
inline constexpr size_t kInitialLineBuffer = 4096;

// Where the framing reads from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes, 0 at the end of the output; the deadline error when it passes first.
  virtual CallResult<size_t> Read(char* buf, size_t n, const Deadline& deadline) = 0;
};

// Splits output into lines (a carriage return before the line feed is dropped; a last
// line without one still counts). Reading ends at kMaxOutputBytes, and a line that does
// not fit kMaxLineBytes ends it too: both then fail as the end of the stream does.
class LineReader {
 public:
  explicit LineReader(ByteSource& source);
  // The next line, valid until the next call. At the end of the stream or a limit:
  // kStreamClosed, or the deadline error when the deadline has passed by then.
  CallResult<std::string_view> Next(const Deadline& deadline);
  size_t consumed() const { return consumed_; }

 private:
  CallError closed(const Deadline& deadline) const;

  ByteSource& source_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;  // unread bytes are buf_[start_, end_)
  size_t consumed_ = 0;         // bytes taken from the source
  bool eof_ = false;
  bool stopped_ = false;  // a limit was hit: nothing more is read
};

// Lines in both directions.
class Transport {
 public:
  virtual ~Transport() = default;
  // Writes the line and a line feed.
  virtual CallStatus Send(std::string_view line, const Deadline& deadline) = 0;
  virtual CallResult<std::string_view> Receive(const Deadline& deadline) = 0;
  // Ends the exchange: closes the input, stops the peer and waits for it (bounded).
  virtual void Close() = 0;
};

struct ServerCommand {
  std::string cli;
  std::string dir;               // working directory
  std::vector<std::string> env;  // its whole environment
};

// `cli app-server --stdio` in dir with env, standard error discarded. Killed and waited
// for (at most one second) on Close or destruction.
Result<std::unique_ptr<Transport>> StartServer(const ServerCommand& command);

// What the consent steps need of a connection, so that they can run against a script.
class ConsentRPC {
 public:
  virtual ~ConsentRPC() = default;
  // The raw result of one request.
  virtual CallResult<nlohmann::json> call(std::string_view method,
                                          const nlohmann::json& params) = 0;
  // The Codex home the server reported at initialisation ("" when it named none).
  virtual const std::string& codexHome() const = 0;
};

// One JSON-RPC connection: requests numbered from 1, strictly one at a time.
class Connection final : public ConsentRPC {
 public:
  Connection(std::unique_ptr<Transport> transport, Deadline deadline);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Only "initialize", "hooks/list", "config/read" and "config/batchWrite" may be sent.
  // Lines with another id or none (notifications) are skipped; a line that is not a
  // response object fails the call with its decoding error.
  CallResult<nlohmann::json> call(std::string_view method, const nlohmann::json& params) override;
  CallStatus notify(std::string_view method, const nlohmann::json& params);
  const std::string& codexHome() const override { return codex_home_; }

  // "initialize" with Quillmark's client info, then the "initialized" notification;
  // remembers the server's codexHome.
  CallStatus Initialize();
  void Close();

 private:
  std::unique_ptr<Transport> transport_;
  Deadline deadline_;
  int64_t last_id_ = 0;
  std::string codex_home_;
};

// Starts `cli app-server --stdio` bound to home (its environment from EnvironmentForHome)
// and initialises it. Any failure closes the child.
CallResult<std::unique_ptr<Connection>> Connect(const Deadline& deadline, const std::string& cli,
                                                const std::string& dir, const std::string& home);

// The request line: {"id":…,"method":…,"params":…} in that order, compact, params'
// members in byte order, "<", ">" and "&" escaped. Without an id, a notification.
std::string EncodeRequest(int64_t id, std::string_view method, const nlohmann::json& params);
std::string EncodeNotification(std::string_view method, const nlohmann::json& params);

// Everything before the last separator, cleaned (relay::CleanPath); "." when there is none,
// "/" for a file at the root.
std::string DirOf(std::string_view path);

}  // namespace quillmark::codex
