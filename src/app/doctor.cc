// "Why did no mail come?": each link between an agent's hook and a mail, checked in the
// order a hook travels, each failing one with what to do about it.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/registry.h"
#include "app/app.h"
#include "base/url.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "protocol/agents.h"
#include "protocol/runtime_file.h"
#include "protocol/service.h"
#include "relay/endpoint_file.h"
#include "relay/http_request.h"

namespace quillmark::app {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Applies to each probe on its own, the relay exchange and the /healthz request, so it does not
// bound the whole report. The account and history requests are not given it.
constexpr std::chrono::milliseconds kProbeLimit = 5s;
constexpr size_t kRecentEvents = 5;

// One row of the report. An empty agent means the row concerns the instance as a whole; "problem"
// is the one state that turns the report's ok to false.
struct Check {
  std::string id;
  std::string agent;
  std::string state;  // "ok", "warning", "problem"
  std::string title;
  std::string detail;
  std::string action;
  // Set only when an agent's hook configuration was read but its hooks are missing or altered.
  bool repair = false;
};

// The three builders leave agent empty and repair false. Diagnose fills in the agent through its
// add lambda, and sets repair by hand where it applies.
Check Fine(std::string id, std::string title, std::string detail = {}) {
  return {std::move(id), "", "ok", std::move(title), std::move(detail), "", false};
}
Check Warning(std::string id, std::string title, std::string detail, std::string action) {
  return {std::move(id), "", "warning", std::move(title), std::move(detail), std::move(action),
          false};
}
Check Problem(std::string id, std::string title, std::string detail, std::string action) {
  return {std::move(id), "", "problem", std::move(title), std::move(detail), std::move(action),
          false};
}

// Every key is written even when its text is empty, so a reader can index a row without testing
// for presence.
json Encode(const Check& c) {
  return {{"id", c.id},         {"agent", c.agent},   {"state", c.state}, {"title", c.title},
          {"detail", c.detail}, {"action", c.action}, {"repair", c.repair}};
}

// Whether relays reach this instance: runtime.json names a socket or port that answers its
// secret.
Check EndpointCheck(const std::string& startup_failure) {
  const std::string action = "重启 Quillmark；若仍失败，按上面的原因处理";
  // A recorded startup failure is reported first, because it carries the cause; looking for the
  // endpoint file would at best show a consequence of it.
  if (!startup_failure.empty()) {
    return Problem("endpoint", "Hook 端点没有启动", startup_failure, action);
  }
  auto dir = relay::Directory();
  // Folds two failures into one result: without a directory its error is carried over and
  // ReadEndpoint is not called.
  auto endpoint = dir ? protocol::ReadEndpoint(*dir) : std::unexpected(dir.error());
  if (!endpoint) {
    return Problem("endpoint", "Hook 端点没有启动", endpoint.error().message(), action);
  }
  auto code = relay::Exchange(*endpoint, "GET", "/health", "", kProbeLimit);
  const std::string where =
      endpoint->socket.empty() ? "127.0.0.1:" + std::to_string(endpoint->port) : endpoint->socket;
  if (!code) return Problem("endpoint", "Hook 端点没有响应", where + "：" + code.error().message(), action);
  // Only 204 counts as an answer from this instance. Another program holding the port and replying
  // 200 is still reported as a problem.
  if (*code != 204) {
    return Problem("endpoint", "Hook 端点没有响应",
                   where + " 回答 HTTP " + std::to_string(*code), action);
  }
  return Fine("endpoint", "Quillmark 正在运行，Hook 端点可以接收", where);
}

}  // namespace

