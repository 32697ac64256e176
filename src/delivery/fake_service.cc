/*
 * Runs a loopback HTTP server whose acceptor thread gives each connection a worker of its own. The
 * worker reads one request, records it, picks an answer and sends it. A scripted answer for the
 * route wins, then the blanket answer, then Route(), which works on the in-memory accounts,
 * sessions, devices and events. One mutex, mu_, guards the request log, the scripts, the model and
 * the stop flag. Public methods that touch this state take it themselves, while Route() and the
 * helpers it calls expect it to be held already.
 */
#include "delivery/fake_service.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "base/json_decode.h"
#include "base/rfc3339.h"
#include "protocol/service.h"

namespace quillmark::delivery {

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kIOLimit = 30s;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The cast to unsigned char matters because std::tolower is undefined for negative values, which
// bytes above 0x7F would be where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Decodes %XX only when two hex digits follow, so "a%2Fb" becomes "a/b" while "a%2" and "a%zz"
// pass through unchanged. A '+' is left alone, as this is for paths and not form data.
std::string PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16));
      // Skips the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Compact output. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// would throw out of a worker thread and end the process.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json PreferencesJSON(const protocol::Preferences& p) {
  return json::parse(protocol::EncodePreferences(p));
}

// A body that did not parse, is not an object, lacks the key or holds another type there all give
// the empty string, so callers need only one check.
std::string StringMember(const std::optional<json>& body, const char* key) {
  if (!body || !body->is_object()) return {};
  const json* v = FindMember(*body, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

FakeService::Answer FakeService::Answer::JSON(int status, const json& body) {
  return Answer{.status = status, .body = Dump(body)};
}

FakeService::Answer FakeService::Answer::Error(int status, const std::string& code,
                                               const std::string& message) {
  return Answer{.status = status, .body = protocol::EncodeServiceError(code, message)};
}

FakeService::FakeService() {
  // Port 0 lets the system choose a free port, which is then read back for url().
  auto l = platform::ListenLoopback(0);
  if (!l) std::abort();
  listener_ = std::move(*l);
  port_ = static_cast<int>(platform::LocalPort(listener_).value_or(0));
  // Started in the body, not in the initializer list: acceptor_ is declared before mu_ and the
  // other members Serve() uses, so an earlier start could touch them before they are constructed.
  acceptor_ = std::thread([this] { Serve(); });
}

// Stops in a fixed order: raise the flag and shut down the open connections, wake the waiters, end
// the acceptor, then join the workers.
FakeService::~FakeService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& s : open_) s->Shutdown();
  }
  stopped_cv_.notify_all();
  listener_.Shutdown();
  acceptor_.join();
  // Taken only after the acceptor has ended, since it is the thread that appends here. The joins
  // run without mu_ because each worker needs that lock to remove its connection from open_ on the
  // way out.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::Script(const std::string& method, const std::string& path, Answer a) {
  std::lock_guard lock(mu_);
  scripted_[{method, path}].push_back(std::move(a));
}

void FakeService::AnswerAll(std::optional<Answer> a) {
  std::lock_guard lock(mu_);
  answer_all_ = std::move(a);
}

std::vector<FakeService::Request> FakeService::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t FakeService::Count(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const Request& r) { return r.method == method && r.path == path; }));
}

size_t FakeService::AnswersCutShort() {
  std::lock_guard lock(mu_);
  return cut_short_;
}

void FakeService::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Sleeps up to d, but gives up mu_ while waiting, so other connections go on being served. The
// predicate makes it ignore wake-ups that are not the stop.
void FakeService::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeService::Serve() {
  for (;;) {
    auto conn = platform::Accept(listener_);
    // Testing stopping_ and adding to open_ under one lock leaves no gap: a new connection is
    // either listed before the destructor walks open_, and so gets shut down, or is refused here.
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (!conn) {
      stopped_cv_.wait_for(lock, 10ms);  // a passing failure (too many open files)
      continue;
    }
    auto shared = std::make_shared<platform::Socket>(std::move(*conn));
    open_.push_back(shared);
    workers_.emplace_back([this, shared] { HandleConnection(shared); });
  }
}

