// Credentials in the Secret Service (GNOME Keyring, KWallet, KeePassXC...) through
// libsecret. Kept in its own library: the relay must never load libsecret.
#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace quillmark::platform {

namespace {

// The static is built on the first call and lives until the process ends, so the pointer stays
// valid. Lookup, store and clear all pass this same schema; entries written under one schema would
// not be found under a differently named one.
const SecretSchema* Schema() {
  // SECRET_SCHEMA_NONE makes the schema name part of the match as well as the two attributes. The
  // entry with the null name ends the attribute list.
  static const SecretSchema schema = {
      "Quillmark",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// The GError's text; frees it.
Error TakeError(GError* err, std::string_view what) {
  // Expects a non-null err. The message is copied before g_error_free releases the memory it lives
  // in.
  std::string m(what);
  m += ": ";
  m += err->message != nullptr ? err->message : "unknown error";
  g_error_free(err);
  return Error(std::move(m));
}

class SecretServiceStore : public CredentialStore {
 public:
  // Three outcomes: an error when the service could not answer, nullopt when it answered that
  // there is no such entry, otherwise the secret.
  Result<std::optional<std::string>> Read(const std::string& service,
                                          const std::string& account) override {
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        Schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (err != nullptr) {
      if (value != nullptr) secret_value_unref(value);
      return std::unexpected(TakeError(err, "secret service lookup"));
    }
    if (value == nullptr) return std::nullopt;
    gsize len = 0;
    // The bytes belong to value, so they are copied out before the unref. Taking the length from
    // secret_value_get keeps zero bytes inside the secret.
    const gchar* data = secret_value_get(value, &len);
    std::string secret(data, len);
    secret_value_unref(value);
    return secret;
  }

  Status Write(const std::string& service, const std::string& account,
               std::string_view secret) override {
    // An oversized secret is turned down before the service is contacted, so an existing entry
    // keeps its old value.
    if (auto s = CheckSecretSize(secret); !s) return s;
    const std::string label = service + ":" + account;
    // The explicit length is needed because a string_view need not end in a zero byte. libsecret
    // takes its own copy of the bytes.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                          "application/octet-stream");
    GError* err = nullptr;
    // An entry with the same service and account is replaced. The label is for display in keyring
    // tools; lookups go by the attributes.
    const gboolean ok = secret_password_store_binary_sync(
        Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err, "service",
        service.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (err != nullptr) return std::unexpected(TakeError(err, "secret service store"));
    if (!ok) return Fail("secret service store: refused");
    return Ok();
  }

  Status Delete(const std::string& service, const std::string& account) override {
    GError* err = nullptr;
    // FALSE without an error: there was nothing to delete.
    (void)secret_password_clear_sync(Schema(), nullptr, &err, "service", service.c_str(), "account",
                                     account.c_str(), nullptr);
    if (err != nullptr) return std::unexpected(TakeError(err, "secret service delete"));
    return Ok();
  }
};

}  // namespace

// The store holds no state of its own, so separate calls give objects that all work on the same
// entries.
std::shared_ptr<CredentialStore> SystemCredentialStore() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace quillmark::platform
