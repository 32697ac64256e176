/*
 * Looks for the newest installer linked from the download page and fetches it into a local folder.
 * Check fills a Release step by step from the page, a HEAD answer and the checksum file; Download
 * takes that Release, streams the installer to a temporary file and returns its path once hash and
 * file type fit. Both work against one absolute deadline, and each exchange gets the time still
 * left as its timeout. Download refuses a Release that is not marked available or lacks its URL or
 * hash, so a successful Check has to come first.
 */
#include "updater/release.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/finally.h"
#include "base/hex.h"
#include "base/json_encode.h"
#include "base/sha256.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "updater/version.h"

namespace quillmark::updater {

namespace {

using platform::HttpRequest;

HttpClientPtr OrDefault(HttpClientPtr client) {
  if (client) return client;
  return platform::NewHttpClient({.timeout = kClientTimeout});
}

// What is left of the deadline, for one exchange; nothing once it has passed.
std::optional<std::chrono::milliseconds> Left(Deadline deadline) {
  // The cast cuts off fractions, so less than a whole millisecond counts as nothing left and a
  // timeout passed on is at least 1 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  return left;
}

std::string UserAgent(std::string_view current_version) {
  return "Quillmark/" + std::string(current_version) + " updater";
}

}  // namespace

// Text goes through AppendJSONString, which adds the quotes; flags and size are written directly.
// A default Release ends with "sha256":"","size":0}.
std::string EncodeRelease(const Release& r) {
  std::string out = "{\"supported\":";
  out += r.supported ? "true" : "false";
  out += ",\"available\":";
  out += r.available ? "true" : "false";
  out += ",\"current_version\":";
  AppendJSONString(out, r.current_version);
  out += ",\"version\":";
  AppendJSONString(out, r.version);
  out += ",\"download_url\":";
  AppendJSONString(out, r.download_url);
  out += ",\"sha256\":";
  AppendJSONString(out, r.sha256);
  out += ",\"size\":" + std::to_string(r.size) + "}";
  return out;
}

Result<std::string> SecureOrigin(std::string_view base) {
  while (!base.empty() && std::isspace(static_cast<unsigned char>(base.front()))) base.remove_prefix(1);
  while (!base.empty() && std::isspace(static_cast<unsigned char>(base.back()))) base.remove_suffix(1);
  // Login data is refused because text before an "@" can make an address look as if it named
  // another host.
  auto u = SplitURL(base);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_userinfo || u->query ||
      u->fragment) {
    return Fail(kBadOrigin);
  }
  // Dropping the path lets Check append "/download" and the installer's path directly.
  return u->Origin();
}

Result<std::string> GetLimited(Deadline deadline, platform::HttpClient& client,
                               const std::string& url, size_t limit) {
  auto left = Left(deadline);
  if (!left) return Fail("time limit reached");
  HttpRequest req{.method = "GET",
                  .url = url,
                  .headers = {{"Accept", "text/html, text/plain"}, {"Cache-Control", "no-cache"}},
                  .timeout = *left};
  // One byte more than allowed is requested, so that a body of exactly limit bytes can be told
  // from a longer one. For the page that is 2097153 bytes: 2097152 pass, and one more gives
  // kTooLarge.
  auto res = client.Do(req, limit + 1);
  if (!res) return std::unexpected(res.error().error);
  if (res->status != 200) return Fail("服务返回 " + std::to_string(res->status));
  if (res->body.size() > limit) return Fail(kTooLarge);
  return std::move(res->body);
}