void FakeService::HandleConnection(std::shared_ptr<platform::Socket> conn) {
  // Runs on every return path below. Removing the socket from open_ and closing it under mu_ keeps
  // the destructor from calling Shutdown() on a socket that is being closed. No path may still
  // hold mu_ when this runs, as the mutex is not recursive.
  struct Forget {
    FakeService* self;
    std::shared_ptr<platform::Socket> conn;
    ~Forget() {
      std::lock_guard lock(self->mu_);
      std::erase(self->open_, conn);
      conn->Close();
    }
  } forget{this, conn};

  // One deadline covers the head and the body together, so a client that trickles bytes cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + kIOLimit;
  std::string data;
  char buf[65536];
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked only while the blank line is still missing, so body bytes that arrive along with the
    // head do not count against the limit.
    if (data.size() > kMaxHead) return;
    auto n = platform::Recv(*conn, buf, sizeof buf, deadline);
    if (!n || *n == 0) return;
    data.append(buf, *n);
  }
  Request r;
  // A view into data, which must therefore stay unchanged until the headers are parsed.
  std::string_view head(data.data(), head_end);
  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The target lies between the first and the last space. For "GET /a?x=1 HTTP/1.1" these are at 3
  // and 10, giving the target "/a?x=1" and the path "/a". A line with fewer than two spaces ends
  // the connection unanswered and unrecorded.
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.path = r.target.substr(0, r.target.find('?'));
  // pos sits on the CRLF before each header. The head excludes the closing blank line, so the last
  // header finds no further CRLF and ends the loop. Lines without a colon are skipped, and a
  // repeated name keeps its last value.
  for (size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    std::string_view h =
        head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    if (auto colon = h.find(':'); colon != std::string_view::npos) {
      r.headers[Lower(std::string(h.substr(0, colon)))] = Trim(h.substr(colon + 1));
    }
    pos = end;
  }
  // A missing or non-numeric length reads as 0, which leaves the body empty.
  const size_t length = std::strtoul(r.header("content-length").c_str(), nullptr, 10);
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    auto n = platform::Recv(*conn, buf, sizeof buf, deadline);
    if (!n || *n == 0) return;
    r.body.append(buf, *n);
  }
  // Drops any bytes received beyond the declared length.
  r.body.resize(std::min(r.body.size(), length));

  Answer a;
  {
    std::lock_guard lock(mu_);
    // Logged before the answer is chosen, so requests that are later delayed, stalled or dropped
    // still show up in requests() and Count().
    requests_.push_back(r);
    auto it = scripted_.find({r.method, r.path});
    // A used-up script leaves an empty queue in the map, hence the second test.
    if (it != scripted_.end() && !it->second.empty()) {
      a = std::move(it->second.front());
      it->second.pop_front();
    } else if (answer_all_) {
      a = *answer_all_;
    } else {
      a = Route(r);
    }
  }

  // mu_ has been released by now; Wait() takes it itself, and a slow answer does not block the
  // others.
  if (a.delay.count() > 0) Wait(a.delay);
  if (a.drop) return;
  // A stalled answer keeps the connection open until the client gives up or we stop.
  auto stall = [&] {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      // Reads in 100 ms slices so that stopping_ is looked at regularly. Received bytes are
      // discarded, a timeout starts the next round, and any other error ends the stall.
      auto n = platform::Recv(*conn, buf, sizeof buf, std::chrono::steady_clock::now() + 100ms);
      if (n && *n == 0) return;  // the client closed
      if (!n && n.error().message() != platform::kTimedOut) return;
    }
  };
  if (a.stall) return stall();

  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
  bool has_type = false;
  // A content type given by the answer, in whatever case, suppresses the JSON default below.
  for (const auto& [name, value] : a.headers) {
    has_type = has_type || Lower(name) == "content-type";
    out += name + ": " + value + "\r\n";
  }
  if (!has_type && !a.body.empty()) out += "Content-Type: application/json\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  const auto send_deadline = std::chrono::steady_clock::now() + kIOLimit;
  // The head already promises the full Content-Length, so a 10-byte body sends 5 bytes and leaves
  // the client waiting for the rest.
  if (a.stall_body) {
    if (platform::SendAll(*conn, out, std::string_view(a.body).substr(0, a.body.size() / 2),
                          send_deadline)) {
      stall();
    }
    return;
  }
  // Only ordinary answers count as cut short; a failed send in the stall_body case above does not.
  if (!platform::SendAll(*conn, out, a.body, send_deadline)) {
    std::lock_guard lock(mu_);
    ++cut_short_;
  }
  conn->Shutdown();
}

