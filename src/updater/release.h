// Finding a newer Windows installer on the product website and downloading it. There is
// no release feed: the site's download page is searched for installer links, the
// installer's size comes from a HEAD answer and its SHA-256 from a ".sha256" file beside
// it. A download is kept only when its hash matches and it starts like a Windows
// executable; every failure leaves nothing behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http_client.h"

namespace quillmark::updater {

inline constexpr const char* kBadOrigin = "更新服务地址无效";
inline constexpr const char* kBadCurrentVersion = "当前应用版本无效";
inline constexpr const char* kCheckFailed = "无法检查更新";  // ：<cause>
inline constexpr const char* kNoInstaller = "官网暂未提供可自动安装的 Windows 更新";
inline constexpr const char* kBadOfferedVersion = "官网返回了无效的更新版本";
inline constexpr const char* kUntrustedURL = "官网返回了不受信任的更新地址";
inline constexpr const char* kNoFileInfo = "无法读取更新文件信息";
inline constexpr const char* kBadFile = "更新文件不可用或大小异常";
inline constexpr const char* kNoChecksum = "无法读取更新校验值";
inline constexpr const char* kBadChecksum = "更新校验值无效";
inline constexpr const char* kNothingToInstall = "没有可安装的更新";
inline constexpr const char* kUnsafeURL = "更新地址不安全";
inline constexpr const char* kNoUpdateDir = "无法创建更新目录";
inline constexpr const char* kNoUpdateFile = "无法创建更新文件";
inline constexpr const char* kDownloadFailed = "更新下载失败，请稍后重试";
inline constexpr const char* kIncomplete = "更新下载不完整";
inline constexpr const char* kHashMismatch = "更新文件校验失败，已取消安装";
inline constexpr const char* kNotSaved = "无法保存更新文件";
inline constexpr const char* kNoPermission = "无法设置更新文件权限";
inline constexpr const char* kNotVerified = "无法验证更新文件";
inline constexpr const char* kNotAnInstaller = "更新文件不是有效的 Windows 安装程序";
inline constexpr const char* kTooLarge = "响应内容过大";

inline constexpr size_t kPageLimit = 2 * 1024 * 1024;
inline constexpr size_t kChecksumLimit = 4096;
inline constexpr uint64_t kInstallerLimit = 250ull * 1024 * 1024;
// The client used when the caller passes none.
inline constexpr std::chrono::seconds kClientTimeout{300};

using Deadline = std::chrono::steady_clock::time_point;
using HttpClientPtr = std::shared_ptr<platform::HttpClient>;

struct Release {
  bool supported = false;  // this platform updates itself: Windows on x86-64 only
  bool available = false;  // the offered version is newer than the running one
  std::string current_version;
  std::string version;       // the newest the site offers
  std::string download_url;  // absolute https URL of its installer
  std::string sha256;        // 64 lower-case hex digits
  int64_t size = 0;          // from the HEAD answer
};
// The JSON object the page reads.
std::string EncodeRelease(const Release& r);

// "https://host[:port]" of a base address that uses https, names a host and carries no
// login, query or fragment; its path is dropped. Fails with kBadOrigin.
Result<std::string> SecureOrigin(std::string_view base);

// GET of at most limit bytes: a status other than 200 fails with "服务返回 <status>",
// more than limit bytes with kTooLarge; transport failures come back unchanged.
Result<std::string> GetLimited(Deadline deadline, platform::HttpClient& client,
                               const std::string& url, size_t limit);

// What the site at base offers to a running current_version on os/arch ("windows",
// "amd64"). Another platform gets supported false and no error, without a request. On
// an error the Release holds what was found before it. client may be null.
struct CheckResult {
  Release release;
  Status status;
};
CheckResult Check(Deadline deadline, std::string_view base, std::string_view current_version,
                  std::string_view os, HttpClientPtr client, std::string_view arch);

// Downloads the release's installer into dir (created 0700 when missing) while hashing
// it; the verified file's path. On failure no file is left. client may be null.
Result<std::string> Download(Deadline deadline, const std::string& dir, HttpClientPtr client,
                             const Release& release);

}  // namespace quillmark::updater
