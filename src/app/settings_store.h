// The settings as the running instance holds them: one object owns the current Config,
// settings.json and the lock that keeps saves in order.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "app/settings.h"
#include "base/error.h"

namespace quillmark::settings {

// Thread-safe. Locks: save_mu_ → mu_. mu_ is held only to copy or set the Config, never
// across the disk; save_mu_ is held across a save, so saves land in the order they were
// asked for. Readers (the hook intake) take only mu_ and never wait for a save.
class Store {
 public:
  // The settings in dir, starting from config (already loaded); nothing is written yet.
  Store(std::string dir, Config config) : dir_(std::move(dir)), config_(std::move(config)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Config Copy() {
    std::lock_guard lock(mu_);
    return config_;
  }

  // f(const Config&) under the lock, for reading a few fields without copying the rest;
  // f must not call back into the store.
  template <class F>
  auto Read(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const Config&>(config_));
  }

  // Applies change to a copy of the settings, saves the copy and only then makes it
  // current; change returns false when there is nothing to save.
  [[nodiscard]] Status Update(const std::function<bool(Config&)>& change);

  // Changes the settings in memory only, for what must hold even when the file cannot be
  // written; the next Update saves it.
  void Set(const std::function<void(Config&)>& change);

 private:
  const std::string dir_;
  std::mutex save_mu_;
  std::mutex mu_;
  Config config_;  // guarded by mu_
};

}  // namespace quillmark::settings
