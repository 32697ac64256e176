#include "common/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmark {

using Deadline = std::chrono::steady_clock::time_point;

struct SystemClock::State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<Deadline, uint64_t>, std::function<void()>> queue;
  std::unordered_map<uint64_t, Deadline> due;  // timer id → its place in queue
  uint64_t next_id = 0;
  bool stopping = false;
  std::thread scheduler;
  std::unordered_map<uint64_t, std::thread> running;  // calls in progress
  std::vector<std::thread> finished;                  // calls that returned, still to join
};

namespace {

// The clock whose call the current thread is running, so that a call which destroys its
// own clock is not waited for by that very destruction.
thread_local const SystemClock::State* running_in = nullptr;

class SystemTimer final : public Timer {
 public:
  SystemTimer(std::weak_ptr<SystemClock::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  ~SystemTimer() override { Stop(); }

  bool Stop() override {
    auto s = state_.lock();
    if (!s) return false;
    std::function<void()> dropped;  // its captures are destroyed outside the clock's lock
    std::lock_guard lock(s->mu);
    auto it = s->due.find(id_);
    if (it == s->due.end()) return false;
    auto q = s->queue.find({it->second, id_});
    dropped = std::move(q->second);
    s->queue.erase(q);
    s->due.erase(it);
    return true;
  }

 private:
  std::weak_ptr<SystemClock::State> state_;
  uint64_t id_;
};

void JoinFinished(SystemClock::State& s, std::unique_lock<std::mutex>& lock) {
  if (s.finished.empty()) return;
  std::vector<std::thread> done;
  done.swap(s.finished);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void RunCall(const std::shared_ptr<SystemClock::State>& s, uint64_t id, std::function<void()>& f) {
  running_in = s.get();
  f();
  f = nullptr;
  running_in = nullptr;
  std::lock_guard lock(s->mu);
  auto it = s->running.find(id);
  if (it != s->running.end()) {
    s->finished.push_back(std::move(it->second));
    s->running.erase(it);
  }
  s->cv.notify_all();
}

void Schedule(std::shared_ptr<SystemClock::State> s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    JoinFinished(*s, lock);
    if (s->stopping) break;
    if (s->queue.empty()) {
      s->cv.wait(lock);
      continue;
    }
    auto first = s->queue.begin();
    const Deadline deadline = first->first.first;
    const Deadline now = std::chrono::steady_clock::now();
    if (now < deadline) {
      // Bounded waits keep far-off deadlines away from overflow in the wait itself.
      s->cv.wait_until(lock, std::min(deadline, now + std::chrono::hours(1)));
      continue;
    }
    const uint64_t id = first->first.second;
    std::function<void()> f = std::move(first->second);
    s->queue.erase(first);
    s->due.erase(id);
    try {
      // The new thread blocks on mu until its handle is recorded in running.
      s->running.emplace(id,
                         std::thread([s, id, f = std::move(f)]() mutable { RunCall(s, id, f); }));
    } catch (const std::system_error&) {
      // No thread to be had: run the call here rather than lose it.
      lock.unlock();
      running_in = s.get();
      if (f) f();
      f = nullptr;
      running_in = nullptr;
      lock.lock();
    }
  }
  s->cv.wait(lock, [&] { return s->running.empty(); });
  JoinFinished(*s, lock);
}

}  // namespace

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

SystemClock::~SystemClock() {
  std::thread scheduler;
  std::map<std::pair<Deadline, uint64_t>, std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->due.clear();
    scheduler = std::move(state_->scheduler);
    state_->cv.notify_all();
  }
  dropped.clear();
  if (!scheduler.joinable()) return;
  if (running_in == state_.get()) {
    scheduler.detach();  // it waits for this very call, which ends after we return
  } else {
    scheduler.join();
  }
}

Time SystemClock::Now() { return quillmark::Now(); }

std::unique_ptr<Timer> SystemClock::AfterFunc(std::chrono::nanoseconds d, std::function<void()> f) {
  const Deadline now = std::chrono::steady_clock::now();
  Deadline deadline = now;
  if (d > std::chrono::nanoseconds::zero()) {
    const auto room = Deadline::max() - now;
    deadline =
        d >= room ? Deadline::max() : now + std::chrono::duration_cast<Deadline::duration>(d);
  }
  std::lock_guard lock(state_->mu);
  const uint64_t id = ++state_->next_id;
  auto [it, inserted] = state_->queue.emplace(std::pair{deadline, id}, std::move(f));
  state_->due.emplace(id, deadline);
  if (!state_->scheduler.joinable()) {
    try {
      state_->scheduler = std::thread(Schedule, state_);
    } catch (const std::system_error&) {
      // Left queued; the next timer tries to start the scheduler again.
    }
  }
  if (it == state_->queue.begin()) state_->cv.notify_all();
  return std::make_unique<SystemTimer>(state_, id);
}

}  // namespace quillmark
