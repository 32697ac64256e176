/*
 * Answers the service's HTTP calls: sign-in by mailed code, token renewal, and a signed-in user's
 * account, preferences and devices. Handle picks a handler by method and path; three sign-in calls
 * need no session, the rest go by the bearer token's hash. SendCode stores a code with its mail in
 * one transaction, Verify trades code and nonce for a session, and Refresh swaps that session's
 * tokens. Handlers note refusals in local variables inside the transaction and build the reply
 * once it has ended. The codes and sessions tables keep hashes, so a token can be looked up but
 * not read back.
 */
#include "server/service.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "protocol/preferences.h"
#include "protocol/service.h"
#include "protocol/text.h"
#include "server/mail_queue.h"
#include "server/mail_render.h"
#include "server/metrics.h"
#include "server/net.h"
#include "server/reply.h"

namespace quillmark::server {

using nlohmann::json;

Reply ErrorReply(int status, std::string_view code, std::string_view message) {
  return {status, protocol::EncodeServiceError(code, message)};
}

// dump() throws on a string that is not valid UTF-8, so whatever a handler puts into body must be
// valid text.
Reply JsonReply(const json& body) { return {200, body.dump()}; }

Reply Internal(const Error& e) {
  // The operator's log; the user gets a plain message.
  std::cerr << "quillmark-server: " << e.message() << std::endl;
  return ErrorReply(500, "internal", kMsgInternal);
}

// Gives nullopt for anything but a JSON object, arrays and bare values included. The false
// argument turns parse errors into a discarded value instead of an exception, so callers need no
// try block.
std::optional<json> ParseObject(std::string_view body) {
  // Strict: invalid UTF-8 and trailing bytes are refused.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Used for times sent as text, such as last_seen_at in Me; TokensJson sends expires_at as plain
// milliseconds instead.
std::string FormatMs(int64_t ms) { return FormatRFC3339(FromMs(ms)); }

// The prefix followed by 32 hex digits from 16 random bytes. It fails only when the random source
// does, so callers make their ids before opening a transaction.
Result<std::string> NewID(std::string_view prefix) {
  auto bytes = RandomBytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(prefix) + HexEncode(*bytes);
}

namespace {

constexpr const char* kMsgBadEmail = "请输入有效的邮箱地址";
constexpr const char* kMsgDisposable = "暂不支持临时邮箱，请使用常用邮箱";
constexpr const char* kMsgRateLimited = "操作过于频繁，请稍后再试";
constexpr const char* kMsgBadCode = "验证码错误或已过期";
constexpr const char* kMsgCodeExhausted = "验证码错误次数过多，请重新获取验证码";
constexpr const char* kMsgBadDevice = "设备信息不完整";
constexpr const char* kMsgBadPreferences = "通知设置无效";
constexpr const char* kMsgNoDevice = "设备不存在";
constexpr const char* kMsgMailUnavailable = "验证码邮件暂时无法发送，请稍后重试";

// Per address and client network: one code a minute, five an hour. Per address from
// everyone: ten an hour. Per client network: twenty an hour; from everyone: a thousand.
constexpr int64_t kCodeGapMs = 60'000;
constexpr int kCodesPerHour = 5;
constexpr int kCodesPerAddressHour = 10;
// The limits per client network and for the whole server are held by networks_ and everyone_; the
// limits per address are counted from the codes table inside SendCode's transaction.
constexpr int kCodesPerClientHour = 20;
constexpr int kCodesPerServerHour = 1000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kMinuteMs = 60'000;

constexpr const char* kDisposable[] = {
    "10minutemail.com", "20minutemail.com", "dispostable.com", "emailondeck.com",
    "fakeinbox.com",    "getnada.com",      "guerrillamail.com", "guerrillamail.net",
    "mailinator.com",   "maildrop.cc",      "mailnesia.com",   "mohmal.com",
    "sharklasers.com",  "temp-mail.org",    "tempmail.com",    "tempmailo.com",
    "throwawaymail.com", "trashmail.com",   "yopmail.com",     "moakt.com",
};

// A lower-cased address with one "@", a local part and a dotted domain of plain labels.
std::optional<std::string> NormalizeEmail(std::string_view raw) {
  std::string email(TrimSpace(raw));
  // Lengths here are counted in bytes, not characters: 254 for the whole address, 64 for the local
  // part and 63 for each domain label.
  if (email.empty() || email.size() > 254) return std::nullopt;
  for (char& c : email) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, spaces and the punctuation that has a meaning in a mail header are
    // refused, so the result can stand in a To line. CodeMac also relies on this: an address never
    // contains the newline that separates its fields.
    if (u <= 0x20 || u == 0x7f || c == '<' || c == '>' || c == '"' || c == ',' || c == ';' ||
        c == '\\' || c == '(' || c == ')')
      return std::nullopt;
    c = static_cast<char>(std::tolower(u));
  }
  const auto at = email.find('@');
  // The index of "@" equals the length of the local part, so 0 means an empty one and anything
  // above 64 is too long.
  if (at == 0 || at == std::string::npos || at > 64 || email.find('@', at + 1) != std::string::npos)
    return std::nullopt;
  const std::string_view domain = std::string_view(email).substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return std::nullopt;
  size_t start = 0;
  // The "<=" is what catches a trailing dot. For "example." (size 8) the first label ends at 7 and
  // start becomes 8, so one more pass finds an empty label and refuses it. For "x.com" (size 5)
  // start becomes 6 after "com" and the loop ends.
  while (start <= domain.size()) {
    const auto dot = std::min(domain.find('.', start), domain.size());
    const auto label = domain.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return std::nullopt;
    for (char c : label) {
      // Bytes from 0x80 up are let through, so domains written in other scripts pass unconverted.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' &&
          static_cast<unsigned char>(c) < 0x80)
        return std::nullopt;
    }
    start = dot + 1;
  }
  return email;
}

// True for the listed domain and its subdomains. With "yopmail.com" listed, "mx.yopmail.com" has a
// dot at index 2, just before the match, and counts; "notyopmail.com" has a "t" there and does
// not.
bool DomainListed(std::string_view domain, std::string_view listed) {
  return domain == listed ||
         (domain.size() > listed.size() && domain.ends_with(listed) &&
          domain[domain.size() - listed.size() - 1] == '.');
}

// One mailbox's variants as the limits count them: "j.udy+1@x" is "judy@x".
std::string FoldEmail(std::string_view email) {
  const auto at = email.find('@');
  std::string local(email.substr(0, at));
  local = local.substr(0, local.find('+'));
  std::erase(local, '.');
  // A local part such as "+tag" would fold to nothing, and all such addresses of a domain would
  // share one count; it is kept whole instead.
  if (local.empty()) local = std::string(email.substr(0, at));
  return local + std::string(email.substr(at));
}

}  // namespace