// Takes copies of the shared state, then adds one check after another to a list, making blocking
// requests on the way, and returns the list, the recent events and an overall verdict as JSON
// text. The order of the pushes is the order shown to the user, so a new check belongs at its
// place along the hook's path.
std::string App::Diagnose() {
  const settings::Config config = settings_->Copy();
  const std::map<std::string, Intake::LastHook> last_hook = intake_->LastHooks();
  const std::string delivery_error = worker_->LastFailure();
  std::shared_ptr<delivery::Client> client;
  std::string startup_failure, client_error;
  {
    // The lock covers only the copies. The probes below may wait for seconds, and the copied
    // shared_ptr keeps the client alive even if client_ is replaced meanwhile.
    std::lock_guard lock(mu_);
    client = client_;
    startup_failure = startup_failure_;
    client_error = client_error_;
  }
  std::vector<Check> checks;
  checks.push_back(EndpointCheck(startup_failure));

  // The service: its address, whether it answers, and the account.
  bool reachable = false;
  // False whenever there is no client, so the later code that tests signed_in may use client
  // without a null check.
  const bool signed_in = client && client->LoggedIn();
  if (!client && !client_error.empty()) {
    checks.push_back(Problem("service", "Quillmark 无法使用通知服务", client_error,
                             "按上面的原因处理后重启 Quillmark"));
  } else if (!client) {
    checks.push_back(
        Problem("service", "未配置 Quillmark 通知服务地址", "",
                "登录时填写通知服务地址（quillmark login 邮箱，或页面上的“邮箱登录”）"));
  } else {
    // A service on this computer is no cloud: it is named, and mended, as what it is.
    auto parts = SplitURL(client->base_url());
    // Chooses wording only. An address that cannot be split counts as not local and gets the cloud
    // texts.
    const bool local =
        parts && (parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "::1");
    auto http = services_.http ? services_.http : platform::NewHttpClient();
    platform::HttpRequest probe{.method = "GET", .url = client->base_url() + "/healthz"};
    probe.timeout = kProbeLimit;
    auto answer = http->Do(probe, 4096);
    if (!answer) {
      checks.push_back(Problem(
          "service", local ? "无法连接本机的通知服务" : "无法连接 Quillmark 云端",
          client->base_url() + "：" + answer.error().error.message(),
          local ? "启动本机的通知服务（quillmark-server）；事件会留在本地队列，恢复后自动补发"
                : "检查网络和云端地址；事件会留在本地队列，恢复后自动补发"));
    } else if (answer->status >= 500) {
      // The server answered but cannot work, as with a 503. Anything below 500, even a 404, proves
      // that the service can be reached and falls to the branch below.
      checks.push_back(Problem("service",
                               local ? "本机的通知服务暂不可用" : "Quillmark 云端暂不可用",
                               client->base_url() + " 回答 HTTP " + std::to_string(answer->status),
                               "稍后再试；事件会留在本地队列，恢复后自动补发"));
    } else {
      // Gates the account request and the event history, so a service that is down is not asked
      // again.
      reachable = true;
      checks.push_back(Fine("service", local ? "本机的通知服务可以连接" : "Quillmark 云端可以连接",
                            client->base_url()));
    }
  }
  if (client) {
    // Being signed out is known locally, so it is reported whether or not the service answers.
    // With no client at all this section is skipped, since the service problem already explains
    // it.
    if (!signed_in) {
      checks.push_back(Problem("account", "尚未登录", "未登录时，Hook 产生的事件不会保存或发送",
                               "登录账号（quillmark login 邮箱）"));
    } else if (reachable) {
      json me;
      auto got = client->Request("GET", protocol::kMePath, std::nullopt, delivery::Into(me));
      if (!got) {
        checks.push_back(Problem("account", "账号无法使用", got.error().message(), "重新登录账号"));
      } else {
        std::string email;
        // The request succeeded, so the account is fine even if the reply holds no usable email;
        // the detail then stays empty.
        if (auto user = me.find("user"); user != me.end() && user->is_object()) {
          if (auto e = user->find("email"); e != user->end() && e->is_string()) email = *e;
        }
        checks.push_back(Fine("account", "已登录", email));
      }
    } else {
      // A warning, because the service check has already counted the outage as the problem and
      // nothing is known to be wrong with the account.
      checks.push_back(Warning("account", "已登录", "通知服务无法连接，未能确认账号", ""));
    }
  }
  if (auto notice = CredentialNotice(); !notice.empty()) {
    checks.push_back(Fine("credentials", "登录凭据保存在仅本用户可读的文件中", notice));
  }

  // Each connected agent: its hooks, what they run, Codex's trust, the last hook.
  std::map<std::string, std::string> names;
  for (const auto& a : AgentSnapshot()) names[a.id] = a.name.empty() ? a.id : a.name;
  int connected = 0;
  // Walking the fixed list of ids, not the enabled map, gives the report a stable agent order. An
  // enabled id outside that list is neither checked nor counted.
  for (std::string_view id_view : protocol::kAgentIDs) {
    const std::string id(id_view);
    if (auto it = config.enabled.find(id); it == config.enabled.end() || !it->second) continue;
    ++connected;
    // Indexing inserts an empty name for an id that is not in the snapshot. The reference stays
    // valid, as a std::map does not move its elements.
    const std::string& name = names[id];
    // Stamps the agent on a finished check, which is what tells one agent's "hooks" row from
    // another's.
    auto add = [&](Check c) {
      c.agent = id;
      checks.push_back(std::move(c));
    };
    const std::string reconnect = "重新连接 " + name + "（quillmark connect " + id + "）";
    auto path = agents::ConfigPath(home_, id);
    auto state = path ? agents::CheckHooks(*path, executable_, id) : std::unexpected(path.error());
    if (!state) {
      // The file could not be judged, so repair stays false and only the reconnect advice is
      // given.
      add(Problem("hooks", name + " 的 Hook 配置无法读取", state.error().message(), reconnect));
    } else if (*state == agents::HookState::kExact) {
      add(Fine("hooks", name + " 的 Hook 配置完整", *path));
    } else {
      Check c = Problem("hooks",
                        *state == agents::HookState::kMissing
                            ? name + " 的配置中没有 Quillmark 的 Hook"
                            : name + " 的 Hook 配置已被改动",
                        *path, "修复：" + reconnect);
      c.repair = true;
      add(std::move(c));
    }
    if (id != "deepseek") {
      // The same executable_ is tested for each agent, so one missing program yields a problem row
      // for each connected agent that reaches this test.
      if (platform::IsExecutableFile(executable_)) {
        add(Fine("executable", name + " 的 Hook 调用的程序存在", executable_));
      } else {
        add(Problem("executable", name + " 的 Hook 调用的程序不存在", executable_,
                    "重新安装 Quillmark，然后" + reconnect));
      }
    }
    if (id == "codex") {
      const auto codex = CodexConnection();
      if (codex.state == "ready") {
        add(Fine("codex_trust", "Codex 已信任 Quillmark 的 Hook"));
      } else if (codex.state == "needs_review") {
        add(Problem("codex_trust", "Codex 尚未信任 Quillmark 的 Hook", codex.detail,
                    "在总览中打开 Codex 接入向导，确认信任"));
      } else {
        // Catches every state other than "ready" and "needs_review", so a state added later shows
        // as an unfinished connection until it gets its own branch.
        add(Problem("codex_trust", "Codex 接入尚未完成", codex.detail,
                    "在总览中打开 Codex 接入向导"));
      }
    }
    if (auto seen = last_hook.find(id); seen != last_hook.end()) {
      const std::string& hook = seen->second.name;
      // The time is floored to whole seconds before formatting, which drops the fraction.
      add(Fine("last_hook", "最近一次 Hook：" + (hook.empty() ? std::string("未知事件") : hook),
               FormatRFC3339(std::chrono::floor<std::chrono::seconds>(seen->second.at))));
    } else {
      // Only a warning: an agent that was connected but not yet used looks just like this, so the
      // report may still be ok.
      add(Warning("last_hook", "本次启动后尚未收到 " + name + " 的 Hook",
                  "连接后需要新开会话，Agent 才会读取 Quillmark 的 Hook",
                  "在 " + name + " 中新开一个会话并完成一轮对话"));
    }
  }
  if (connected == 0) {
    checks.push_back(Problem("agents", "没有已连接的 Agent", "", "在总览中连接要提醒的 Agent"));
  }

  // The outbox: what waits, and why the last post failed.
  const size_t queued = signed_in ? queue_->CountFor(config.owner_id) : 0;
  const std::string waiting = std::to_string(queued) + " 条事件等待发送";
  if (queue_->DiskFull()) {
    checks.push_back(Problem("outbox_disk", outbox::kDiskFull,
                             "Agent 的 Hook 暂存在本地，腾出空间后会自动补上",
                             "清理 Quillmark 配置目录所在磁盘的空间"));
  }
  if (const size_t dropped = queue_->Dropped(); dropped > 0) {
    checks.push_back(Warning("outbox_dropped", outbox::DroppedNotice(dropped),
                             "本地队列已满时，为新的事件腾出空间", "检查网络和通知服务"));
  }
  // A failure outranks the queue length and takes it along in its detail, so three waiting events
  // after an error give one problem row, not a second warning.
  if (!delivery_error.empty()) {
    checks.push_back(Problem("outbox", "最近一次发送事件失败", delivery_error + "；" + waiting,
                             "事件会留在本地队列并自动重试；若持续失败，检查网络和账号"));
  } else if (queued > 0) {
    checks.push_back(Warning("outbox", waiting, "正在发送或等待重试", ""));
  } else {
    checks.push_back(Fine("outbox", "本地队列没有待发送的事件"));
  }

  // The last few events as the service tells them: mailed, or held back and why.
  json events = json::array();
  if (signed_in && reachable) {
    json history;
    // If this request fails, events stays empty and no check is added; the filter check below is
    // then skipped too.
    if (client->Request("GET", protocol::kEventsPath, std::nullopt, delivery::Into(history))) {
      if (history.contains("events") && history["events"].is_array()) {
        for (const auto& e : history["events"]) {
          // Compares the rows already kept, so entries skipped for not being objects do not use up
          // the limit.
          if (events.size() >= kRecentEvents) break;
          if (!e.is_object()) continue;
          json row = json::object();
          // Only these keys are passed on, and only as strings; other content of an event, such as
          // its output, stays out of the report.
          for (const char* key :
               {"event_id", "event_type", "agent", "project", "status", "reason", "finished_at"}) {
            if (e.contains(key) && e[key].is_string()) row[key] = e[key];
          }
          events.push_back(std::move(row));
        }
      }
    }
  }

  // A turn the service held back by a rule of the account is no fault, but it is why no
  // mail came: say which rule, and where it changes.
  if (!events.empty() && events[0].value("status", "") == "suppressed") {
    const std::string reason = events[0].value("reason", "");
    const std::string seconds = std::to_string(config.preferences.min_duration);
    // A reason other than the three below adds no check; the row in events still shows it.
    if (reason == "short_task") {
      checks.push_back(
          Warning("filter", "最近一轮没有发邮件：它短于最短时长（" + seconds + " 秒）",
                  "短于最短时长的完成事件不发邮件",
                  "在偏好设置中调低最短时长（quillmark prefs min_duration_seconds=0）"));
    } else if (reason == "paused") {
      checks.push_back(Warning("filter", "最近一轮没有发邮件：邮件通知已暂停", "",
                               "在偏好设置中恢复通知（quillmark prefs paused=false）"));
    } else if (reason == "disabled") {
      checks.push_back(Warning("filter", "最近一轮没有发邮件：这类事件已关闭", "",
                               "在偏好设置中打开这类事件（quillmark prefs）"));
    }
  }

  bool ok = true;
  // Moves events out, so the filter check that reads events[0] has to come before this line.
  json out = {{"checks", json::array()}, {"events", std::move(events)}};
  for (const auto& c : checks) {
    // Warnings do not count: a paused account gives a filter warning and still reports ok as true.
    if (c.state == "problem") ok = false;
    out["checks"].push_back(Encode(c));
  }
  out["ok"] = ok;
  // Paths and error texts may hold bytes that are not valid UTF-8. The replace handler writes a
  // substitute character for them where the default handler would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace quillmark::app
