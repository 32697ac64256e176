/*
 * Keeps secrets in a JSON array on disk and puts that file behind a keyring. File operations load
 * the whole array into a map keyed by service and account, and a change writes the whole map back,
 * all under the store object's mutex. The fallback store calls the keyring first, records the
 * outcome for KeyringError, and then reads, writes or clears the file's copy, so a secret written
 * to the file moves to the keyring on a later read.
 */
#include "platform/file_credentials.h"

#include <map>
#include <utility>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"

namespace quillmark::platform {

namespace {

constexpr size_t kMaxFileBytes = 256 * 1024;

using Entries = std::map<std::pair<std::string, std::string>, std::string>;

// A missing file gives an empty map, so a first write needs no special case. An oversized file,
// text that does not parse and a top level other than an array are errors, which stops Write and
// Delete before they replace contents they could not read.
Result<Entries> Load(const std::string& path) {
  auto file = ReadFileLimited(path, kMaxFileBytes);
  if (!file) return std::unexpected(file.error());
  Entries entries;
  if (!file->exists) return entries;
  auto doc = file->too_large ? std::nullopt : ParseJSON(file->data);
  if (!doc || !doc->is_array()) return Fail(path + " does not hold credentials");
  for (const auto& e : *doc) {
    if (!e.is_object()) continue;
    // A member that is absent or not a string reads as empty text instead of failing the load.
    auto text = [&](const char* key) {
      auto it = e.find(key);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    entries[{text("service"), text("account")}] = text("secret");
  }
  return entries;
}

Status Save(const std::string& path, const Entries& entries) {
  if (auto s = MakePrivateDir(DirName(path)); !s) return s;
  std::string out = "[";
  for (const auto& [key, secret] : entries) {
    // The text starts as "[", length 1, so the first entry gets no comma and each later one does.
    if (out.size() > 1) out += ',';
    out += "{\"service\":";
    AppendJSONString(out, key.first);
    out += ",\"account\":";
    AppendJSONString(out, key.second);
    out += ",\"secret\":";
    AppendJSONString(out, secret);
    out += '}';
  }
  out += "]\n";
  return WriteFileAtomicReplace(path, out, 0600);
}

}  // namespace

Result<std::optional<std::string>> FileCredentialStore::Read(const std::string& service,
                                                             const std::string& account) {
  std::lock_guard lock(mu_);
  auto entries = Load(path_);
  if (!entries) return std::unexpected(entries.error());
  auto it = entries->find({service, account});
  if (it == entries->end()) return std::nullopt;
  return it->second;
}

Status FileCredentialStore::Write(const std::string& service, const std::string& account,
                                  std::string_view secret) {
  // Checked before the file is touched, so a refused secret leaves the stored entries as they
  // were.
  if (auto s = CheckSecretSize(secret); !s) return s;
  std::lock_guard lock(mu_);
  auto entries = Load(path_);
  if (!entries) return std::unexpected(entries.error());
  (*entries)[{service, account}] = std::string(secret);
  return Save(path_, *entries);
}

Status FileCredentialStore::Delete(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  auto entries = Load(path_);
  if (!entries) return std::unexpected(entries.error());
  if (entries->erase({service, account}) == 0) return Ok();
  // The last entry takes the file with it, rather than leaving an empty array behind.
  if (entries->empty()) return Remove(path_);
  return Save(path_, *entries);
}

// Holds mu_ just for the assignment, so KeyringError never waits for a keyring call or file
// access.
void FallbackCredentialStore::Answered(const Status& keyring) {
  std::lock_guard lock(mu_);
  why_ = keyring ? std::string() : keyring.error().message();
}

std::string FallbackCredentialStore::KeyringError() const {
  std::lock_guard lock(mu_);
  return why_;
}

Result<std::optional<std::string>> FallbackCredentialStore::Read(const std::string& service,
                                                                 const std::string& account) {
  auto kept = keyring_->Read(service, account);
  Answered(kept ? Ok() : Status(std::unexpected(kept.error())));
  auto filed = file_.Read(service, account);
  if (!kept) return filed;
  // With no entry in the file, or a file that fails to read, the keyring's answer stands, even
  // when that answer is "no entry".
  if (!filed || !*filed) return kept;
  // The keyring is back: the file's entry moves into it. Left in the file when the
  // keyring refuses it, to be tried again at the next read.
  if (keyring_->Write(service, account, **filed)) (void)file_.Delete(service, account);
  return filed;
}

Status FallbackCredentialStore::Write(const std::string& service, const std::string& account,
                                      std::string_view secret) {
  auto kept = keyring_->Write(service, account, secret);
  Answered(kept);
  if (kept) {
    (void)file_.Delete(service, account);  // an older copy
    return kept;
  }
  if (auto s = file_.Write(service, account, secret); !s) {
    return Fail("no keyring answers (" + kept.error().message() + ") and " + file_.path() +
                " cannot be written: " + s.error().message());
  }
  return Ok();
}

Status FallbackCredentialStore::Delete(const std::string& service, const std::string& account) {
  auto kept = keyring_->Delete(service, account);
  Answered(kept);
  // Without a keyring the entry can only be in the file.
  return file_.Delete(service, account);
}

}  // namespace quillmark::platform