Reply Limited(int64_t wait_ms, const char* message) {
  // Rounded up, so a client that waits as told does not come back early: 1,500 ms becomes 2
  // seconds. The minimum of 1 keeps a refusal from saying "retry after 0".
  const int seconds = static_cast<int>(std::max<int64_t>(1, (wait_ms + 999) / 1000));
  // In the body too, for clients that see no headers.
  Reply r{429, json{{"error", "rate_limited"}, {"message", message}, {"retry_after", seconds}}.dump()};
  r.retry_after_seconds = seconds;
  return r;
}

namespace {

// A missing member, null and a value of another type all come back as "", so callers have only the
// empty case to check.
std::string StringMember(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What an access token is looked up by: the hash of the bearer token, "" for none.
std::string TokenHash(std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!authorization.starts_with(kBearer)) return "";
  const std::string_view token = TrimSpace(authorization.substr(kBearer.size()));
  return token.empty() ? "" : Sha256Hex(token);
}

struct Tokens {
  std::string access, refresh;
  int64_t access_expires_ms = 0;
};

// Each token is a four-character prefix and 64 hex digits. The plain tokens exist only here and in
// the reply; Verify and Refresh store their SHA-256.
Result<Tokens> NewTokens(int64_t now_ms) {
  auto access = RandomBytes(32);
  if (!access) return std::unexpected(access.error());
  auto refresh = RandomBytes(32);
  if (!refresh) return std::unexpected(refresh.error());
  return Tokens{"qma_" + HexEncode(*access), "qmr_" + HexEncode(*refresh),
                now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(
                             Service::kAccessLifetime).count()};
}

json TokensJson(const Tokens& t, std::string_view device_id) {
  return json{{"access_token", t.access},
              {"refresh_token", t.refresh},
              {"expires_at", t.access_expires_ms},
              {"device_id", device_id}};
}

// Starts from the defaults and decodes the stored members over them, so text that does not parse
// still yields a complete set of preferences.
json PreferencesJson(std::string_view stored) {
  protocol::Preferences p;
  if (auto j = ParseObject(stored)) (void)protocol::DecodePreferences(*j, p);
  return json::parse(protocol::EncodePreferences(p));
}

}  // namespace

Service::Service(Db& db, Options options)
    : db_(db),
      options_(std::move(options)),
      networks_(kCodesPerClientHour, kHourMs),
      everyone_(kCodesPerServerHour, kHourMs) {
  // Without a configured secret one is drawn for this object alone. Codes mailed before a restart
  // then no longer verify, because CodeMac gives another value under the new key.
  if (options_.code_secret.empty()) {
    options_.code_secret = RandomBytes(32).value_or(std::string());
  }
}

int64_t Service::NowMs() const { return ToMs(options_.now()); }

std::string Service::MessageID(std::string_view notification_id) const {
  return "<" + std::string(notification_id) + "@" + options_.mail_domain + ">";
}

