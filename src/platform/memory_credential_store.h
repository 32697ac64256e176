// A credential store in memory, for tests: the same contract as the system keyring,
// plus failures on demand.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "platform/credentials.h"

namespace quillmark::platform {

// Keeps secrets in a map keyed by the pair of service and account. Read, Write and Delete share
// one path: lock, count the call, return the planned failure if one is set, and only then touch
// the map. Get, Put and size reach the map directly, neither counted nor made to fail, so a test
// can set up and inspect state while failures are on.
class MemoryCredentialStore : public CredentialStore {
 public:
  Result<std::optional<std::string>> Read(const std::string& service,
                                          const std::string& account) override {
    std::lock_guard lock(mu_);
    ++reads_;
    if (fail_read_) return Fail(*fail_read_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  Status Write(const std::string& service, const std::string& account,
               std::string_view secret) override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so writes() includes calls that failed.
    ++writes_;
    if (fail_write_) return Fail(*fail_write_);
    // Checked before the map changes: a refused secret leaves the earlier one in place.
    if (auto s = CheckSecretSize(secret); !s) return s;
    entries_[{service, account}] = std::string(secret);
    return Ok();
  }

  Status Delete(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mu_);
    ++deletes_;
    if (fail_delete_) return Fail(*fail_delete_);
    // Erasing an entry that does not exist is no error.
    entries_.erase({service, account});
    return Ok();
  }

  // Every later call of that kind fails with the message, until Heal.
  void FailReads(std::string message) { set(fail_read_, std::move(message)); }
  void FailWrites(std::string message) { set(fail_write_, std::move(message)); }
  void FailDeletes(std::string message) { set(fail_delete_, std::move(message)); }
  // Clears the planned failures only; entries and counters stay.
  void Heal() {
    std::lock_guard lock(mu_);
    fail_read_.reset();
    fail_write_.reset();
    fail_delete_.reset();
  }

  std::optional<std::string> Get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mu_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& service, const std::string& account, std::string secret) {
    std::lock_guard lock(mu_);
    entries_[{service, account}] = std::move(secret);
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return entries_.size();
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  // Takes the lock itself, and mu_ is not recursive, so no caller may hold it.
  void set(std::optional<std::string>& slot, std::string message) {
    std::lock_guard lock(mu_);
    slot = std::move(message);
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> fail_read_, fail_write_, fail_delete_;
  int reads_ = 0, writes_ = 0, deletes_ = 0;
};

}  // namespace quillmark::platform