// One counter serves all prefixes, so numbers are not consecutive per kind. A first SignIn() on a
// fresh service yields usr_1, dev_2, acc_3 and ref_4.
std::string FakeService::NextID(const std::string& prefix) {
  return prefix + std::to_string(++counter_);
}

// The reference stays valid while other accounts are added, since std::map does not move its
// elements.
FakeService::User& FakeService::UserFor(const std::string& email) {
  auto it = users_.find(email);
  if (it != users_.end()) return it->second;
  User u;
  u.id = NextID("usr_");
  u.email = email;
  return users_.emplace(email, std::move(u)).first->second;
}

// Returns a copy, because a later push_back may move the stored session.
FakeService::Session FakeService::Issue(const std::string& user_id, const std::string& device_id) {
  Session s;
  s.access_token = NextID("acc_");
  s.refresh_token = NextID("ref_");
  s.expires_at = NowMillis() + access_lifetime_.count();
  s.device_id = device_id;
  s.user_id = user_id;
  sessions_.push_back(s);
  return s;
}

// Matches the token after the 7 characters of "Bearer " and requires that it has not expired. The
// empty-token test matters: signed-out and rotated sessions stay in the list with cleared tokens.
// The pointer goes stale once sessions_ grows or is cleared.
FakeService::Session* FakeService::Bearer(const Request& r) {
  const std::string auth = r.header("authorization");
  if (!auth.starts_with("Bearer ")) return nullptr;
  const std::string token = auth.substr(7);
  for (auto& s : sessions_) {
    if (!token.empty() && s.access_token == token && NowMillis() < s.expires_at) return &s;
  }
  return nullptr;
}

