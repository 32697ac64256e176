// One desktop instance per user: the instance claims a loopback port derived from
// its identifier and the user; a second launch asks the holder to come forward.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "platform/net.h"

namespace quillmark::singleinstance {

std::string GuardKey(const std::string& instance_id, const std::string& user_id);
uint32_t Fnv1a32(std::string_view data);
uint16_t GuardPort(const std::string& key);  // 49152 + fnv1a(key) % 16000

class Guard {
 public:
  struct AcquireResult {
    std::unique_ptr<Guard> guard;  // set when this process holds the port
    bool start = true;             // false: a running instance took the activation; exit
  };
  static AcquireResult Acquire(const std::string& instance_id);
  // Same, with the user given; for tests that play two users.
  static AcquireResult AcquireFor(const std::string& instance_id, const std::string& user_id);

  ~Guard();

  // Blocks until an activation is pending (true, and takes it) or the guard is
  // closed (false). At most one activation waits at a time.
  bool WaitActivation();
  // Takes a pending activation without waiting.
  bool TakeActivation();

  // Releases the port and wakes waiters; the first call reports the close error.
  Status Close();

  const std::string& key() const { return key_; }
  uint16_t port() const { return port_; }

 private:
  Guard(platform::Socket listener, std::string key, uint16_t port);
  void Serve();
  void HandleConnection(platform::Socket conn);

  platform::Socket listener_;
  std::string key_;
  uint16_t port_;
  std::thread server_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
  int active_connections_ = 0;
};

}  // namespace quillmark::singleinstance