// The order matters: the disk check comes first, so a guarded call gets 507 even with a bad token;
// then the calls that work without a session; then the table, so an unknown path gets 404 or 405
// without a database read.
Reply Service::Handle(std::string_view method, std::string_view path,
                      std::string_view authorization, std::string_view body,
                      std::string_view client) {
  // What grows the database waits while the disk is nearly full, so a full disk never
  // fails a write halfway; everything else is still answered.
  if (method == "POST" && (path == protocol::kAuthCodePath || path == protocol::kAuthVerifyPath ||
                           path == protocol::kEventsPath || path == protocol::kTestMailPath)) {
    if (auto full = DiskGuard()) return *full;
  }
  if (method == "POST" && path == protocol::kAuthCodePath) return SendCode(body, client);
  if (method == "POST" && path == protocol::kAuthVerifyPath) return Verify(body);
  if (method == "POST" && path == protocol::kAuthRefreshPath) return Refresh(body);

  struct Route {
    std::string_view method, path;
    bool takes_id;
  };
  static constexpr Route kRoutes[] = {
      {"POST", protocol::kAuthLogoutPath, false},    {"GET", protocol::kMePath, false},
      {"PATCH", protocol::kPreferencesPath, false},  {"POST", protocol::kEventsPath, false},
      {"GET", protocol::kEventsPath, false},         {"POST", protocol::kTestMailPath, false},
      {"GET", protocol::kNotificationsPrefix, true}, {"DELETE", protocol::kDevicesPrefix, true},
  };
  const Route* route = nullptr;
  std::string_view id;
  bool path_known = false;
  // The search goes on after a path matches with another method, since kEventsPath is listed once
  // for POST and once for GET. path_known remembers the match, so that a wrong method ends as 405
  // and not 404.
  for (const auto& r : kRoutes) {
    // A route that takes an id needs a non-empty rest without a further "/", so the bare prefix
    // and deeper paths do not match.
    const bool match = r.takes_id ? path.starts_with(r.path) && path.size() > r.path.size() &&
                                        path.find('/', r.path.size()) == std::string_view::npos
                                  : path == r.path;
    if (!match) continue;
    path_known = true;
    if (r.method == method) {
      route = &r;
      // A view into path, not a copy: it is valid only as long as the caller's path is.
      if (r.takes_id) id = path.substr(r.path.size());
      break;
    }
  }
  if (!route) {
    // The sign-in calls handled above are not in the table. A GET on one of them arrives here and
    // gets 405 through the prefix, as does any other unlisted path under it.
    if (path_known || path.starts_with(protocol::kAuthPrefix)) {
      return ErrorReply(405, "method_not_allowed", kMsgBadRequest);
    }
    return ErrorReply(404, "not_found", kMsgNotFound);
  }

  const std::string token_hash = TokenHash(authorization);
  // PostEvent is handed the token's hash and not a session, so this route must branch off before
  // Authenticate, which would cost a transaction of its own.
  if (route->path == protocol::kEventsPath && method == "POST") return PostEvent(token_hash, body);
  auto session = Authenticate(token_hash);
  // Two levels of failure: an error means the database failed (500), an empty optional means that
  // no live session has this token (401).
  if (!session) return Internal(session.error());
  if (!*session) return ErrorReply(401, "unauthorized", kMsgUnauthorized);
  const Session& s = **session;
  if (route->path == protocol::kAuthLogoutPath) return Logout(s);
  if (route->path == protocol::kMePath) return Me(s);
  if (route->path == protocol::kPreferencesPath) return SavePreferences(s, body);
  if (route->path == protocol::kEventsPath) return ListEvents(s);
  if (route->path == protocol::kTestMailPath) return TestMail(s);
  if (route->path == protocol::kNotificationsPrefix) return GetNotification(s, id);
  // Whatever matched no branch above ends here. A route added to kRoutes needs its own branch, or
  // its requests would reach RemoveDevice.
  return RemoveDevice(s, id);
}

// Returns the refusal to send, or nullopt to go on. Without a disk_low callback nothing is ever
// refused.
std::optional<Reply> Service::DiskGuard() const {
  if (!options_.disk_low || !options_.disk_low()) return std::nullopt;
  return ErrorReply(507, "insufficient_storage", kMsgInternal);
}