FakeService::Answer FakeService::Route(const Request& r) {
  const auto body = ParseJSON(r.body);
  const std::string& p = r.path;
  auto tokens_json = [](const Session& s) {
    return json{{"access_token", s.access_token},
                {"refresh_token", s.refresh_token},
                {"expires_at", s.expires_at},
                {"device_id", s.device_id}};
  };

  // The three auth routes come before the bearer check, as their callers may have no valid access
  // token.
  if (r.method == "POST" && p == protocol::kAuthCodePath) {
    const std::string email = StringMember(body, "email");
    if (email.find('@') == std::string::npos) {
      return Answer::Error(400, "invalid_email", "请输入有效的邮箱地址");
    }
    // Always six digits, from 100000 to 999999, and predictable. On a fresh service the first
    // request gives "100000" with nonce cn_2, the second "115838" (2 * 7919 = 15838) with cn_4. A
    // new request replaces the address's earlier code and nonce.
    codes_[email] = std::to_string(100000 + (counter_++ * 7919) % 900000);
    nonces_[email] = NextID("cn_");
    return Answer::JSON(200, json{{"ok", true}, {"nonce", nonces_[email]}});
  }
  if (r.method == "POST" && p == protocol::kAuthVerifyPath) {
    const std::string email = StringMember(body, "email");
    auto code = codes_.find(email);
    if (code == codes_.end() || code->second != StringMember(body, "code") ||
        nonces_[email] != StringMember(body, "nonce")) {
      return Answer::Error(400, "invalid_code", "验证码错误或已过期");
    }
    // A code works once; a failed attempt leaves it in place for another try.
    codes_.erase(code);
    User& u = UserFor(email);
    const json* dev = body ? FindMember(*body, "device") : nullptr;
    auto field = [&](const char* k) {
      const json* v = dev != nullptr && dev->is_object() ? FindMember(*dev, k) : nullptr;
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    // Positional, so the values must follow the field order of DeviceRecord. Each sign-in adds a
    // new record, even for a uid seen before.
    DeviceRecord d{NextID("dev_"),      u.id,        field("uid"),
                   field("name"),       field("os"), field("app_version"),
                   FormatRFC3339(Now())};
    devices_.push_back(d);
    json answer = tokens_json(Issue(u.id, d.id));
    answer["user"] = json{{"id", u.id}, {"email", u.email}};
    answer["preferences"] = PreferencesJSON(u.preferences);
    return Answer::JSON(200, answer);
  }
  if (r.method == "POST" && p == protocol::kAuthRefreshPath) {
    const std::string token = StringMember(body, "refresh_token");
    // The expiry time is not consulted, so a refresh token outlives its access token.
    for (auto& s : sessions_) {
      if (!token.empty() && s.refresh_token == token) {
        // Both tokens rotate; the old ones stop working.
        Session fresh = s;
        s.refresh_token.clear();
        s.access_token.clear();
        fresh.access_token = NextID("acc_");
        fresh.refresh_token = NextID("ref_");
        fresh.expires_at = NowMillis() + access_lifetime_.count();
        // May reallocate sessions_ and invalidate both s and the loop, so s is copied and cleared
        // beforehand and the function returns right after.
        sessions_.push_back(fresh);
        return Answer::JSON(200, tokens_json(fresh));
      }
    }
    return Answer::Error(401, "invalid_refresh_token", "登录已过期，请重新登录");
  }

  // From here on every route needs a live session. Nothing below adds to sessions_, so s stays
  // valid.
  Session* s = Bearer(r);
  if (s == nullptr) return Answer::Error(401, "unauthorized", "请先登录");
  const std::string user_id = s->user_id;
  User* u = nullptr;
  // users_ is keyed by address while a session holds only the user id, hence the scan.
  for (auto& [email, user] : users_) {
    if (user.id == user_id) u = &user;
  }
  if (u == nullptr) return Answer::Error(401, "unauthorized", "请先登录");
  for (auto& d : devices_) {
    if (d.id == s->device_id) d.last_seen_at = FormatRFC3339(Now());
  }

  if (r.method == "POST" && p == protocol::kAuthLogoutPath) {
    s->access_token.clear();
    s->refresh_token.clear();
    return Answer::JSON(200, json::object());
  }
  if (r.method == "GET" && p == protocol::kMePath) {
    json devices = json::array();
    for (const auto& d : devices_) {
      if (d.user_id == user_id) {
        devices.push_back(
            json{{"id", d.id}, {"name", d.name}, {"os", d.os}, {"last_seen_at", d.last_seen_at}});
      }
    }
    return Answer::JSON(200, json{{"user", json{{"id", u->id}, {"email", u->email}}},
                                  {"preferences", PreferencesJSON(u->preferences)},
                                  {"devices", devices},
                                  {"current_device_id", s->device_id}});
  }
  if (r.method == "PATCH" && p == protocol::kPreferencesPath) {
    // Decoding into a copy leaves the stored preferences untouched when the body is rejected.
    protocol::Preferences prefs = u->preferences;
    if (!body || !body->is_object() || !protocol::DecodePreferences(*body, prefs)) {
      return Answer::Error(422, "invalid_preferences", "偏好设置无效");
    }
    u->preferences = prefs;
    return Answer::JSON(200, PreferencesJSON(prefs));
  }
  if (r.method == "POST" && p == protocol::kEventsPath) {
    const std::string id = StringMember(body, "event_id");
    // A non-empty id also proves that body holds a JSON object, which the dereference below and
    // the later value() calls rely on.
    if (id.empty()) return Answer::Error(422, "invalid_event", "事件格式无效");
    const bool seen = std::any_of(u->events.begin(), u->events.end(),
                                  [&](const json& e) { return e.value("event_id", "") == id; });
    // A repeated id gets the same "queued" reply but keeps the first version of the event.
    if (!seen) u->events.push_back(*body);
    return Answer::JSON(200, json{{"event_id", id}, {"status", "queued"}});
  }
  if (r.method == "GET" && p == protocol::kEventsPath) {
    json list = json::array();
    // Newest first, the reverse of Events().
    for (auto it = u->events.rbegin(); it != u->events.rend(); ++it) {
      list.push_back(json{{"event_id", it->value("event_id", "")},
                          {"event_type", it->value("event_type", "")},
                          {"agent", it->value("agent", "")},
                          {"project", it->value("project", "")},
                          {"duration_seconds", it->value("duration_seconds", json())},
                          {"finished_at", it->value("finished_at", "")},
                          {"status", held_back_.empty() ? "sent" : "suppressed"},
                          {"reason", held_back_}});
    }
    return Answer::JSON(200, json{{"events", list}});
  }
  if (r.method == "POST" && p == protocol::kTestMailPath) {
    const std::string id = NextID("ntf_");
    notifications_[id] = "sent";
    return Answer::JSON(200, json{{"notification_id", id}});
  }
  if (r.method == "GET" && p.starts_with(protocol::kNotificationsPrefix)) {
    auto it = notifications_.find(PathUnescape(p.substr(protocol::kNotificationsPrefix.size())));
    if (it == notifications_.end()) return Answer::Error(404, "not_found", "通知不存在");
    return Answer::JSON(200, json{{"status", it->second}});
  }
  if (r.method == "DELETE" && p.starts_with(protocol::kDevicesPrefix)) {
    const std::string id = PathUnescape(p.substr(protocol::kDevicesPrefix.size()));
    // Another account's device gives the same 404 as an unknown one.
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const DeviceRecord& d) {
      return d.id == id && d.user_id == user_id;
    });
    if (it == devices_.end()) return Answer::Error(404, "not_found", "设备不存在");
    devices_.erase(it);
    return Answer::JSON(200, json::object());
  }
  return Answer::Error(404, "not_found", "404 page not found");
}

