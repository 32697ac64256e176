/*
 * Delivers each mail as one file in a Maildir. A send composes the message, writes it under a
 * unique name in tmp, then renames it into new, so a reader of new sees whole messages only. An
 * atomic flag remembers that the folders exist; a failed open or rename clears it, and the next
 * send makes them again.
 */
#include <atomic>
#include <chrono>
#include <utility>

#include "base/crypto.h"
#include "base/hex.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "server/mail.h"

namespace quillmark::server {

namespace {

// The host part of a Maildir name: "/" and ":" are written as octal escapes, since ":"
// separates the flags readers add and "/" cannot be in a name.
std::string MaildirHost() {
  std::string host = platform::HostName();
  if (host.empty()) host = "localhost";
  std::string out;
  for (char c : host) {
    if (c == '/') {
      out += "\\057";
    } else if (c == ':') {
      out += "\\072";
    } else {
      out += c;
    }
  }
  return out;
}

class MaildirTransport final : public Transport {
 public:
  MaildirTransport(std::string dir, std::string from)
      : dir_(std::move(dir)), from_(std::move(from)), host_(MaildirHost()) {}

  Expected<void, SendError> Send(const Mail& mail) override {
    if (auto s = Deliver(ComposeMail(mail, from_)); !s) {
      // A failed delivery is reported as temporary whatever its cause, since a full disk or a
      // missing folder may be put right later.
      return std::unexpected(SendError{.permanent = false, .error = s.error()});
    }
    return {};
  }

 private:
  Status Deliver(std::string_view message) {
    // The folders are made once, and again after a failed write in case they went away.
    if (!folders_made_.load()) {
      for (const char* sub : {"tmp", "new", "cur"}) {
        if (auto s = platform::MakeDirs(platform::JoinPath(dir_, sub), 0700); !s) return s;
      }
      folders_made_ = true;
    }
    auto name = UniqueName();
    if (!name) return std::unexpected(name.error());
    const std::string tmp = platform::JoinPath(platform::JoinPath(dir_, "tmp"), *name);
    const std::string dest = platform::JoinPath(platform::JoinPath(dir_, "new"), *name);
    {
      auto file = platform::OpenFileNoFollow(tmp, platform::OpenFor::kWriteTruncate, 0600);
      if (!file) {
        folders_made_ = false;
        return std::unexpected(file.error());
      }
      Status written = file->WriteAll(message);
      // The data is synced before the rename, so that after a crash a name in new does not stand
      // for an empty or partial file.
      if (written) written = file->Sync();
      if (written) written = file->Close();
      if (!written) {
        (void)platform::Remove(tmp);
        return written;
      }
    }
    if (auto s = platform::Rename(tmp, dest, nullptr); !s) {
      folders_made_ = false;
      (void)platform::Remove(tmp);
      return s;
    }
    // Syncing the file does not cover its directory entry; this makes the rename itself last
    // through a crash.
    return platform::SyncDir(platform::JoinPath(dir_, "new"));
  }

  // time.MusecPpidRrandom.host, as Maildir names go.
  Result<std::string> UniqueName() const {
    auto random = RandomBytes(8);
    if (!random) return std::unexpected(random.error());
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // At 1700000000123456 microseconds the name starts "1700000000.M123456P". The eight random
    // bytes add 16 hex digits, which keep names apart when threads deliver in the same
    // microsecond.
    return std::to_string(now.count() / 1000000) + ".M" + std::to_string(now.count() % 1000000) +
           "P" + std::to_string(platform::CurrentProcessID()) + "R" + HexEncode(*random) + "." +
           host_;
  }

  const std::string dir_;
  const std::string from_;
  const std::string host_;
  std::atomic<bool> folders_made_{false};
};

}  // namespace

std::unique_ptr<Transport> NewMaildirTransport(std::string dir, std::string from) {
  return std::make_unique<MaildirTransport>(std::move(dir), std::move(from));
}

}  // namespace quillmark::server
