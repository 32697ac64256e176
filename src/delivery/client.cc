/*
 * Signs a user in by mailed code, keeps the session's tokens in memory and in the credential
 * store, and sends authenticated requests with them. Request checks the tokens and any waiting
 * time, raw performs the exchange and hands parsed JSON to the caller's Decoder, and a refusal
 * comes back as an APIError worded for the user. The mutex turn_ is held across whole exchanges,
 * so that renewing, verifying and logging out happen one at a time; mu_ guards the shared fields
 * for moments and is never held during an exchange. Where both are needed, turn_ is taken first.
 * SendCode has to succeed before Verify can send its nonce.
 */
#include "delivery/client.h"

#include <algorithm>
#include <cctype>

#include "base/json_decode.h"
#include "base/json_encode.h"
#include "base/url.h"
#include "protocol/service.h"

namespace quillmark::delivery {

namespace {

using quillmark::Fail;
using quillmark::Ok;

// An access token with less than 30 seconds left counts as expired, so that it does not run out
// while a request is under way.
constexpr int64_t kRefreshMarginMillis = 30000;

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which the bytes of non-ASCII
  // text become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string GenericMessage(int status) { return "请求失败 (" + std::to_string(status) + ")"; }

// What the user is shown for a non-2xx answer.
std::string UserMessage(const APIError& e) {
  // The order of the tests decides: a 429 with a waiting time names the seconds, while a 429
  // without one falls through to the service-unavailable text.
  if (e.status == 429 && e.retry_after > 0) return TooManyAttempts(e.retry_after);
  if (e.status >= 500 || e.status == 429 ||
      AsciiLower(e.message).find("relaymesh") != std::string::npos) {
    return kServiceUnavailable;
  }
  // raw starts with GenericMessage and lets the decoder replace it, so an equal text here means
  // that the service gave no words of its own.
  if (!e.message.empty() && e.message != GenericMessage(e.status)) return e.message;
  return kRequestFailed;
}

std::string Object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // A length above 1 means a member already follows the opening brace, so no comma is written
    // before the first.
    if (out.size() > 1) out += ',';
    AppendJSONString(out, key);
    out += ':';
    AppendJSONString(out, value);
  }
  out += '}';
  return out;
}

}  // namespace

std::string TooManyAttempts(int retry_after_seconds) {
  return "尝试次数过多，请在 " + std::to_string(retry_after_seconds) + " 秒后重试。";
}

// The member names must match those DecodeTokens reads, since New reads this text back from the
// credential store at the next start.
std::string EncodeTokens(const Tokens& t) {
  std::string out = "{\"access_token\":";
  AppendJSONString(out, t.access);
  out += ",\"refresh_token\":";
  AppendJSONString(out, t.refresh);
  out += ",\"expires_at\":";
  out += std::to_string(t.expires);
  out += ",\"device_id\":";
  AppendJSONString(out, t.device_id);
  out += '}';
  return out;
}

// Reads both the stored entry and the service's answers. Null leaves t as it was and succeeds. A
// failure can leave the earlier fields already assigned, so callers decode into a fresh object and
// drop it on error.
quillmark::Status DecodeTokens(const nlohmann::json& object, Tokens& t) {
  if (object.is_null()) return Ok();
  if (!object.is_object()) return Fail("tokens are not an object");
  if (auto s = ReadString(object, "access_token", t.access); !s) return s;
  if (auto s = ReadString(object, "refresh_token", t.refresh); !s) return s;
  if (auto s = ReadInt64(object, "expires_at", t.expires); !s) return s;
  return ReadString(object, "device_id", t.device_id);
}

// The decoder keeps a reference to out, which must therefore outlive each call of the decoder.
Decoder Into(nlohmann::json& out) {
  return [&out](const nlohmann::json& answer) {
    out = answer;
    return Ok();
  };
}

std::string PathEscape(std::string_view segment) {
  // The sub-delimiters a path segment may hold as they are.
  return PercentEncode(segment, "$&+:=@");
}

quillmark::Result<std::unique_ptr<Client>> Client::New(const std::string& address,
                                                       const std::string& device_uid,
                                                       bool allow_loopback_http,
                                                       Services services) {
  if (auto s = delivery::ValidateURL(address, allow_loopback_http); !s) {
    return std::unexpected(s.error());
  }
  // raw joins this base and the path without adding or removing a separator, so trailing slashes
  // are dropped once here.
  std::string base = address;
  while (base.ends_with('/')) base.pop_back();
  if (!services.credentials) services.credentials = platform::SystemCredentialStore();
  if (!services.http) services.http = platform::NewHttpClient({.timeout = kExchangeTimeout});
  if (!services.clock) services.clock = Now;

  std::unique_ptr<Client> c(
      new Client(std::move(base), address + "/" + device_uid, std::move(services)));
  auto stored = c->services_.credentials->Read(kCredentialService, c->account_);
  if (!stored) return std::unexpected(Error::Wrap(kCredentialStoreUnavailable, stored.error()));
  // No stored entry means a client that starts signed out. An entry that cannot be decoded makes
  // creation fail instead of passing for signed out.
  if (*stored) {
    auto doc = ParseJSON(**stored);
    Tokens t;
    if (!doc || !DecodeTokens(*doc, t)) return Fail(kCorruptCredentials);
    c->setTokens(std::move(t));
  }
  return c;
}

