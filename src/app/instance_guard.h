// One desktop instance per user. The instance holds a lock on a file in the private run
// folder, which no other user can take or answer for; a second launch that finds it held
// asks the holder, over a Unix socket beside the lock, to come forward.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace quillmark::app {

inline constexpr const char* kAlreadyRunning = "Quillmark 已在运行，请从系统托盘打开";

std::string GuardKey(const std::string& instance_id, const std::string& user_id);

class Guard {
 public:
  struct AcquireResult {
    std::unique_ptr<Guard> guard;  // set when this process holds the lock
    // False: another instance holds the lock; exit. It came to the front unless error
    // says otherwise.
    bool start = true;
    // Why start is false without an activation, or why there is no guard (the process
    // then starts unguarded) or the guard cannot take activations.
    std::string error;
  };
  static AcquireResult Acquire(const std::string& instance_id);
  // Same, with the user given; for tests that play two users.
  static AcquireResult AcquireFor(const std::string& instance_id, const std::string& user_id);
  // Same, in a given run folder.
  static AcquireResult AcquireIn(const std::string& dir, const std::string& instance_id,
                                 const std::string& user_id);

  ~Guard();

  // Blocks until an activation is pending (true, and takes it) or the guard is
  // closed (false). At most one activation waits at a time.
  bool WaitActivation();
  // Takes a pending activation without waiting.
  bool TakeActivation();

  // Stops serving, removes the socket and releases the lock; the first call reports
  // an error removing the socket, later calls do nothing.
  Status Close();

  const std::string& key() const { return key_; }
  const std::string& socket_path() const { return socket_path_; }

 private:
  Guard(platform::File lock, std::string key, std::string socket_path);
  Status StartServing();
  void Serve();
  // Reads what has arrived; true once the connection is finished with.
  bool Handle(platform::Socket& conn, std::string& line);

  platform::File lock_;
  std::string key_;
  std::string socket_path_;
  platform::Socket listener_;
  platform::Socket wake_, wake_tx_;  // a byte on wake_tx_ ends Serve
  std::thread server_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

}  // namespace quillmark::app