// HMAC-SHA256 in hex over address, nonce and code. A code has only a million possible values, so a
// plain hash could be reversed by trying them all; the key prevents that. SendCode and Verify must
// pass the same normalized address and the same nonce, or the values differ.
std::string Service::CodeMac(std::string_view email, std::string_view nonce,
                             std::string_view code) const {
  const std::string data = std::string(email) + "\n" + std::string(nonce) + "\n" + std::string(code);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), options_.code_secret.data(), static_cast<int>(options_.code_secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

Reply Service::SendCode(std::string_view body, std::string_view client) {
  const auto request = ParseObject(body);
  if (!request) return ErrorReply(400, "bad_request", kMsgBadRequest);
  const auto email = NormalizeEmail(StringMember(*request, "email"));
  if (!email) return ErrorReply(400, "invalid_email", kMsgBadEmail);
  const std::string_view domain = std::string_view(*email).substr(email->find('@') + 1);
  for (const char* d : kDisposable) {
    if (DomainListed(domain, d)) return ErrorReply(400, "disposable_email", kMsgDisposable);
  }
  for (const auto& d : options_.disposable_domains) {
    if (DomainListed(domain, d)) return ErrorReply(400, "disposable_email", kMsgDisposable);
  }
  const int64_t now = NowMs();
  const std::string network = ClientNetwork(client);
  // Malformed and disposable addresses were turned away above, so they use up no slot. Take
  // returns 0 when it grants one and otherwise the milliseconds to wait.
  if (const int64_t wait = networks_.Take(network, now)) return Limited(wait, kMsgRateLimited);
  if (const int64_t wait = everyone_.Take("", now)) {
    // The network's slot was already taken, so it is returned when the server-wide limit refuses.
    networks_.Give(network);
    return Limited(wait, kMsgRateLimited);
  }

  auto random = RandomBytes(8);
  if (!random) return Internal(random.error());
  uint64_t n = 0;
  // Folds eight bytes into one 64-bit number. The unsigned type matters: a signed char above 0x7f
  // would be sign-extended and overwrite the bits already folded in.
  for (unsigned char c : *random) n = (n << 8) | c;
  char digits[8];
  // Zero-padded to six digits, so 42 is sent as "000042"; with the terminator that takes 7 of the
  // 8 bytes. The range is so much larger than a million that the remainder favours no code
  // noticeably.
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(n % 1'000'000));
  const std::string code = digits;
  auto code_id = NewID("code_");
  auto mail_id = NewID("ntf_");
  auto nonce = NewID("cn_");
  if (!code_id || !mail_id || !nonce) return Internal(Error("no randomness"));

  const std::string folded = FoldEmail(*email);
  // Set inside the transaction when a limit is met. The lambda still returns Ok then, because an
  // error status would be answered as a 500 instead of a 429.
  int64_t wait_ms = 0;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    // What this client network asked for the address: the limits a client meets. Another
    // network's requests (someone else asking for the owner's address) do not count here.
    auto mine = tx.Query(
        "SELECT COUNT(*), MAX(created_at), MIN(created_at) FROM codes WHERE folded = ? AND "
        "network = ? AND created_at > ?",
        {folded, network, now - kHourMs});
    if (!mine) return std::unexpected(mine.error());
    // An aggregate without GROUP BY always gives one row, so front() is valid even with no codes;
    // MAX is null then, hence the IsNull check. Used codes are counted too, so redeeming or
    // replacing a code does not free its place.
    const Row& r = mine->front();
    if (!r.IsNull(1) && now - r.Int(1) < kCodeGapMs) {
      // If the last code was asked for 20 seconds ago, 40,000 ms remain and the client is told 40
      // seconds.
      wait_ms = r.Int(1) + kCodeGapMs - now;
      return Ok();
    }
    if (r.Int(0) >= kCodesPerHour) {
      // The limit lifts when the oldest code in the window turns an hour old: with that one made
      // 50 minutes ago, the wait is 10 minutes.
      wait_ms = r.Int(2) + kHourMs - now;
      return Ok();
    }
    // From everyone: what one mailbox receives in an hour.
    auto all = tx.Query("SELECT COUNT(*), MIN(created_at) FROM codes WHERE folded = ? AND created_at > ?",
                        {folded, now - kHourMs});
    if (!all) return std::unexpected(all.error());
    if (all->front().Int(0) >= kCodesPerAddressHour) {
      wait_ms = all->front().Int(1) + kHourMs - now;
      return Ok();
    }
    // A new code replaces the ones this client asked for before; others' stay theirs.
    if (auto u = tx.Exec("UPDATE codes SET used = 1 WHERE folded = ? AND network = ? AND used = 0",
                         {folded, network});
        !u)
      return std::unexpected(u.error());
    const int64_t expires = now + std::chrono::duration_cast<std::chrono::milliseconds>(
                                      kCodeLifetime).count();
    // The row gets the keyed hash of the code and the hash of the nonce, not the values
    // themselves. The client string is cut to 64 bytes.
    if (auto i = tx.Exec(
            "INSERT INTO codes (id, email, code_hash, client, created_at, expires_at, tries, used, "
            "nonce_hash, folded, network) VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, ?, ?)",
            {*code_id, *email, CodeMac(*email, *nonce, code), std::string(client.substr(0, 64)),
             now, expires, Sha256Hex(*nonce), folded, network});
        !i)
      return std::unexpected(i.error());
    QueuedMail m{*mail_id, std::nullopt, "code", {}};
    m.mail.to = *email;
    m.mail.message_id = MessageID(*mail_id);
    m.mail.date = FromMs(now);
    // Before sign-in there is no account to ask: the requesting client names the language.
    RenderCodeMail(code, static_cast<int>(kCodeLifetime.count()), m.mail,
                   MailLanguageOf(StringMember(*request, "language")));
    // Queued in the same transaction as the code, so neither is committed without the other.
    return EnqueueMail(tx, m, now);
  });
  if (!s || wait_ms > 0) {
    // Only a code sent counts against the client: a refused request sends no mail, and
    // counting it would let a client that retries lock itself out for the hour.
    networks_.Give(network);
    everyone_.Give("");
    if (!s) return Internal(s.error());
    return Limited(wait_ms, kMsgRateLimited);
  }
  if (options_.print_codes) {
    std::cout << "sign-in code for " << *email << ": " << code << std::endl;
  }
  // Called only after the commit, when the queued mail is visible to other connections.
  if (options_.mail_queued) options_.mail_queued();
  if (options_.code_mail_sent && !options_.code_mail_sent(*mail_id)) {
    // No mail, no code: it counts against no one and may be asked for again at once.
    if (auto d = db_.Transact([&](Tx& tx) -> Status {
          // Deleting the row takes it out of the per-address counts, which are taken from this
          // table. If the delete fails it is only logged, and the client still gets the 503.
          auto r = tx.Exec("DELETE FROM codes WHERE id = ?", {*code_id});
          if (!r) return std::unexpected(r.error());
          return Ok();
        });
        !d) {
      std::cerr << "quillmark-server: " << d.error().message() << std::endl;
    }
    networks_.Give(network);
    everyone_.Give("");
    return ErrorReply(503, "mail_unavailable", kMsgMailUnavailable);
  }
  // Verifying needs the nonce: only the one who asked for the code can use or burn it.
  return JsonReply(json{{"nonce", *nonce}});
}

