/*
 * Counts what each key has taken in a recency list with a hash index into it, both used under one
 * mutex. Take opens or renews a key's window; Give undoes one taking.
 */
#include "server/rate_limit.h"

#include <algorithm>

namespace quillmark::server {

namespace {
constexpr size_t kMaxKey = 64;
}  // namespace

int64_t RateLimiter::Take(std::string_view key, int64_t now_ms) {
  key = key.substr(0, kMaxKey);
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) {
    if (lru_.size() >= capacity_) {
      // The index key is a view of this entry's string, so it must go before the entry does.
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(key), now_ms, 0});
    it = index_.emplace(lru_.front().key, lru_.begin()).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  Entry& e = *it->second;
  if (now_ms - e.start_ms >= window_ms_) {
    e.start_ms = now_ms;
    e.count = 0;
  }
  // With a 1000 ms window begun at 5000, a refusal at 5400 returns 600.
  if (e.count >= limit_) return std::max<int64_t>(1, e.start_ms + window_ms_ - now_ms);
  ++e.count;
  return 0;
}

void RateLimiter::Give(std::string_view key) {
  key = key.substr(0, kMaxKey);
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end() && it->second->count > 0) {
    --it->second->count;
  }
}

size_t RateLimiter::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace quillmark::server
