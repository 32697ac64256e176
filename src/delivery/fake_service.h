// An in-process stand-in for the cloud notification service, for tests: a plain HTTP
// server on 127.0.0.1 with a small model of the service (codes, sessions, preferences,
// events, devices) and scripted answers that take precedence over the model, for faults
// of every kind (any status or body, oversized bodies, redirects, stalls, dropped
// connections). Each connection carries one exchange and is then closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/net.h"
#include "protocol/event.h"
#include "protocol/preferences.h"

namespace quillmark::delivery {

// An event as the tests post it: a Claude Code turn of project "shop", session "s1".
protocol::Event TestEvent(const std::string& id, std::string_view type, Time finished_at);

class FakeService {
 public:
  struct Request {
    std::string method;
    std::string target;                          // as sent, query included
    std::string path;                            // target without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lower_name) const {
      auto it = headers.find(lower_name);
      return it == headers.end() ? std::string() : it->second;
    }
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Length
    std::chrono::milliseconds delay{0};                        // before anything is sent
    bool stall = false;       // never answer: the connection stays open until the client leaves
    bool stall_body = false;  // send the head and half the body, then stall
    bool drop = false;        // close the connection without a word

    static Answer JSON(int status, const nlohmann::json& body);
    // {"error": code, "message": message}
    static Answer Error(int status, const std::string& code, const std::string& message);
  };

  struct Session {
    std::string access_token;
    std::string refresh_token;
    int64_t expires_at = 0;  // Unix milliseconds
    std::string device_id;
    std::string user_id;
  };

  // Listens on a free loopback port and serves until destroyed.
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  // Answers the next request to method and path (no query) with a, before the model;
  // several scripted answers for one route are used in order, once each.
  void Script(const std::string& method, const std::string& path, Answer a);
  // Answers every request, whatever its route, with a until cleared (drop it with
  // std::nullopt). Scripted answers for a route still come first.
  void AnswerAll(std::optional<Answer> a);

  std::vector<Request> requests();
  size_t Count(const std::string& method, const std::string& path);
  void ClearRequests();
  // Answers the client stopped reading before they were sent in full.
  size_t AnswersCutShort();

  // The model.
  // The code last mailed to an address by POST /v1/auth/code; empty when none.
  std::string CodeFor(const std::string& email);
  // The nonce that request answered, which verifying the code needs.
  std::string NonceFor(const std::string& email);
  // A signed-in session for the address (its account is made when new), as a sign-in
  // would have created it.
  Session SignIn(const std::string& email, const std::string& device_uid = "device");
  // The event history lists every event as held back for reason ("short_task", ...);
  // empty: as sent.
  void HoldBackEvents(std::string reason);
  // How long new access tokens live (15 minutes unless set).
  void SetAccessLifetime(std::chrono::milliseconds lifetime);
  // Every access token issued so far is refused from now on (refresh tokens still work).
  void ExpireAccessTokens();
  // Every session ends: access and refresh tokens are refused.
  void RevokeSessions();
  // The events posted by the account, in arrival order (duplicates of an event id once).
  std::vector<nlohmann::json> Events(const std::string& user_id);
  // Their event ids, in the same order.
  std::vector<std::string> EventIDs(const std::string& user_id);
  protocol::Preferences PreferencesOf(const std::string& user_id);
  std::string UserID(const std::string& email);

 private:
  struct User {
    std::string id;
    std::string email;
    protocol::Preferences preferences;
    std::vector<nlohmann::json> events;
  };
  struct DeviceRecord {
    std::string id, user_id, uid, name, os, app_version, last_seen_at;
  };

  void Serve();
  void HandleConnection(std::shared_ptr<platform::Socket> conn);
  Answer Route(const Request& r);  // the model; needs mu_
  Session* Bearer(const Request& r);
  Session Issue(const std::string& user_id, const std::string& device_id);
  User& UserFor(const std::string& email);
  std::string NextID(const std::string& prefix);
  void Wait(std::chrono::milliseconds d);  // returns early when the service stops

  int port_ = 0;
  platform::Socket listener_;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<std::shared_ptr<platform::Socket>> open_;
  std::vector<Request> requests_;
  std::map<std::pair<std::string, std::string>, std::deque<Answer>> scripted_;
  std::optional<Answer> answer_all_;
  size_t cut_short_ = 0;

  std::map<std::string, User> users_;  // by e-mail
  std::map<std::string, std::string> codes_;
  std::map<std::string, std::string> nonces_;  // the code request's, as verifying needs it
  std::vector<Session> sessions_;
  std::vector<DeviceRecord> devices_;
  std::map<std::string, std::string> notifications_;  // id → status
  std::chrono::milliseconds access_lifetime_{15 * 60 * 1000};
  std::string held_back_;  // the history's reason for every event; empty: sent
  uint64_t counter_ = 0;
};

}  // namespace quillmark::delivery