Reply Service::Verify(std::string_view body) {
  const auto request = ParseObject(body);
  if (!request) return ErrorReply(400, "bad_request", kMsgBadRequest);
  const auto email = NormalizeEmail(StringMember(*request, "email"));
  if (!email) return ErrorReply(400, "invalid_email", kMsgBadEmail);
  const std::string code(TrimSpace(StringMember(*request, "code")));
  // The device is checked before the code is looked at, so a request with incomplete device data
  // does not use up a try.
  const auto device_it = request->find("device");
  if (device_it == request->end() || !device_it->is_object()) {
    return ErrorReply(400, "invalid_device", kMsgBadDevice);
  }
  const std::string uid = protocol::Clean(StringMember(*device_it, "uid"), 128);
  // The uid identifies a device within its account (UNIQUE (user_id, uid)), so it is required,
  // while an empty name merely gets a default.
  if (uid.empty()) return ErrorReply(400, "invalid_device", kMsgBadDevice);
  std::string name = protocol::Clean(StringMember(*device_it, "name"), 80);
  if (name.empty()) name = "My computer";
  const std::string os = protocol::Clean(StringMember(*device_it, "os"), 32);
  const std::string version = protocol::Clean(StringMember(*device_it, "app_version"), 32);

  // Drawn in advance and possibly unused: for a known address or device the stored id wins and the
  // new one is dropped.
  auto user_id = NewID("usr_");
  auto device_id = NewID("dev_");
  auto session_id = NewID("ses_");
  const int64_t now = NowMs();
  auto tokens = NewTokens(now);
  if (!user_id || !device_id || !session_id || !tokens) return Internal(Error("no randomness"));

  const std::string nonce(TrimSpace(StringMember(*request, "nonce")));
  const std::string folded = FoldEmail(*email);
  auto alert_id = NewID("ntf_");
  if (!alert_id) return Internal(alert_id.error());

  // Refusals travel through this variable while the lambda returns Ok. Returning an error would
  // roll the transaction back, and the failed try just counted would be lost with it.
  enum class Outcome { kOk, kBadCode, kExhausted } outcome = Outcome::kOk;
  bool alerted = false;
  std::string user, stored_device, preferences;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    // Only the code this request's nonce was given with: without it no one can use, guess
    // at or burn a code someone else asked for.
    if (nonce.empty()) {
      outcome = Outcome::kBadCode;
      return Ok();
    }
    // Matches the exact normalized address, not the folded one: a code sent to "j.udy@x" is not
    // accepted for "judy@x", though both share the limits.
    auto codes = tx.Query(
        "SELECT id, code_hash, tries FROM codes WHERE email = ? AND nonce_hash = ? AND used = 0 "
        "AND expires_at > ?",
        {*email, Sha256Hex(nonce), now});
    if (!codes) return std::unexpected(codes.error());
    if (codes->empty()) {
      outcome = Outcome::kBadCode;
      return Ok();
    }
    const Row& c = codes->front();
    // Sums the failed tries over all codes of the mailbox, whichever network asked for them. The
    // 24 hours run from a code's creation, not from the moment of the guess.
    auto failed = tx.Query("SELECT COALESCE(SUM(tries), 0) FROM codes WHERE folded = ? AND created_at > ?",
                           {folded, now - 24 * kHourMs});
    if (!failed) return std::unexpected(failed.error());
    const int64_t failures = failed->front().Int(0);
    // Past a day's failures a code has one try: guessing costs a mailed code each time.
    const int tries = failures >= kFailuresPerDay ? 1 : kCodeTries;
    if (c.Int(2) >= tries) {
      outcome = Outcome::kExhausted;
      return Ok();
    }
    // Compared in constant time, so the duration does not tell how much of the value matched.
    if (!ConstantTimeEqual(CodeMac(*email, nonce, code), c.Text(1))) {
      // Counted in the same commit as the answer, so no number of parallel guesses gets
      // past the limit.
      if (auto u = tx.Exec("UPDATE codes SET tries = tries + 1 WHERE id = ?", {c.Text(0)}); !u)
        return std::unexpected(u.error());
      // The failure just counted is included, so the last permitted miss already says the code is
      // spent: were the limit 5, a miss with 4 stored tries gives kExhausted.
      outcome = c.Int(2) + 1 >= tries ? Outcome::kExhausted : Outcome::kBadCode;
      // Equality, not ">=": the step runs when the total reaches the limit and not again for each
      // later failure. Were the limit 10, it would run on the miss that finds 9 earlier ones.
      if (failures + 1 == kFailuresPerDay) {
        // Every open code is void now; the owner asks for a fresh one, and hears why.
        if (auto u = tx.Exec("UPDATE codes SET used = 1 WHERE folded = ? AND used = 0", {folded}); !u)
          return std::unexpected(u.error());
        outcome = Outcome::kExhausted;
        // At most one alert per address in 24 hours. The kind is written into the SQL and not
        // bound, because notifications_to is a partial index on that kind and the planner must see
        // the condition to use it.
        auto told = tx.Query(
            "SELECT 1 FROM notifications WHERE to_addr = ? AND kind = 'signin_alert' AND "
            "created_at > ? LIMIT 1",
            {*email, now - 24 * kHourMs});
        if (!told) return std::unexpected(told.error());
        if (told->empty()) {
          QueuedMail m{*alert_id, std::nullopt, "signin_alert", {}};
          m.mail.to = *email;
          m.mail.message_id = MessageID(*alert_id);
          m.mail.date = FromMs(now);
          RenderSignInAlertMail(kFailuresPerDay, m.mail);
          if (auto q = EnqueueMail(tx, m, now); !q) return q;
          alerted = true;
        }
      }
      return Ok();
    }
    // In one transaction with the new session: if a later step fails, the rollback leaves the code
    // unused and the user can try again.
    if (auto u = tx.Exec("UPDATE codes SET used = 1 WHERE id = ?", {c.Text(0)}); !u)
      return std::unexpected(u.error());

    protocol::Preferences defaults;
    // Insert, then read back, serves first and later sign-ins alike. For an existing address the
    // insert does nothing, and the select returns the stored id and preferences.
    if (auto i =
            tx.Exec("INSERT INTO users (id, email, preferences, created_at) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT (email) DO NOTHING",
                    {*user_id, *email, protocol::EncodePreferences(defaults), now});
        !i)
      return std::unexpected(i.error());
    auto u = tx.Query("SELECT id, preferences FROM users WHERE email = ?", {*email});
    if (!u) return std::unexpected(u.error());
    user = u->front().Text(0);
    preferences = u->front().Text(1);

    // A known device keeps its id and created_at; only its name, system, version and last-seen
    // time are refreshed.
    if (auto i = tx.Exec(
            "INSERT INTO devices (id, user_id, uid, name, os, app_version, created_at, last_seen_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (user_id, uid) DO UPDATE SET "
            "name = excluded.name, os = excluded.os, app_version = excluded.app_version, "
            "last_seen_at = excluded.last_seen_at",
            {*device_id, user, uid, name, os, version, now, now});
        !i)
      return std::unexpected(i.error());
    auto d = tx.Query("SELECT id FROM devices WHERE user_id = ? AND uid = ?", {user, uid});
    if (!d) return std::unexpected(d.error());
    stored_device = d->front().Text(0);
    // A device signs in once: a new sign-in ends its earlier sessions.
    if (auto e = tx.Exec("UPDATE sessions SET ended_at = ? WHERE device_id = ? AND ended_at IS NULL",
                         {now, stored_device});
        !e)
      return std::unexpected(e.error());
    const int64_t refresh_expires =
        now + std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshLifetime).count();
    // Must come after the update that ends the device's earlier sessions, which would otherwise
    // match this row too and end it at once.
    auto i = tx.Exec(
        "INSERT INTO sessions (id, user_id, device_id, access_hash, access_expires_at, "
        "refresh_hash, refresh_expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {*session_id, user, stored_device, Sha256Hex(tokens->access), tokens->access_expires_ms,
         Sha256Hex(tokens->refresh), refresh_expires, now});
    if (!i) return std::unexpected(i.error());
    return Ok();
  });
  if (!s) return Internal(s.error());
  // As in SendCode, only after the commit, and only if this call queued an alert.
  if (alerted && options_.mail_queued) options_.mail_queued();
  if (outcome == Outcome::kBadCode) return ErrorReply(400, "invalid_code", kMsgBadCode);
  if (outcome == Outcome::kExhausted) return ErrorReply(400, "code_exhausted", kMsgCodeExhausted);

  json answer = TokensJson(*tokens, stored_device);
  answer["user"] = json{{"id", user}, {"email", *email}};
  answer["preferences"] = PreferencesJson(preferences);
  return JsonReply(answer);
}