CheckResult Check(Deadline deadline, std::string_view base, std::string_view current_version,
                  std::string_view os, HttpClientPtr client, std::string_view arch) {
  CheckResult out;
  // r refers into out, so whatever is stored before a failure goes back together with the error.
  Release& r = out.release;
  r.current_version = std::string(current_version);
  r.supported = os == "windows" && arch == "amd64";
  if (!r.supported) return out;
  auto fail = [&](const Error& e) {
    out.status = std::unexpected(e);
    return out;
  };

  auto origin = SecureOrigin(base);
  if (!origin) return fail(origin.error());
  // Checked before any request, since the running version goes into the page's query and is
  // compared with the offer at the end.
  if (!ParseVersion(current_version)) return fail(Error(kBadCurrentVersion));
  client = OrDefault(std::move(client));

  auto page = GetLimited(deadline, *client,
                         *origin + "/download?desktop-update=" + PercentEncode(current_version),
                         kPageLimit);
  if (!page) return fail(Error::Wrap(kCheckFailed, page.error()));

  // Group 1 is the whole path and group 2 the version inside it. The path must follow the quote
  // directly, so a link that spells out a host does not match. The pattern is compiled once, on
  // the first call that gets here.
  static const RE2 kLink(R"(href=["'](/downloads/Quillmark-()" + std::string(kVersionPattern) +
                         R"()-windows-amd64-setup\.exe)["'])");
  re2::StringPiece input(*page);
  std::string path, version, best_path, best_version;
  bool any = false;
  while (RE2::FindAndConsume(&input, kLink, &path, &version)) {
    // Tells a page without installer links (kNoInstaller) from one whose links all carry unusable
    // versions (kBadOfferedVersion).
    any = true;
    // A version the syntax allows but no number type holds is no offer.
    if (!ParseVersion(version)) continue;
    // The page's order does not matter. On equal versions the first link stays, because only a
    // greater one replaces it.
    if (best_version.empty() || CompareVersions(version, best_version) > 0) {
      best_path = path;
      best_version = version;
    }
  }
  if (!any) return fail(Error(kNoInstaller));
  if (best_version.empty()) return fail(Error(kBadOfferedVersion));
  r.version = best_version;

  const std::string url = *origin + best_path;
  // The joined address is split again to confirm that it still has the origin's scheme and host,
  // letter case in the host aside, before anything is requested from it.
  auto parts = SplitURL(url);
  auto origin_parts = SplitURL(*origin);
  if (!parts || !origin_parts || parts->scheme != origin_parts->scheme ||
      ToLowerText(parts->host) != ToLowerText(origin_parts->host) || parts->has_userinfo) {
    return fail(Error(kUntrustedURL));
  }
  r.download_url = url;

  // The page may have used up the time, so the remainder is worked out anew.
  auto left = Left(deadline);
  if (!left) return fail(Error(kNoFileInfo));
  auto head = client->Do(HttpRequest{.method = "HEAD",
                                     .url = url,
                                     .headers = {{"User-Agent", UserAgent(current_version)}},
                                     .timeout = *left},
                         0);
  if (!head) return fail(Error(kNoFileInfo));
  // A missing or zero length is refused, as the size could not be shown. Exactly 250 MiB,
  // 262144000 bytes, still passes, and this bound also makes the cast to int64_t below fit.
  if (head->status != 200 || !head->content_length || *head->content_length == 0 ||
      *head->content_length > kInstallerLimit) {
    return fail(Error(kBadFile));
  }
  r.size = static_cast<int64_t>(*head->content_length);

  auto sums = GetLimited(deadline, *client, url + ".sha256", kChecksumLimit);
  if (!sums) return fail(Error(kNoChecksum));
  const auto begin = std::ranges::find_if_not(
      *sums, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  const auto end =
      std::find_if(begin, sums->end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
  const std::string field(begin, end);
  if (field.size() != 64 || !HexDecode(field)) return fail(Error(kBadChecksum));
  r.sha256 = ToLowerText(field);

  // The same or an older version is no error: status stays good, the other fields are filled and
  // available is false.
  r.available = CompareVersions(r.version, current_version) > 0;
  return out;
}

Result<std::string> Download(Deadline deadline, const std::string& dir, HttpClientPtr client,
                             const Release& release) {
  if (!release.available || release.download_url.empty() || release.sha256.empty()) {
    return Fail(kNothingToInstall);
  }
  // Checked again here because the Release comes from the caller and need not be fresh from Check.
  auto u = SplitURL(release.download_url);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_userinfo) return Fail(kUnsafeURL);

  if (!platform::MakeDirs(dir, 0700)) return Fail(kNoUpdateDir);
  // The name starts with the prefix that CleanupUpdateArtifacts clears from the update folder, so
  // a file left there can be removed later.
  auto temp = platform::CreateTemp(platform::JoinPath(dir, "Quillmark-update-"), ".exe");
  if (!temp) return Fail(kNoUpdateFile);
  bool kept = false;
  // Until kept is set, each return below removes the file. The handle is let go first, because
  // Windows normally refuses to delete a file that is open.
  Finally drop([&] {
    if (kept) return;
    temp->file = platform::File();
    (void)platform::Remove(temp->path);
  });

  client = OrDefault(std::move(client));
  auto left = Left(deadline);
  if (!left) return Fail(kDownloadFailed);
  // The callbacks can only say stop, so these flags carry the reason out to the checks after the
  // transfer.
  bool bad_head = false, bad_write = false, too_long = false;
  uint64_t total = 0;
  Sha256Hasher hasher;
  auto head = client->Stream(
      HttpRequest{.method = "GET",
                  .url = release.download_url,
                  .headers = {{"User-Agent", UserAgent(release.current_version)}},
                  .timeout = *left},
      [&](const platform::HttpHead& h) {
        // A missing length is accepted here, unlike in Check; the byte count below then enforces
        // the limit.
        bad_head = h.status != 200 || (h.content_length && *h.content_length > kInstallerLimit);
        return !bad_head;
      },
      [&](std::string_view piece) {
        // Counted before hashing and writing, so the piece that crosses the limit never reaches
        // the disk.
        total += piece.size();
        if (total > kInstallerLimit) {
          too_long = true;
          return false;
        }
        hasher.Update(piece);
        if (!temp->file.WriteAll(piece)) {
          bad_write = true;
          return false;
        }
        return true;
      });
  if (!head) {
    // Only a transport error gets the message that suggests trying again; other client errors
    // count as an incomplete download.
    if (head.error().kind == platform::HttpError::Kind::kTransport) return Fail(kDownloadFailed);
    return Fail(kIncomplete);
  }
  if (bad_head) return Fail(kBadFile);
  if (bad_write || too_long || total == 0) return Fail(kIncomplete);

  const auto digest = hasher.Finish();
  const std::string hex =
      HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // Both sides are compared in lower case, so a Release with capital hex digits also works.
  if (hex != ToLowerText(release.sha256)) return Fail(kHashMismatch);

  // The content is flushed and the file closed before it is reopened for the check below; a
  // failure of either counts as not saved.
  if (!temp->file.Sync() || !temp->file.Close()) return Fail(kNotSaved);
  if (!platform::Chmod(temp->path, 0700)) return Fail(kNoPermission);

  // Reads the start back from the file itself. Windows executables begin with "MZ", and a one-byte
  // file is refused because fewer than two bytes come back.
  auto check = platform::OpenForReading(temp->path);
  if (!check) return Fail(kNotVerified);
  char magic[2];
  auto got = platform::ReadAt(*check, 0, magic, 2, temp->path);
  if (!got) return Fail(kNotVerified);
  if (*got != 2 || magic[0] != 'M' || magic[1] != 'Z') return Fail(kNotAnInstaller);

  // Set after the last check, so the cleanup at scope end leaves the file alone. The path is then
  // tidied as text, without touching the disk.
  kept = true;
  return std::filesystem::path(temp->path).lexically_normal().string();
}

}  // namespace quillmark::updater