std::string FakeService::NonceFor(const std::string& email) {
  std::lock_guard lock(mu_);
  auto it = nonces_.find(email);
  return it == nonces_.end() ? std::string() : it->second;
}

std::string FakeService::CodeFor(const std::string& email) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(email);
  return it == codes_.end() ? std::string() : it->second;
}

// Skips the code and nonce steps but uses the same helpers as the verify route, so the tokens work
// on every route.
FakeService::Session FakeService::SignIn(const std::string& email, const std::string& device_uid) {
  std::lock_guard lock(mu_);
  User& u = UserFor(email);
  DeviceRecord d{NextID("dev_"), u.id,      device_uid,          "test device",
                 "linux",        "0.1.5.5", FormatRFC3339(Now())};
  devices_.push_back(d);
  return Issue(u.id, d.id);
}

void FakeService::HoldBackEvents(std::string reason) {
  std::lock_guard lock(mu_);
  held_back_ = std::move(reason);
}

// Applies to tokens issued or refreshed afterwards; existing sessions keep their expiry time.
void FakeService::SetAccessLifetime(std::chrono::milliseconds lifetime) {
  std::lock_guard lock(mu_);
  access_lifetime_ = lifetime;
}

void FakeService::ExpireAccessTokens() {
  std::lock_guard lock(mu_);
  // Zero lies before any current time, so Bearer() refuses these tokens, while the refresh route
  // does not look at this field.
  for (auto& s : sessions_) s.expires_at = 0;
}

// Accounts, devices and events remain, so signing in again finds the same user.
void FakeService::RevokeSessions() {
  std::lock_guard lock(mu_);
  sessions_.clear();
}

std::vector<json> FakeService::Events(const std::string& user_id) {
  std::lock_guard lock(mu_);
  for (const auto& [email, u] : users_) {
    if (u.id == user_id) return u.events;
  }
  return {};
}

protocol::Event TestEvent(const std::string& id, std::string_view type, Time finished_at) {
  protocol::Event e;
  e.event_id = id;
  e.type = std::string(type);
  e.agent = "claude";
  e.project = "shop";
  e.session_id = "s1";
  e.finished_at = finished_at;
  return e;
}

// Takes no lock itself: Events() does and returns a copy, and locking mu_ here as well would
// deadlock.
std::vector<std::string> FakeService::EventIDs(const std::string& user_id) {
  std::vector<std::string> ids;
  for (const auto& e : Events(user_id)) ids.push_back(e.value("event_id", ""));
  return ids;
}

// An unknown id yields default preferences, which cannot be told apart from an account that never
// changed them.
protocol::Preferences FakeService::PreferencesOf(const std::string& user_id) {
  std::lock_guard lock(mu_);
  for (const auto& [email, u] : users_) {
    if (u.id == user_id) return u.preferences;
  }
  return {};
}

std::string FakeService::UserID(const std::string& email) {
  std::lock_guard lock(mu_);
  auto it = users_.find(email);
  return it == users_.end() ? std::string() : it->second.id;
}

}  // namespace quillmark::delivery