Reply Service::Refresh(std::string_view body) {
  const auto request = ParseObject(body);
  if (!request) return ErrorReply(400, "bad_request", kMsgBadRequest);
  const std::string token = StringMember(*request, "refresh_token");
  if (token.empty()) return ErrorReply(401, "unauthorized", kMsgUnauthorized);
  const std::string hash = Sha256Hex(token);
  const int64_t now = NowMs();
  auto tokens = NewTokens(now);
  if (!tokens) return Internal(tokens.error());

  // Stays empty unless a live session was found, which is how the code after the transaction tells
  // a 401 from a success.
  std::optional<std::string> device;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    auto live = tx.Query(
        "SELECT id, device_id FROM sessions WHERE refresh_hash = ? AND ended_at IS NULL AND "
        "refresh_expires_at > ?",
        {hash, now});
    if (!live) return std::unexpected(live.error());
    if (live->empty()) {
      // A refresh token that was already exchanged is presented again: someone holds a
      // copy, so the session it belongs to ends for both.
      auto retired = tx.Query("SELECT session_id FROM retired_tokens WHERE hash = ?", {hash});
      if (!retired) return std::unexpected(retired.error());
      if (!retired->empty()) {
        auto e = tx.Exec("UPDATE sessions SET ended_at = ? WHERE id = ? AND ended_at IS NULL",
                         {now, retired->front().Text(0)});
        if (!e) return std::unexpected(e.error());
      }
      // Ok and not an error, so that the end of the session written above is committed although
      // the caller gets a 401.
      return Ok();
    }
    const std::string session = live->front().Text(0);
    device = live->front().Text(1);
    const int64_t refresh_expires =
        now + std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshLifetime).count();
    // The session row keeps its id and gets new hashes, so the previous access token stops working
    // at once, even before its expiry. Each exchange also moves the refresh deadline forward, so a
    // session in regular use does not run out.
    auto u = tx.Exec(
        "UPDATE sessions SET access_hash = ?, access_expires_at = ?, refresh_hash = ?, "
        "refresh_expires_at = ? WHERE id = ?",
        {Sha256Hex(tokens->access), tokens->access_expires_ms, Sha256Hex(tokens->refresh),
         refresh_expires, session});
    if (!u) return std::unexpected(u.error());
    // Remembers the token just replaced; the lookup above needs this row to recognise it when it
    // is presented again.
    auto r = tx.Exec("INSERT INTO retired_tokens (hash, session_id, retired_at) VALUES (?, ?, ?)",
                     {hash, session, now});
    if (!r) return std::unexpected(r.error());
    auto seen = tx.Exec("UPDATE devices SET last_seen_at = ? WHERE id = ?", {now, *device});
    if (!seen) return std::unexpected(seen.error());
    return Ok();
  });
  if (!s) return Internal(s.error());
  if (!device) return ErrorReply(401, "unauthorized", kMsgUnauthorized);
  return JsonReply(TokensJson(*tokens, *device));
}