// In the same unit as the expires field of the tokens, which is compared with it directly.
int64_t Client::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(services_.clock().time_since_epoch())
      .count();
}

// Returns a copy, so callers can use it after mu_ is released. It locks mu_ itself and must not be
// called with mu_ held.
Tokens Client::tokens() {
  std::lock_guard lock(mu_);
  return tokens_;
}

void Client::setTokens(Tokens t) {
  std::lock_guard lock(mu_);
  tokens_ = std::move(t);
  // The flag follows the refresh token, not the access token: a session whose access token has
  // expired still counts as logged in because it can be renewed.
  logged_in_.store(!tokens_.refresh.empty(), std::memory_order_release);
}

// Takes neither mutex, so it does not have to wait for a thread that holds turn_ during an
// exchange.
void Client::Cancel() { services_.http->Cancel(); }

Status Client::raw(std::string_view method, std::string_view path,
                   const std::optional<std::string>& body, const std::string& token,
                   const Decoder& dst) {
  platform::HttpRequest req{.method = std::string(method),
                            .url = base_url_ + std::string(path),
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body};
  // Calls that send no session token, such as asking for a code, verifying it and refreshing, pass
  // an empty one and get no Authorization header.
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // The extra byte tells an answer of exactly kMaxAnswerBytes, which is accepted, from a longer
  // one that was cut off.
  auto res = services_.http->Do(req, kMaxAnswerBytes + 1);
  if (!res) {
    // The transport's own words would mean nothing to the user.
    if (res.error().kind == platform::HttpError::Kind::kTransport) return Fail(kUnreachable);
    return std::unexpected(res.error().error);
  }
  if (res->body.size() > kMaxAnswerBytes) return Fail(kAnswerTooLarge);
  if (res->status >= 200 && res->status <= 299) {
    // Without a decoder the body of a successful answer is not parsed, so it may be empty or
    // something other than JSON.
    if (!dst) return Ok();
    auto doc = ParseJSON(res->body);
    if (!doc) {
      return Fail(res->body.find_first_not_of(" \t\r\n") == std::string::npos
                      ? "empty answer"
                      : "invalid JSON in the answer");
    }
    if (auto s = dst(*doc); !s) return std::unexpected(s.error());
    return Ok();
  }
  protocol::ServiceError refusal{.code = "", .message = GenericMessage(res->status)};
  protocol::DecodeServiceError(res->body, refusal);
  APIError e{.status = res->status,
             .code = std::move(refusal.code),
             .message = std::move(refusal.message)};
  // Only a rate limit or a service that is away says when to come back.
  if (e.status == 429 || e.status == 503) e.retry_after = refusal.retry_after;
  e.message = UserMessage(e);
  return std::unexpected(std::move(e));
}

Status Client::store(const Tokens& t) {
  // The store is written before memory changes: if the write fails, the tokens in use stay as they
  // were.
  if (auto s = services_.credentials->Write(kCredentialService, account_, EncodeTokens(t)); !s) {
    return std::unexpected(Error::Wrap(kCannotStoreCredentials, s.error()));
  }
  setTokens(t);
  return Ok();
}

// The argument is the access token the caller found unusable. If two requests fail with token A,
// the first renews it to B; the second then finds B in place of A and returns without another
// exchange. A token equal to the argument is renewed even if its expiry lies far ahead, which
// covers a 401 before that time.
Status Client::refresh(const std::string& used) {
  std::lock_guard turn(turn_);
  const Tokens now = tokens();
  if (now.refresh.empty()) return std::unexpected(APIError{401, "unauthorized", kSignInFirst});
  // Another request renewed the session while this one waited for its turn.
  if (now.access != used && now.expires >= NowMillis() + kRefreshMarginMillis) return Ok();
  return refreshLocked();
}

// The caller must hold turn_. Logout calls this directly because refresh would lock turn_ a second
// time.
Status Client::refreshLocked() {
  Tokens fresh;
  auto s = raw("POST", protocol::kAuthRefreshPath, Object({{"refresh_token", tokens().refresh}}),
               "", [&fresh](const nlohmann::json& answer) { return DecodeTokens(answer, fresh); });
  if (s) return store(fresh);
  // Only a 401 ends the session. After other failures, such as an unreachable service, the tokens
  // stay and a later request can try again.
  if (const APIError* api = s.error().api(); api != nullptr && api->status == 401) {
    // The session is gone for good. Signed out even if the entry cannot be deleted: a
    // token the service refused is worth nothing, and the next start asks again.
    (void)services_.credentials->Delete(kCredentialService, account_);
    setTokens({});
    return std::unexpected(APIError{401, api->code, kSignedOutByService});
  }
  return s;
}

