#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_edge.h"

namespace quillmark {

using Deadline = std::chrono::steady_clock::time_point;

struct SystemClock::State {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<Deadline, uint64_t>, std::function<void()>> queue;
  std::unordered_map<uint64_t, Deadline> due;  // timer id → its place in queue
  uint64_t next_id = 0;
  bool stopping = false;
  std::vector<std::thread> workers;
};

namespace {

// A few workers serve every timer: a slow call holds up only its own worker, and a burst
// of timers (a thousand held-back hooks) costs no more threads or memory than this.
constexpr size_t kWorkers = 4;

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

void Work(const std::shared_ptr<SystemClock::State>& s) {
  std::unique_lock lock(s->mu);
  while (!s->stopping) {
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
    std::function<void()> f = std::move(first->second);
    s->due.erase(first->first.second);
    s->queue.erase(first);
    if (!s->queue.empty()) s->cv.notify_one();  // the next due call may need another worker
    lock.unlock();
    running_in = s.get();
    // A call that throws loses only itself; the worker serves the next one.
    (void)CallCatching(f);
    f = nullptr;  // captures are destroyed outside the lock
    running_in = nullptr;
    lock.lock();
  }
}

}  // namespace

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

SystemClock::~SystemClock() {
  std::vector<std::thread> workers;
  std::map<std::pair<Deadline, uint64_t>, std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
    state_->due.clear();
    workers.swap(state_->workers);
    state_->cv.notify_all();
  }
  dropped.clear();
  for (auto& w : workers) {
    if (running_in == state_.get() && w.get_id() == std::this_thread::get_id()) {
      w.detach();  // this very call; the worker ends after it returns
    } else {
      w.join();  // waits for the call it is running, if any
    }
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
  if (state_->workers.size() < kWorkers && !state_->stopping) {
    try {
      state_->workers.emplace_back(Work, state_);
    } catch (const std::system_error&) {
      // Left queued for the workers there are; with none, the next timer tries again.
    }
  }
  if (it == state_->queue.begin()) state_->cv.notify_all();
  return std::make_unique<SystemTimer>(state_, id);
}

}  // namespace quillmark