// Runs in the caller's transaction, so it can be combined with other work there. An unknown, ended
// or expired token gives an empty optional, not an error. It only reports through stale that the
// last-seen time is due; writing it is left to the caller.
Result<std::optional<Service::Session>> Service::FindSession(Tx& tx, std::string_view token_hash,
                                                             int64_t now, bool* stale) {
  *stale = false;
  if (token_hash.empty()) return std::optional<Session>();
  auto rows = tx.Query(
      "SELECT s.id, s.user_id, s.device_id, u.email, u.preferences, d.name, d.last_seen_at "
      "FROM sessions s JOIN users u ON u.id = s.user_id JOIN devices d ON d.id = s.device_id "
      "WHERE s.access_hash = ? AND s.ended_at IS NULL AND s.access_expires_at > ?",
      {std::string(token_hash), now});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<Session>();
  const Row& r = rows->front();
  // Once a minute is enough for "last seen", and spares a write per event.
  *stale = now - r.Int(6) >= kMinuteMs;
  // Filled by position, so the first six columns of the SELECT must stay in the order of Session's
  // members. The seventh, last_seen_at, serves only for stale.
  return Session{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)};
}

Result<std::optional<Service::Session>> Service::Authenticate(std::string_view token_hash) {
  if (token_hash.empty()) return std::optional<Session>();
  const int64_t now = NowMs();
  std::optional<Session> session;
  bool stale = false;
  auto s = db_.Transact(
      [&](Tx& tx) -> Status {
        auto found = FindSession(tx, token_hash, now, &stale);
        if (!found) return std::unexpected(found.error());
        session = std::move(*found);
        return Ok();
      },
      Access::kRead);
  if (!s) return std::unexpected(s.error());
  // A write of its own: a read transaction that turns into a write cannot wait for
  // another writer on SQLite, it fails at once.
  if (session && stale) {
    s = db_.Transact([&](Tx& tx) -> Status {
      // The last condition keeps the time from moving backwards when a parallel request with a
      // later clock reading has written first.
      auto u = tx.Exec("UPDATE devices SET last_seen_at = ? WHERE id = ? AND last_seen_at < ?",
                       {now, session->device_id, now});
      if (!u) return std::unexpected(u.error());
      return Ok();
    });
    if (!s) return std::unexpected(s.error());
  }
  return session;
}