Status Client::Request(std::string_view method, std::string_view path,
                       const std::optional<std::string>& body, const Decoder& dst) {
  Tokens t = tokens();
  if (t.refresh.empty()) return std::unexpected(APIError{401, "unauthorized", kSignInFirst});
  // With 20 seconds left the token is renewed first; with 40 it is used as it is.
  if (t.expires < NowMillis() + kRefreshMarginMillis) {
    if (auto s = refresh(t.access); !s) return s;
    t = tokens();
  }
  {
    // Told to wait: the same request fails here until then, without asking again.
    std::lock_guard lock(mu_);
    if (limited_path_ == path && NowMillis() < not_before_) {
      // Rounded up to whole seconds, so that the user is not told to come back too early: 1500 ms
      // left gives (1500 + 999) / 1000 = 2.
      const int wait = static_cast<int>((not_before_ - NowMillis() + 999) / 1000);
      return std::unexpected(APIError{429, "rate_limited", TooManyAttempts(wait), wait});
    }
  }
  auto s = raw(method, path, body, t.access, dst);
  // A 401 leads to one renewal and one repeat. A second 401 goes to the caller, so a service that
  // keeps refusing cannot cause a loop.
  if (!s && s.error().api() != nullptr && s.error().api()->status == 401) {
    if (auto r = refresh(t.access); !r) return r;
    s = raw(method, path, body, tokens().access, dst);
  }
  if (!s && s.error().api() != nullptr && s.error().api()->retry_after > 0) {
    std::lock_guard lock(mu_);
    // Path and time change together under mu_, so the check above cannot pair one path with
    // another's time. A retry_after of 20 puts not_before_ 20000 ms ahead; widening to int64_t
    // first keeps the product from overflowing an int.
    limited_path_ = std::string(path);
    not_before_ = NowMillis() + int64_t{s.error().api()->retry_after} * 1000;
  }
  return s;
}

Status Client::SendCode(const std::string& email, const std::string& language) {
  std::string nonce;
  auto s = raw("POST", protocol::kAuthCodePath,
               language.empty() ? Object({{"email", email}})
                                : Object({{"email", email}, {"language", language}}),
               "", [&nonce](const nlohmann::json& answer) -> quillmark::Status {
                 // A missing or non-string nonce is no error: it stays empty, and Verify then
                 // leaves the member out.
                 const auto* n = answer.is_object() ? FindMember(answer, "nonce") : nullptr;
                 if (n != nullptr && n->is_string()) nonce = n->get<std::string>();
                 return Ok();
               });
  if (s) {
    std::lock_guard lock(mu_);
    code_email_ = email;
    code_nonce_ = std::move(nonce);
  }
  return s;
}

Result<Verified> Client::Verify(const std::string& email, const std::string& code,
                                const Device& device) {
  // Held through the exchange and the store, so that a refresh of an earlier session cannot
  // overwrite the new tokens.
  std::lock_guard turn(turn_);
  std::string body = "{\"email\":";
  AppendJSONString(body, email);
  body += ",\"code\":";
  AppendJSONString(body, code);
  {
    std::lock_guard lock(mu_);
    // The nonce belongs to the address its code was sent to; verifying any other address goes
    // without it.
    if (code_email_ == email && !code_nonce_.empty()) {
      body += ",\"nonce\":";
      AppendJSONString(body, code_nonce_);
    }
  }
  body += ",\"device\":";
  body += Object({{"os", device.os},
                  {"uid", device.uid},
                  {"name", device.name},
                  {"app_version", device.app_version}});
  body += '}';

  Verified v;
  auto s = raw("POST", protocol::kAuthVerifyPath, body, "",
               [&v](const nlohmann::json& answer) -> quillmark::Status {
                 if (auto d = DecodeTokens(answer, v.tokens); !d) return d;
                 if (const auto* user = FindMember(answer, "user");
                     user != nullptr && !user->is_null()) {
                   if (!user->is_object()) return Fail("cannot read user as object");
                   if (auto d = ReadString(*user, "id", v.user_id); !d) return d;
                 }
                 if (const auto* p = FindMember(answer, "preferences"); p != nullptr) {
                   return protocol::DecodePreferences(*p, v.preferences);
                 }
                 return Ok();
               });
  if (!s) return std::unexpected(s.error());
  // Checked before anything is stored. The decoder lets a missing or null user pass, and the empty
  // user_id is caught here.
  if (v.tokens.access.empty() || v.tokens.refresh.empty() || v.user_id.empty()) {
    return std::unexpected(Error(kNoCredentials));
  }
  if (auto st = store(v.tokens); !st) return std::unexpected(st.error());
  return v;
}

Status Client::Logout() {
  std::lock_guard turn(turn_);
  // When already signed out, the service is not asked, but the stored entry is still deleted.
  if (!tokens().refresh.empty()) {
    if (tokens().expires < NowMillis()) {
      if (auto s = refreshLocked(); !s) return s;
    }
    auto s = raw("POST", protocol::kAuthLogoutPath, std::string("{}"), tokens().access, {});
    // The session is kept here if the service did not confirm the logout, so the call can be
    // repeated.
    if (!s) return s;
  }
  if (auto s = services_.credentials->Delete(kCredentialService, account_); !s) {
    return std::unexpected(s.error());
  }
  setTokens({});
  return Ok();
}

}  // namespace quillmark::delivery
