// A clock that only moves when the test says so. Due calls run on the thread that moves
// it, in order of due time (then of scheduling), with no lock of the clock held.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/clock.h"

namespace quillmark::testing {

class FakeClock final : public Clock {
 public:
  // 2026-01-02T03:04:05Z: a fixed start keeps times in test output stable.
  explicit FakeClock(Time start = Time(std::chrono::seconds(1767323045)))
      : state_(std::make_shared<State>()) {
    state_->now = start;
  }

  Time Now() override {
    std::lock_guard lock(state_->mu);
    return state_->now;
  }

  std::unique_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> f) override {
    std::lock_guard lock(state_->mu);
    const Key key{state_->now + std::max(d, std::chrono::nanoseconds::zero()), ++state_->next_id};
    state_->queue.emplace(key, std::move(f));
    return std::make_unique<FakeTimer>(state_, key);
  }

  // Moves time forward by d, running every call that falls due on the way.
  void Advance(std::chrono::nanoseconds d) {
    Time target;
    {
      std::lock_guard lock(state_->mu);
      target = state_->now + d;
    }
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(state_->mu);
        auto first = state_->queue.begin();
        if (first == state_->queue.end() || first->first.first > target) {
          state_->now = target;
          return;
        }
        state_->now = first->first.first;
        f = std::move(first->second);
        state_->queue.erase(first);
      }
      f();
    }
  }

  // Calls scheduled and neither run nor stopped.
  size_t Pending() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

 private:
  using Key = std::pair<Time, uint64_t>;

  struct State {
    mutable std::mutex mu;
    Time now;
    uint64_t next_id = 0;
    std::map<Key, std::function<void()>> queue;
  };

  class FakeTimer final : public Timer {
   public:
    FakeTimer(std::weak_ptr<State> state, Key key) : state_(std::move(state)), key_(key) {}
    ~FakeTimer() override { Stop(); }

    bool Stop() override {
      auto s = state_.lock();
      if (!s) return false;
      std::function<void()> dropped;
      std::lock_guard lock(s->mu);
      auto it = s->queue.find(key_);
      if (it == s->queue.end()) return false;
      dropped = std::move(it->second);
      s->queue.erase(it);
      return true;
    }

   private:
    std::weak_ptr<State> state_;
    Key key_;
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillmark::testing
