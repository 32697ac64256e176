#include "app/instance_guard.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/env.h"
#include "relay/endpoint_file.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kActivatePrefix = "quillmark-activate:";
constexpr size_t kMaxLine = 512;
// A connection gets this long to send its line.
constexpr auto kConnTimeout = 2s;
// Connections waiting for their line at once; past this the oldest is dropped, so a flood
// of idle connections costs neither descriptors nor threads.
constexpr size_t kMaxWaiting = 32;
// Connections taken per round, so that a flood cannot keep Close waiting.
constexpr int kAcceptsPerRound = 64;
// Pause after a failed accept or wait (out of descriptors or memory) instead of spinning.
constexpr auto kBackoff = 100ms;

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The key as a file name: anything but letters, digits, '.', '-' and '_' becomes '_'.
std::string FileStem(const std::string& key) {
  std::string out = key;
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

// Reads up to a line feed; nothing when none came within max bytes or in time.
std::optional<std::string> ReadLine(platform::Socket& s, size_t max, platform::Deadline deadline) {
  std::string buf;
  char chunk[512];
  while (buf.size() < max) {
    auto n = platform::Recv(s, chunk, std::min(sizeof chunk, max - buf.size()), deadline);
    if (!n || *n == 0) return std::nullopt;
    buf.append(chunk, *n);
    auto nl = buf.find('\n');
    if (nl != std::string::npos) return buf.substr(0, nl + 1);
  }
  return std::nullopt;
}

// Tries until the holder says "ok" or 2 s have passed: the holder may have taken the
// lock a moment ago and not be listening yet.
bool NotifyHolder(const std::string& socket_path, const std::string& key) {
  const auto deadline = Clock::now() + 2s;
  const std::string line = std::string(kActivatePrefix) + key + "\n";
  for (;;) {
    if (auto sock = platform::ConnectUnix(socket_path, std::min(deadline, Clock::now() + 500ms))) {
      if (platform::SendAll(*sock, line, {}, deadline)) {
        auto answer = ReadLine(*sock, 4096, deadline);
        if (answer && TrimSpace(*answer) == "ok") return true;
      }
    }
    if (Clock::now() + 50ms >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

std::string GuardKey(const std::string& instance_id, const std::string& user_id) {
  if (user_id.empty()) return instance_id;
  return instance_id + ":" + user_id;
}

Guard::AcquireResult Guard::Acquire(const std::string& instance_id) {
  return AcquireFor(instance_id, platform::UserID());
}

Guard::AcquireResult Guard::AcquireFor(const std::string& instance_id, const std::string& user_id) {
  auto dir = relay::Directory();
  if (!dir) return {nullptr, true, dir.error().message()};
  return AcquireIn(*dir, instance_id, user_id);
}

Guard::AcquireResult Guard::AcquireIn(const std::string& dir, const std::string& instance_id,
                                      const std::string& user_id) {
  std::string key = GuardKey(instance_id, user_id);
  const std::string base = platform::JoinPath(dir, FileStem(key));
  auto lock = platform::OpenFileNoFollow(base + ".lock", platform::OpenFor::kReadWrite, 0600);
  if (!lock) return {nullptr, true, lock.error().message()};
  switch (platform::TryLockFile(*lock)) {
    case platform::LockResult::kLocked:
      break;
    case platform::LockResult::kBusy:
      if (NotifyHolder(base + ".sock", key)) return {nullptr, false, ""};
      return {nullptr, false, kAlreadyRunning};
    case platform::LockResult::kError:
      return {nullptr, true, "lock " + base + ".lock: failed"};
  }
  AcquireResult result;
  result.guard.reset(new Guard(std::move(*lock), std::move(key), base + ".sock"));
  // Still the holder without activations: a second launch then says it is running.
  if (auto s = result.guard->StartServing(); !s) result.error = s.error().message();
  return result;
}

Guard::Guard(platform::File lock, std::string key, std::string socket_path)
    : lock_(std::move(lock)), key_(std::move(key)), socket_path_(std::move(socket_path)) {}

Guard::~Guard() {
  if (auto s = Close(); !s) {
    // Nobody left to tell.
  }
}

Status Guard::StartServing() {
  // With the lock held, a socket file here is a dead instance's.
  if (auto s = platform::Remove(socket_path_); !s) {
    // Usually there was none; anything else makes ListenUnix fail below.
  }
  auto listener = platform::ListenUnix(socket_path_);
  if (!listener) return std::unexpected(listener.error());
  listener_ = std::move(*listener);
  auto wake = platform::SocketPair();
  if (!wake) return std::unexpected(wake.error());
  wake_ = std::move(wake->first);
  wake_tx_ = std::move(wake->second);
  try {
    server_ = std::thread([this] { Serve(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("start the activation listener: ") + e.what());
  }
  return Ok();
}

void Guard::Serve() {
  struct Waiting {
    platform::Socket conn;
    std::string line;
    platform::Deadline deadline;
  };
  std::vector<Waiting> waiting;
  platform::Deadline accept_paused_until{};
  for (;;) {
    try {
      const bool accepting = Clock::now() >= accept_paused_until;
      std::vector<platform::Socket*> watch = {&wake_};
      if (accepting) watch.push_back(&listener_);
      const size_t first_waiting = watch.size();
      platform::Deadline next = accepting ? platform::Deadline::max() : accept_paused_until;
      for (auto& w : waiting) {
        watch.push_back(&w.conn);
        next = std::min(next, w.deadline);
      }
      auto ready = platform::WaitReadable(watch, next);
      if (!ready) {
        std::this_thread::sleep_for(kBackoff);
        continue;
      }
      bool incoming = false;
      std::vector<bool> finished(waiting.size(), false);
      for (size_t i : *ready) {
        if (i == 0) return;  // Close
        if (i < first_waiting) {
          incoming = true;
        } else {
          auto& w = waiting[i - first_waiting];
          finished[i - first_waiting] = Handle(w.conn, w.line);
        }
      }
      const auto now = Clock::now();
      size_t kept = 0;
      for (size_t k = 0; k < waiting.size(); ++k) {
        if (finished[k] || waiting[k].deadline <= now) continue;  // closes it
        if (kept != k) waiting[kept] = std::move(waiting[k]);
        ++kept;
      }
      waiting.resize(kept);

      for (int n = 0; incoming && n < kAcceptsPerRound; ++n) {
        auto conn = platform::TryAccept(listener_);
        if (!conn) {
          accept_paused_until = now + kBackoff;
          break;
        }
        if (!*conn) break;
        Waiting w{std::move(**conn), {}, now + kConnTimeout};
        // A launch writes its line as soon as it connects, so it is usually here already;
        // answered at once, it cannot be pushed out by a flood behind it.
        if (Handle(w.conn, w.line)) continue;
        if (waiting.size() >= kMaxWaiting) waiting.erase(waiting.begin());
        waiting.push_back(std::move(w));
      }
    } catch (...) {
      // Out of memory, most likely: drop the open connections and serve on.
      waiting.clear();
      std::this_thread::sleep_for(kBackoff);
    }
  }
}

bool Guard::Handle(platform::Socket& conn, std::string& line) {
  char chunk[kMaxLine];
  while (line.size() < kMaxLine) {
    auto n = platform::TryRecv(conn, chunk, kMaxLine - line.size());
    if (!n) return true;
    if (!*n) return false;      // the rest has not arrived yet
    if (**n == 0) return true;  // closed before a whole line
    line.append(chunk, **n);
    const auto nl = line.find('\n');
    if (nl == std::string::npos) continue;
    if (TrimSpace(std::string_view(line).substr(0, nl)) != std::string(kActivatePrefix) + key_) {
      return true;
    }
    {
      // Before the answer, so that whoever reads "ok" finds the activation recorded.
      std::lock_guard lock(mu_);
      pending_ = true;  // a second request while one waits is dropped
      cv_.notify_all();
    }
    if (auto s = platform::SendAll(conn, "ok\n", {}, Clock::now() + 200ms); !s) {
      // The launch gave up waiting; it was still asked for, so it stays.
    }
    return true;
  }
  return true;  // no line feed within the limit
}

bool Guard::WaitActivation() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_ || closed_; });
  if (closed_) return false;
  pending_ = false;
  return true;
}

bool Guard::TakeActivation() {
  std::lock_guard lock(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

Status Guard::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    cv_.notify_all();
  }
  // Closing the other end makes the serving thread's wake socket readable.
  wake_tx_.Close();
  if (server_.joinable()) server_.join();
  Status result = Ok();
  if (listener_.valid()) {
    listener_.Close();
    result = platform::Remove(socket_path_);
  }
  // The lock file stays: removing it could let two launches lock two different files.
  platform::UnlockFile(lock_);
  if (auto s = lock_.Close(); !s && result) result = s;
  return result;
}

}  // namespace quillmark::app