// Ends only this session and keeps the device's row. Me then leaves the device out, since it lists
// those with a live session.
Reply Service::Logout(const Session& session) {
  auto s = db_.Transact([&](Tx& tx) -> Status {
    auto e = tx.Exec("UPDATE sessions SET ended_at = ? WHERE id = ?", {NowMs(), session.session_id});
    if (!e) return std::unexpected(e.error());
    return Ok();
  });
  if (!s) return Internal(s.error());
  return JsonReply(json::object());
}

Reply Service::Me(const Session& session) {
  const int64_t now = NowMs();
  json devices = json::array();
  int64_t daily = 0;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    // Devices still signed in; a removed or signed-out one leaves the list.
    auto rows = tx.Query(
        "SELECT d.id, d.name, d.os, d.last_seen_at FROM devices d WHERE d.user_id = ? AND "
        "EXISTS (SELECT 1 FROM sessions s WHERE s.device_id = d.id AND s.ended_at IS NULL AND "
        "s.refresh_expires_at > ?) ORDER BY d.created_at, d.id",
        {session.user_id, now});
    if (!rows) return std::unexpected(rows.error());
    for (const Row& r : *rows) {
      devices.push_back(json{{"id", r.Text(0)},
                             {"name", r.Text(1)},
                             {"os", r.Text(2)},
                             {"last_seen_at", FormatMs(r.Int(3))}});
    }
    // Each event mail is an event's: counted from the events' index, without a read of
    // the mail queue.
    auto count =
        tx.Query("SELECT COUNT(notification_id) FROM events WHERE user_id = ? AND received_at > ?",
                 {session.user_id, now - 24 * kHourMs});
    if (!count) return std::unexpected(count.error());
    // COUNT of a column skips nulls, so events that caused no mail are left out. The window is the
    // last 24 hours, not the calendar day.
    daily = count->front().Int(0);
    return Ok();
  }, Access::kRead);
  if (!s) return Internal(s.error());
  return JsonReply(json{{"user", {{"id", session.user_id}, {"email", session.email}}},
                        {"preferences", PreferencesJson(session.preferences)},
                        {"usage", {{"daily", daily}}},
                        {"devices", devices},
                        {"current_device_id", session.device_id}});
}

Reply Service::SavePreferences(const Session& session, std::string_view body) {
  const auto request = ParseObject(body);
  if (!request) return ErrorReply(400, "bad_request", kMsgBadRequest);
  // Defaults, then the stored values, then the request are decoded into the same object, so a
  // PATCH that names one setting leaves the others as they were.
  protocol::Preferences p;
  if (auto current = ParseObject(session.preferences)) {
    (void)protocol::DecodePreferences(*current, p);
  }
  // The range is checked on the merged result, with 0 and kMaxMinDuration both allowed. Nothing is
  // written when it fails.
  if (!protocol::DecodePreferences(*request, p) || p.min_duration < 0 ||
      p.min_duration > protocol::kMaxMinDuration) {
    return ErrorReply(422, "invalid_preferences", kMsgBadPreferences);
  }
  const std::string stored = protocol::EncodePreferences(p);
  auto s = db_.Transact([&](Tx& tx) -> Status {
    auto u = tx.Exec("UPDATE users SET preferences = ? WHERE id = ?", {stored, session.user_id});
    if (!u) return std::unexpected(u.error());
    return Ok();
  });
  if (!s) return Internal(s.error());
  // Already encoded JSON, so it goes out as it is: the client sees exactly what was saved.
  return {200, stored};
}

Reply Service::RemoveDevice(const Session& session, std::string_view id) {
  int64_t ended = 0;
  bool found = false;
  auto s = db_.Transact([&](Tx& tx) -> Status {
    // The account is part of the lookup, so another user's device gets the same 404 as one that
    // does not exist.
    auto d = tx.Query("SELECT id FROM devices WHERE id = ? AND user_id = ?",
                      {std::string(id), session.user_id});
    if (!d) return std::unexpected(d.error());
    found = !d->empty();
    if (!found) return Ok();
    auto e = tx.Exec("UPDATE sessions SET ended_at = ? WHERE device_id = ? AND ended_at IS NULL",
                     {NowMs(), std::string(id)});
    if (!e) return std::unexpected(e.error());
    // Exec returns the number of rows changed. Removing a device a second time therefore succeeds
    // with 0 ended sessions, as its row stays and only its sessions end; a later sign-in with the
    // same uid gets the same device id.
    ended = *e;
    return Ok();
  });
  if (!s) return Internal(s.error());
  if (!found) return ErrorReply(404, "device_not_found", kMsgNoDevice);
  return JsonReply(json{{"ended_sessions", ended}});
}

}  // namespace quillmark::server
