// The system's store of secrets (the Secret Service keyring on Linux), entries keyed by
// a service name and an account name. When no keyring answers, every call of the system
// store fails; platform/file_credentials.h keeps the entries in an owner-only file then.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmark::platform {

// The largest secret an entry holds, as on Windows' Credential Manager.
inline constexpr size_t kMaxSecretBytes = 2560;

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Nothing when there is no entry.
  virtual Result<std::optional<std::string>> Read(const std::string& service,
                                                  const std::string& account) = 0;

  // Creates or replaces the entry, labelled "<service>:<account>". A secret longer than
  // kMaxSecretBytes is refused.
  [[nodiscard]] virtual Status Write(const std::string& service, const std::string& account,
                                     std::string_view secret) = 0;

  // A missing entry is a success.
  [[nodiscard]] virtual Status Delete(const std::string& service, const std::string& account) = 0;
};

// The Secret Service over the session D-Bus (libsecret; in qm_platform_keyring), schema
// "Quillmark" with the attributes "service" and "account". Connects on first use.
std::shared_ptr<CredentialStore> SystemCredentialStore();

inline Status CheckSecretSize(std::string_view secret) {
  if (secret.size() > kMaxSecretBytes) {
    return Fail("secret of " + std::to_string(secret.size()) + " bytes exceeds the limit of " +
                std::to_string(kMaxSecretBytes));
  }
  return Ok();
}

}  // namespace quillmark::platform
