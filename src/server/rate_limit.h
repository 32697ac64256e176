// Counters of requests per key over fixed windows, in memory and bounded: past its
// capacity the least recently used key is forgotten, and a key is cut to 64 bytes, so
// that no number or length of keys a client makes up grows the process.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmark::server {

class RateLimiter {
 public:
  RateLimiter(int limit, int64_t window_ms, size_t capacity = 100'000)
      : limit_(limit), window_ms_(window_ms), capacity_(capacity) {}

  // Takes one of key's allowance in the window now_ms falls in. Refused: how many
  // milliseconds until the key's window ends (at least 1); taken: 0.
  int64_t Take(std::string_view key, int64_t now_ms);
  // Gives back one taken earlier in the key's current window.
  void Give(std::string_view key);
  size_t size() const;

 private:
  struct Entry {
    std::string key;
    int64_t start_ms = 0;
    int count = 0;
  };
  const int limit_;
  const int64_t window_ms_;
  const size_t capacity_;
  mutable std::mutex mu_;  // guards what follows
  std::list<Entry> lru_;   // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // into lru_ keys
};

}  // namespace quillmark::server
