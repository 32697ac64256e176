// The only way to the cloud notification service: sign-in with an e-mailed code, the
// session tokens in the system keyring, and authenticated JSON requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/rfc3339.h"
#include "delivery/validate_url.h"
#include "platform/credentials.h"
#include "platform/http_client.h"
#include "protocol/preferences.h"

namespace quillmark::delivery {

inline constexpr const char* kCredentialService = "Quillmark";
inline constexpr std::chrono::milliseconds kExchangeTimeout{20000};
inline constexpr size_t kMaxAnswerBytes = size_t{1} << 20;  // 1 MiB; one byte more is refused

// User messages.
inline constexpr const char* kCorruptCredentials = "系统凭据损坏，请退出并重新登录";
inline constexpr const char* kCredentialStoreUnavailable = "无法访问系统凭据存储";  // ：<cause>
inline constexpr const char* kCannotStoreCredentials = "不能安全保存登录信息";      // ：<cause>
inline constexpr const char* kUnreachable = "云端暂时无法连接";
inline constexpr const char* kAnswerTooLarge = "服务器响应过大";
inline constexpr const char* kServiceUnavailable = "云端服务暂时不可用，请稍后重试。";
inline constexpr const char* kRequestFailed = "请求失败，请稍后重试。";
// A 429 that says how long to wait: "尝试次数过多，请在 N 秒后重试。"
std::string TooManyAttempts(int retry_after_seconds);
inline constexpr const char* kSignInFirst = "请先登录";
inline constexpr const char* kNoCredentials = "服务器未返回有效凭据";
// The service refused to renew the session: the user must sign in again.
inline constexpr const char* kSignedOutByService = "登录已失效，已被云端退出，请重新登录";

// The session; also the JSON kept in the credential store.
struct Tokens {
  std::string access;   // "access_token"
  std::string refresh;  // "refresh_token": signed in exactly while this is set
  int64_t expires = 0;  // "expires_at": the access token's expiry, Unix milliseconds
  std::string device_id;

  bool operator==(const Tokens&) const = default;
};

// Compact, keys in the fixed order.
std::string EncodeTokens(const Tokens& t);
// Members present overwrite t; a member of the wrong type fails.
[[nodiscard]] Status DecodeTokens(const nlohmann::json& object, Tokens& t);

// The answer of a sign-in.
struct Verified {
  Tokens tokens;        // the four token members at top level
  std::string user_id;  // "user": {"id"}
  protocol::Preferences preferences = protocol::Preferences::Zero();
};

// What the application says about this device when it signs in.
struct Device {
  std::string os;
  std::string uid;
  std::string name;
  std::string app_version;
};

// A non-2xx answer of the service.
struct APIError {
  int status = 0;
  std::string code;     // the answer's "error"
  std::string message;  // what the user is shown
  int retry_after = 0;  // seconds, from a 429 or 503 answer's Retry-After
};

// A failure of the client: an answer of the service (api() tells its status and code), or
// anything else (transport, oversized answer, credential store, decoding).
class Failure {
 public:
  Failure(Error e) : message_(e.message()) {}  // NOLINT: every plain error converts
  Failure(APIError e) : message_(e.message), api_(std::move(e)) {}  // NOLINT

  const std::string& message() const { return message_; }
  const APIError* api() const { return api_ ? &*api_ : nullptr; }
  // The same message as a plain error, for code that only keeps errors.
  Error error() const { return Error(message_); }

 private:
  std::string message_;
  std::optional<APIError> api_;
};

template <class T>
using Result = Expected<T, Failure>;
using Status = Expected<void, Failure>;

// Decodes a 2xx answer into the caller's result; an empty function wants none.
using Decoder = std::function<quillmark::Status(const nlohmann::json&)>;

// A decoder that keeps the whole answer.
Decoder Into(nlohmann::json& out);

// Escapes text as one URL path segment, as ids in request paths must be.
std::string PathEscape(std::string_view segment);

class Client {
 public:
  // Where the client reaches the service and keeps its tokens; the system's own
  // services when left empty.
  struct Services {
    std::shared_ptr<platform::CredentialStore> credentials;
    std::shared_ptr<platform::HttpClient> http;
    std::function<Time()> clock;
  };

  // Checks the address (delivery::ValidateURL), then loads stored tokens: none → signed
  // out; unreadable → kCorruptCredentials; store failure → kCredentialStoreUnavailable.
  static quillmark::Result<std::unique_ptr<Client>> New(const std::string& address,
                                                        const std::string& device_uid,
                                                        bool allow_loopback_http,
                                                        Services services = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Never waits for an exchange in flight: the hook intake asks this on every hook.
  bool LoggedIn() const { return logged_in_.load(std::memory_order_acquire); }

  // An authenticated JSON request: refreshes a token that expires within 30 seconds,
  // and after a 401 answer refreshes and repeats once; after an answer that says how long
  // to wait (429 with retry_after) the same path fails at once until then. body is JSON
  // text. Requests run side by side; only refreshes, sign-in and sign-out take turns. A
  // refresh the service refuses (401) signs the client out and fails with
  // kSignedOutByService.
  Status Request(std::string_view method, std::string_view path,
                 const std::optional<std::string>& body, const Decoder& dst = {});

  // Asks the service to mail a sign-in code, and keeps the nonce the service binds it to.
  // language ("zh", "en"; empty: the service's default) is the one the code mail is in.
  Status SendCode(const std::string& email, const std::string& language = {});

  // Signs in with the mailed code (and the nonce of the request that asked for it) and
  // stores the tokens.
  Result<Verified> Verify(const std::string& email, const std::string& code, const Device& device);

  // Ends the session at the service and removes the stored tokens.
  Status Logout();

  // Aborts the exchanges in flight and fails every later one at once: for an instance
  // that is stopping. Cannot be undone.
  void Cancel();

  const std::string& base_url() const { return base_url_; }
  // The credential entry's account name: the address as configured, "/", the device uid.
  const std::string& account() const { return account_; }

 private:
  Client(std::string base_url, std::string account, Services services)
      : base_url_(std::move(base_url)),
        account_(std::move(account)),
        services_(std::move(services)) {}

  // One exchange. token: the bearer token, or empty for none.
  Status raw(std::string_view method, std::string_view path, const std::optional<std::string>& body,
             const std::string& token, const Decoder& dst);
  // Writes the tokens to the credential store, then into the client. Needs turn_.
  Status store(const Tokens& t);
  // Renews the session unless another caller already replaced the access token `used`
  // (then its tokens are used). Takes turn_.
  Status refresh(const std::string& used);
  Status refreshLocked();  // needs turn_
  Tokens tokens();
  void setTokens(Tokens t);
  int64_t NowMillis() const;

  // turn_ is held across exchanges with the service and the credential store, so it is
  // only taken for refresh, sign-in and sign-out. mu_ guards tokens_ and is only held to
  // copy or set them.
  std::mutex turn_;
  std::mutex mu_;
  std::atomic<bool> logged_in_{false};
  const std::string base_url_;
  const std::string account_;
  const Services services_;
  Tokens tokens_;
  // Guarded by mu_: the last code asked for, and the request told to wait until when.
  std::string code_email_, code_nonce_;
  std::string limited_path_;
  int64_t not_before_ = 0;
};

}  // namespace quillmark::delivery
