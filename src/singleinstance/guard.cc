/*
 * Uses a bound loopback port as the lock: whoever listens on it is the running instance, and a
 * launch that cannot bind sends the holder a one-line request instead. The holder's server thread
 * hands each connection to a detached thread, which checks the key and sets one pending flag for
 * WaitActivation or TakeActivation to consume. mu_ guards that flag, closed_ and the connection
 * count; cv_ wakes both the activation waiters and the destructor.
 */
#include "singleinstance/guard.h"

#include <chrono>
#include <optional>

#include "platform/env.h"

namespace quillmark::singleinstance {

namespace {

using namespace std::chrono_literals;
constexpr std::string_view kActivatePrefix = "quillmark-activate:";

// The result is a view into s, so the caller's string must outlive it; blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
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
    // Bytes after the line feed are dropped, so a connection carries one line per direction.
    if (nl != std::string::npos) return buf.substr(0, nl + 1);
  }
  return std::nullopt;
}

// Only "ok" shows that an instance with the same key holds the port. A refused, silent or
// unrelated peer gives false after about 2.5 s at most: 500 ms to connect, then 2 s shared by send
// and receive.
bool NotifyHolder(uint16_t port, const std::string& key) {
  auto sock = platform::ConnectLoopback(port, std::chrono::steady_clock::now() + 500ms);
  if (!sock) return false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  const std::string line = std::string(kActivatePrefix) + key + "\n";
  if (!platform::SendAll(*sock, line, {}, deadline)) return false;
  auto answer = ReadLine(*sock, 4096, deadline);
  return answer && TrimSpace(*answer) == "ok";
}

}  // namespace

uint32_t Fnv1a32(std::string_view data) {
  uint32_t h = 2166136261u;
  for (unsigned char c : data) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string GuardKey(const std::string& instance_id, const std::string& user_id) {
  if (user_id.empty()) return instance_id;
  return instance_id + ":" + user_id;
}

uint16_t GuardPort(const std::string& key) {
  // The remainder is at most 15999, so ports end at 65151 and fit 16 bits. For "abc" the hash
  // 440920331 leaves 8331, giving 57483. Different keys can share a port, which is why the key
  // itself is sent and compared.
  return static_cast<uint16_t>(49152 + Fnv1a32(key) % 16000);
}

Guard::AcquireResult Guard::Acquire(const std::string& instance_id) {
  return AcquireFor(instance_id, platform::UserID());
}

Guard::AcquireResult Guard::AcquireFor(const std::string& instance_id, const std::string& user_id) {
  std::string key = GuardKey(instance_id, user_id);
  const uint16_t port = GuardPort(key);
  if (auto listener = platform::ListenLoopback(port)) {
    std::unique_ptr<Guard> g(new Guard(std::move(*listener), std::move(key), port));
    g->server_ = std::thread([raw = g.get()] { raw->Serve(); });
    return {std::move(g), true};
  }
  if (NotifyHolder(port, key)) return {nullptr, false};
  // The port is taken but nobody confirmed the key, so this process starts without a guard rather
  // than not at all.
  return {nullptr, true};
}

Guard::Guard(platform::Socket listener, std::string key, uint16_t port)
    : listener_(std::move(listener)), key_(std::move(key)), port_(port) {}

Guard::~Guard() {
  (void)Close();
  // With the server thread joined, the count can only fall; waiting for zero keeps this object
  // alive until the detached threads are done with it.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return active_connections_ == 0; });
}

void Guard::Serve() {
  for (;;) {
    auto conn = platform::Accept(listener_);
    if (!conn) return;  // the listener was shut down
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // Counted before the thread starts, or the destructor could see zero while a handler was
      // still about to use this object.
      ++active_connections_;
    }
    std::thread([this, c = std::move(*conn)]() mutable {
      HandleConnection(std::move(c));
      std::lock_guard lock(mu_);
      --active_connections_;
      cv_.notify_all();
    }).detach();
  }
}

void Guard::HandleConnection(platform::Socket conn) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  auto line = ReadLine(conn, 512, deadline);
  if (!line) return;
  if (TrimSpace(*line) != std::string(kActivatePrefix) + key_) return;
  if (!platform::SendAll(conn, "ok\n", {}, deadline)) return;
  std::lock_guard lock(mu_);
  pending_ = true;  // a second request while one waits is dropped
  cv_.notify_all();
}

bool Guard::WaitActivation() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_ || closed_; });
  // Closing wins over a request still pending, whereas TakeActivation would still hand that
  // request out.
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
  // The lock is released by now because Serve takes mu_ after an accept, and joining while holding
  // it could deadlock. The listener is closed only after the join, when Serve no longer uses it.
  listener_.Shutdown();
  if (server_.joinable()) server_.join();
  listener_.Close();
  return Ok();
}

}  // namespace quillmark::singleinstance
