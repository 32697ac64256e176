// Credentials where no keyring answers (an SSH session without D-Bus, a container): an
// owner-only file (0600 in a 0700 folder), as gh, docker and ssh keep theirs on such
// machines, and a store that uses the keyring whenever it answers and the file otherwise.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/credentials.h"

namespace quillmark::platform {

// Entries in one JSON file at path; its folder is made private (MakePrivateDir) on the
// first write. The file is written whole and renamed into place.
class FileCredentialStore : public CredentialStore {
 public:
  explicit FileCredentialStore(std::string path) : path_(std::move(path)) {}

  Result<std::optional<std::string>> Read(const std::string& service,
                                          const std::string& account) override;
  Status Write(const std::string& service, const std::string& account,
               std::string_view secret) override;
  Status Delete(const std::string& service, const std::string& account) override;

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  const std::string path_;
};

// The keyring while it answers, else the file. An entry found in the file while the
// keyring answers moves into the keyring (the file's copy is the newer one: it was
// written while the keyring did not answer).
class FallbackCredentialStore : public CredentialStore {
 public:
  FallbackCredentialStore(std::shared_ptr<CredentialStore> keyring, std::string file)
      : keyring_(std::move(keyring)), file_(std::move(file)) {}

  Result<std::optional<std::string>> Read(const std::string& service,
                                          const std::string& account) override;
  Status Write(const std::string& service, const std::string& account,
               std::string_view secret) override;
  Status Delete(const std::string& service, const std::string& account) override;

  // Why the keyring did not answer the last call, while the tokens are kept in the
  // file; empty while it answers.
  std::string KeyringError() const;
  const std::string& file() const { return file_.path(); }

 private:
  void Answered(const Status& keyring);

  std::shared_ptr<CredentialStore> keyring_;
  FileCredentialStore file_;
  mutable std::mutex mu_;  // guards why_
  std::string why_;        // the keyring's last error; empty while it answers
};

}  // namespace quillmark::platform
