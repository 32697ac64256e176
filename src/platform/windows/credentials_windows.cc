// The Credential Manager: one generic credential per entry, target "<service>:<account>",
// user name the account, persisted for the local machine, the secret as its blob.
#include <windows.h>

#include <wincred.h>

#include "platform/credentials.h"
#include "platform/windows/wide.h"

namespace quillmark::platform {

namespace {

// Keeps secrets as generic credentials behind the CredentialStore interface. Reading, writing and
// deleting build their target from service and account in the same way, so "mail" and "ann" meet
// on "mail:ann" in each of them. Failures come back as errors naming that target and not the
// secret.
std::wstring Target(const std::string& service, const std::string& account) {
  return Wide(service + ":" + account);
}

class CredentialManager : public CredentialStore {
 public:
  Result<std::optional<std::string>> Read(const std::string& service,
                                          const std::string& account) override {
    PCREDENTIALW cred = nullptr;
    if (!CredReadW(Target(service, account).c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      // An absent entry is an ordinary answer, so callers can tell "nothing stored" from a failed
      // look-up.
      if (GetLastError() == ERROR_NOT_FOUND) return std::nullopt;
      return std::unexpected(WinError("read credential", service + ":" + account));
    }
    // The blob carries a length and no terminator. It must be copied before CredFree, which
    // releases it along with the structure.
    std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob),
                       cred->CredentialBlobSize);
    CredFree(cred);
    return secret;
  }

  Status Write(const std::string& service, const std::string& account,
               std::string_view secret) override {
    if (auto s = CheckSecretSize(secret); !s) return s;
    // Named locals, because the structure takes writable pointers that must stay valid until
    // CredWriteW returns.
    std::wstring target = Target(service, account);
    std::wstring user = Wide(account);
    CREDENTIALW cred = {};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    cred.UserName = user.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    // With no flags set, an existing credential of the same target and type is replaced.
    if (!CredWriteW(&cred, 0)) {
      return std::unexpected(WinError("write credential", service + ":" + account));
    }
    return Ok();
  }

  Status Delete(const std::string& service, const std::string& account) override {
    // Deleting an entry that is not there counts as success, so a repeated delete does no harm.
    if (!CredDeleteW(Target(service, account).c_str(), CRED_TYPE_GENERIC, 0) &&
        GetLastError() != ERROR_NOT_FOUND) {
      return std::unexpected(WinError("delete credential", service + ":" + account));
    }
    return Ok();
  }
};

}  // namespace

std::shared_ptr<CredentialStore> SystemCredentialStore() {
  static auto store = std::make_shared<CredentialManager>();
  return store;
}

}  // namespace quillmark::platform
