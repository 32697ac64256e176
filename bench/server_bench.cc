// quillmark-server under load: events per second and their p50/p99 latency from eight
// kept-alive HTTP clients against the real executable, first on SQLite, then on
// PostgreSQL inside scripts/postgres-session; the server's memory idle and after each run;
// its HTTP front under idle and slow connections and sparse devices, and its intake at 1, 8
// and 64 clients beside a floor program on the same HTTP stack (min_service);
// and how fast the mail queue hands mail to a real SMTP server, beside a Maildir.
// The server mails to its Maildir (no relay), so a slow relay cannot hold intake back;
// its sender still runs during intake, and a second run with nothing mailed shows what
// that costs. --runs N: events per client in each run (250).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/hex.h"
#include "bench/args.h"
#include "bench/event.h"
#include "platform/env.h"
#include "platform/process.h"
#include "server/db.h"
#include "server/mail.h"
#include "server/mail_queue.h"
#include "server/mail_render.h"
#include "server/schema.h"
#include "server/smtp_sink.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono;
using namespace quillmark;
using nlohmann::json;

// Also the number of accounts, since client i signs in as account i; Intake counts on two mails
// per client besides the measured ones.
constexpr int kClients = 8;
constexpr double kTargetEventsPerSecond = 2000;
// Each transport gets this many mails, and the same figure is what SendQueue and MailRate check
// the outcome against.
constexpr int kMails = 500;

// A file that cannot be opened reads as empty, so the loops that poll the server's log just try
// again.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), {}};
}

// A "Name:   123 kB" line of a /proc file, in KiB; -1 when missing.
long ProcKiB(const std::string& file, const std::string& name) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    // rfind with position 0 tests for a prefix only. stol then skips the padding and stops at the
    // unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return -1;
}

void PrintMemory(const char* when, int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::printf("  server memory %s: RSS %ld KiB, PSS %ld KiB\n", when,
              ProcKiB(proc + "/status", "VmRSS:"), ProcKiB(proc + "/smaps_rollup", "Pss:"));
}

// User and system CPU seconds a process has used so far.
double CpuSeconds(const std::string& pid) {
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  // The second field of stat is the program's name in parentheses and may itself hold spaces or
  // parentheses, so splitting starts after the last one. Skipping ") " leaves field 3 as the first
  // one read.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks; the earlier ones are read only to
    // step past them.
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, rounded down: 2000 samples at p = 0.5 give v[1000]. The clamp
  // keeps p = 1 on the last element rather than one past it.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A directory that does not exist yet counts as 0, so Intake can poll the Maildir before the first
// mail has created it.
size_t CountFiles(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Keep-alive lets one connection serve the sign-in and every later event, so connecting stays out
// of the timings. TCP_NODELAY stops small requests from being held back to be merged, which would
// show up as latency.
std::unique_ptr<httplib::Client> NewClient(int port) {
  auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);
  c->set_connection_timeout(5);
  c->set_read_timeout(10);
  return c;
}

// A fresh schema of the test cluster, so the run starts empty; empty after printing why not.
std::string NewPostgresSchema(const std::string& base) {
  auto admin = server::OpenPostgres(base, 1);
  if (!admin) {
    std::fprintf(stderr, "server_bench: %s\n", admin.error().message().c_str());
    return "";
  }
  // The random part is 12 hex digits, so runs on the same cluster do not collide and the name can
  // go into the SQL unquoted.
  const std::string schema = "bench" + HexEncode(*RandomBytes(6));
  auto made = (*admin)->Transact([&](server::Tx& tx) -> Status {
    auto s = tx.Exec("CREATE SCHEMA " + schema, {});
    if (!s) return std::unexpected(s.error());
    return Ok();
  });
  if (!made) {
    std::fprintf(stderr, "server_bench: %s\n", made.error().message().c_str());
    return "";
  }
  // The schema travels in the connection URL, so each connection the server opens with it lands
  // there without the server knowing of it. %3D is an escaped equals sign, needed inside the
  // option's value; a base that already has a query is extended with an ampersand.
  return base + (base.find('?') == std::string::npos ? "?" : "&") +
         "options=-csearch_path%3D" + schema;
}

class Server {
 public:
  // The port, or 0 after printing the server's output.
  int Start(const std::string& dir, std::vector<std::string> args) {
    std::vector<std::string> argv = {QUILLMARK_SERVER_EXE, "--listen", "127.0.0.1:0",
                                     "--data", dir + "/data"};
    argv.insert(argv.end(), args.begin(), args.end());
    return StartProgram(dir, argv);
  }

  // Any program that says where it listens as the server does.
  int StartProgram(const std::string& dir, const std::vector<std::string>& argv) {
    fs::create_directories(dir);
    log_ = dir + "/server.log";
    auto child = platform::Child::Start({.argv = argv}, log_);
    if (!child) {
      std::fprintf(stderr, "server_bench: %s\n", child.error().message().c_str());
      return 0;
    }
    child_.emplace(std::move(*child));
    const std::regex listening("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 400; ++i) {
      std::smatch m;
      const std::string out = ReadFile(log_);
      if (std::regex_search(out, m, listening)) return std::stoi(m.str(1));
      std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "server_bench: the server did not start:\n%s\n", ReadFile(log_).c_str());
    return 0;
  }

  // The code the server printed for email, waiting up to 10 s for it.
  std::string Code(const std::string& email) const {
    const std::regex code("sign-in code for " + std::regex_replace(email, std::regex("[.+]"), "\\$&") +
                          ": ([0-9]{6})");
    for (int i = 0; i < 200; ++i) {
      std::smatch m;
      const std::string out = ReadFile(log_);
      // The first match wins, so a second code for the same address would not be seen. Intake
      // requests one code per address in each server's life.
      if (std::regex_search(out, m, code)) return m.str(1);
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  int pid() const { return child_->pid(); }
  // Can be called repeatedly: the reset at the end makes later calls return at once. Intake stops
  // the server itself on success, and the destructor does it on the early returns.
  void Stop() {
    if (!child_) return;
    child_->Terminate();
    (void)child_->Wait(20s);
    child_.reset();
  }
  ~Server() { Stop(); }

 private:
  std::string log_;
  std::optional<platform::Child> child_;
};

// Signs one account in over its own connection; its access token, or empty.
std::string SignIn(httplib::Client& c, const Server& server, const std::string& email, int n) {
  auto sent = c.Post("/v1/auth/code", json{{"email", email}}.dump(), "application/json");
  if (!sent || sent->status != 200) {
    std::fprintf(stderr, "server_bench: code for %s: %d %s\n", email.c_str(),
                 sent ? sent->status : -1, sent ? sent->body.c_str() : "");
    return "";
  }
  const std::string code = server.Code(email);
  const json device = {{"os", "linux"},
                       {"uid", "bench-device-" + std::to_string(n)},
                       {"name", "bench"},
                       {"app_version", "0.1.0"}};
  const std::string nonce = json::parse(sent->body, nullptr, false).value("nonce", "");
  auto v = c.Post("/v1/auth/verify",
                  json{{"email", email}, {"code", code}, {"nonce", nonce}, {"device", device}}.dump(),
                  "application/json");
  if (!v || v->status != 200) {
    std::fprintf(stderr, "server_bench: verify %s: %d %s\n", email.c_str(), v ? v->status : -1,
                 v ? v->body.c_str() : "");
    return "";
  }
  return json::parse(v->body, nullptr, false).value("access_token", "");
}

// One event per call: a distinct event and turn, long enough to be mailed.
bool PostEvent(httplib::Client& c, const std::string& token, const std::string& id,
               bool* queued) {
  const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
  auto r = c.Post("/v1/events", headers, protocol::EncodeEvent(MakeEvent(id, Now())),
                  "application/json");
  if (!r || r->status != 200) return false;
  *queued = r->body.find("\"queued\"") != std::string::npos;
  return true;
}

// seconds is the wall time of the whole load, while both CPU figures are milliseconds per event.
// ms holds one latency per attempt, failed ones included.
struct Load {
  int sent = 0, failed = 0, queued = 0;
  double seconds = 0, server_cpu = 0, client_cpu = 0;
  std::vector<double> ms;
};

// per_client events from each client at once, all timed; tag keeps the ids distinct.
Load Post(const std::vector<std::unique_ptr<httplib::Client>>& clients,
          const std::vector<std::string>& tokens, int server_pid, const std::string& tag,
          int per_client) {
  Load load;
  std::mutex mu;
  std::vector<std::thread> threads;
  const std::string pid = std::to_string(server_pid);
  // Baselines to subtract later, since the kernel's counters run from process start. "self" covers
  // this whole process, so all client threads are in it.
  const double server_cpu = CpuSeconds(pid), own_cpu = CpuSeconds("self");
  const auto start = steady_clock::now();
  for (size_t w = 0; w < clients.size(); ++w) {
    // w is captured by value because the loop goes on changing it while the threads run. Each
    // thread touches only its own client and token, so those need no lock.
    threads.emplace_back([&, w] {
      // Samples stay local to the thread and are merged once at the end, so waiting for the mutex
      // never falls inside a timed request.
      std::vector<double> mine;
      mine.reserve(per_client);
      int failed = 0, queued = 0;
      for (int i = 0; i < per_client; ++i) {
        const auto t = steady_clock::now();
        bool q = false;
        // Tag, client and counter together give ids such as evt_mailed_3_17. The tag matters
        // because Intake loads the same accounts twice, and a repeated id would not be a distinct
        // event.
        const std::string id = "evt_" + tag + "_" + std::to_string(w) + "_" + std::to_string(i);
        if (!PostEvent(*clients[w], tokens[w], id, &q)) ++failed;
        queued += q;
        mine.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
      }
      std::lock_guard lock(mu);
      load.ms.insert(load.ms.end(), mine.begin(), mine.end());
      load.failed += failed;
      load.queued += queued;
    });
  }
  // After the joins no thread writes to load any more, so it is read below without the lock.
  for (auto& t : threads) t.join();
  load.seconds = duration<double>(steady_clock::now() - start).count();
  load.sent = static_cast<int>(clients.size()) * per_client;
  // Seconds to milliseconds, spread over the events: 3 s of CPU over 2000 events is 1.5 ms each.
  // The server's share includes whatever its mail sender did in the meantime.
  load.server_cpu = (CpuSeconds(pid) - server_cpu) * 1000 / load.sent;
  load.client_cpu = (CpuSeconds("self") - own_cpu) * 1000 / load.sent;
  return load;
}

// The rate counts attempts, not successes, so it has to be read together with the failure count
// printed at the end.
void Report(const char* what, const Load& load) {
  std::printf("  %s: %d events in %.2f s = %.0f events/s (target >= %.0f), p50 %.2f ms, "
              "p99 %.2f ms; CPU per event: server %.2f ms, clients %.2f ms",
              what, load.sent, load.seconds, load.sent / load.seconds, kTargetEventsPerSecond,
              Percentile(load.ms, 0.5), Percentile(load.ms, 0.99), load.server_cpu,
              load.client_cpu);
  if (load.failed) std::printf("; %d FAILED", load.failed);
  std::printf("\n");
}

// Intake from kClients accounts at once, per_client events each: mailed to the server's
// Maildir, then again with every event below the accounts' minimum duration, so that the
// cost of mailing shows. 0 when it ran.
int Intake(const char* what, const std::string& dir, std::vector<std::string> args,
           int per_client) {
  Server server;
  // Far more events than the per-account limits allow a real user.
  args.insert(args.end(), {"--events-per-hour", "1000000", "--mails-per-day", "1000000"});
  const int port = server.Start(dir, std::move(args));
  if (port == 0) return 1;
  std::this_thread::sleep_for(1s);
  std::printf("%s, %d kept-alive clients, one account each:\n", what, kClients);
  PrintMemory("idle after start", server.pid());

  std::vector<std::unique_ptr<httplib::Client>> clients;
  std::vector<std::string> tokens;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(NewClient(port));
    tokens.push_back(SignIn(*clients.back(), server, "bench" + std::to_string(i) + "@example.com", i));
    if (tokens.back().empty()) return 1;
  }
  // One event each first, so every connection is open before the clock starts.
  for (int i = 0; i < kClients; ++i) {
    bool queued = false;
    if (!PostEvent(*clients[i], tokens[i], "evt_warm_" + std::to_string(i), &queued)) {
      std::fprintf(stderr, "server_bench: the first event failed\n");
      return 1;
    }
  }

  const Load mailed = Post(clients, tokens, server.pid(), "mailed", per_client);
  Report("each mailed", mailed);
  if (mailed.queued != mailed.sent - mailed.failed) {
    std::printf("  (%d of them not queued for mail)\n", mailed.sent - mailed.failed - mailed.queued);
  }
  // The codes, the first events and the run all end up in the Maildir.
  const size_t want = static_cast<size_t>(kClients * 2 + mailed.queued);
  const fs::path maildir = fs::path(dir) / "data/mail/new";
  const auto drain = steady_clock::now();
  while (CountFiles(maildir) < want && steady_clock::now() - drain < 30s) {
    std::this_thread::sleep_for(20ms);
  }
  std::printf("  Maildir: %zu of %zu mails, the last %.2f s after intake ended\n",
              CountFiles(maildir), want, duration<double>(steady_clock::now() - drain).count());
  std::this_thread::sleep_for(1s);
  PrintMemory("after the run", server.pid());

  for (int i = 0; i < kClients; ++i) {
    auto r = clients[i]->Patch("/v1/preferences", {{"Authorization", "Bearer " + tokens[i]}},
                               R"({"min_duration_seconds":86400})", "application/json");
    if (!r || r->status != 200) {
      std::fprintf(stderr, "server_bench: preferences: %d\n", r ? r->status : -1);
      return 1;
    }
  }
  const Load kept = Post(clients, tokens, server.pid(), "kept", per_client);
  Report("none mailed", kept);
  if (kept.queued) std::printf("  (%d of them queued for mail all the same)\n", kept.queued);
  clients.clear();
  server.Stop();
  return 0;
}

// A kept-alive HTTP/1.1 connection from a source address of its own (every 127.x.y.z is
// this computer), so that many clients need not share one client network's limits.
class Conn {
 public:
  Conn(int port, std::string source) : port_(port), source_(std::move(source)) {}

  bool Open() {
    boost::system::error_code ec;
    socket_ = std::make_unique<tcp::socket>(ioc_);
    socket_->open(tcp::v4(), ec);
    if (!ec) socket_->bind(tcp::endpoint(asio::ip::make_address(source_), 0), ec);
    if (!ec) socket_->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), ec);
    if (!ec) socket_->set_option(tcp::no_delay(true), ec);
    buffer_.clear();
    return !ec;
  }

  // The answer's status (0 when none came); a kept-alive connection the server closed
  // meanwhile is opened again once.
  int Send(const std::string& method, const std::string& target, const std::string& body,
           const std::string& token = "", std::string* answer = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!socket_ && !Open()) return 0;
      http::request<http::string_body> req{http::string_to_verb(method), target, 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/json");
      if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
      req.body() = body;
      req.keep_alive(true);
      req.prepare_payload();
      boost::system::error_code ec;
      http::write(*socket_, req, ec);
      http::response<http::string_body> res;
      if (!ec) http::read(*socket_, buffer_, res, ec);
      if (ec) {
        socket_.reset();
        continue;
      }
      if (!res.keep_alive()) socket_.reset();
      if (answer) *answer = res.body();
      return static_cast<int>(res.result_int());
    }
    return 0;
  }

 private:
  int port_;
  std::string source_;
  asio::io_context ioc_;
  std::unique_ptr<tcp::socket> socket_;
  beast::flat_buffer buffer_;
};

std::string Source(int a, int b) { return "127." + std::to_string(a) + "." + std::to_string(b) + ".1"; }

// Signs an account in through conn; its access token, or empty.
std::string SignInOn(Conn& conn, const Server& server, const std::string& email, int n) {
  std::string answer;
  if (conn.Send("POST", "/v1/auth/code", json{{"email", email}}.dump(), "", &answer) != 200) {
    std::fprintf(stderr, "server_bench: code for %s: %s\n", email.c_str(), answer.c_str());
    return "";
  }
  const std::string nonce = json::parse(answer, nullptr, false).value("nonce", "");
  const json device = {{"os", "linux"}, {"uid", "front-" + std::to_string(n)}, {"name", "bench"}};
  const json verify = {{"email", email}, {"code", server.Code(email)}, {"nonce", nonce}, {"device", device}};
  if (conn.Send("POST", "/v1/auth/verify", verify.dump(), "", &answer) != 200) {
    std::fprintf(stderr, "server_bench: verify %s: %s\n", email.c_str(), answer.c_str());
    return "";
  }
  return json::parse(answer, nullptr, false).value("access_token", "");
}

std::atomic<int> event_serial{0};
std::string NextEvent() {
  return protocol::EncodeEvent(MakeEvent("evt_front_" + std::to_string(event_serial++), Now()));
}

// n requests each on a fresh connection, as a new device's first: their latencies.
std::vector<double> FreshRequests(int port, const std::string& token, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t = steady_clock::now();
    Conn c(port, Source(9, 1 + i % 200));
    if (c.Send("POST", "/v1/events", NextEvent(), token) == 200) {
      ms.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
    }
  }
  return ms;
}

// events/s from n kept-alive clients posting per_client events each as fast as answered.
double Throughput(const std::vector<std::unique_ptr<Conn>>& conns, const std::vector<std::string>& tokens,
                  size_t n, int per_client, int* failed) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  const auto start = steady_clock::now();
  for (size_t w = 0; w < n; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < per_client; ++i) bad += conns[w]->Send("POST", "/v1/events", NextEvent(), tokens[w]) != 200;
    });
  }
  for (auto& t : threads) t.join();
  *failed = bad;
  return static_cast<double>(n) * per_client / duration<double>(steady_clock::now() - start).count();
}

// The HTTP front: a fresh client's request while a thousand idle and sixteen slowloris
// connections are held; 64 devices posting sparsely on kept-alive connections; intake at
// 1, 8 and 64 clients against the floor (min_service). 0 when it ran and met its targets.
int Front(const std::string& dir) {
  Server server;
  const int port = server.Start(dir + "/front", {"--events-per-hour", "1000000", "--mails-per-day", "1000000"});
  if (port == 0) return 1;
  constexpr int kDevices = 64;
  std::vector<std::unique_ptr<Conn>> devices;
  std::vector<std::string> tokens;
  for (int i = 0; i < kDevices; ++i) {
    devices.push_back(std::make_unique<Conn>(port, Source(3, i + 1)));
    tokens.push_back(SignInOn(*devices.back(), server, "front" + std::to_string(i) + "@example.com", i));
    if (tokens.back().empty()) return 1;
  }
  int status = 0;

  // Quiet connections: the idle ones never send a byte, the slow ones a byte of a head
  // every half second; both are opened again when the server closes them.
  std::printf("HTTP front, against the real executable on SQLite:\n");
  const auto alone = FreshRequests(port, tokens[0], 300);
  std::atomic<bool> done = false;
  std::atomic<int> idle_open = 0;
  std::thread quiet([&] {
    asio::io_context ioc;
    const tcp::endpoint to(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    auto open = [&](const std::string& from) {
      auto s = std::make_unique<tcp::socket>(ioc);
      boost::system::error_code ec;
      s->open(tcp::v4(), ec);
      if (!ec) s->bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
      if (!ec) s->connect(to, ec);
      return s;
    };
    std::vector<std::unique_ptr<tcp::socket>> idle, slow;
    for (int i = 0; i < 1000; ++i) idle.push_back(open(Source(10 + i / 50, 1 + i % 50)));
    for (int i = 0; i < 16; ++i) slow.push_back(open(Source(30, i + 1)));
    const std::string head = "POST /v1/events HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (size_t tick = 0; !done; ++tick) {
      int open_now = 0;
      for (size_t i = 0; i < idle.size(); ++i) {
        boost::system::error_code ec;
        char c;
        idle[i]->non_blocking(true);
        idle[i]->read_some(asio::buffer(&c, 1), ec);
        if (ec == asio::error::would_block) {
          ++open_now;
        } else {
          idle[i] = open(Source(10 + static_cast<int>(i) / 50, 1 + static_cast<int>(i) % 50));
        }
      }
      idle_open = open_now;
      for (size_t i = 0; i < slow.size(); ++i) {
        boost::system::error_code ec;
        asio::write(*slow[i], asio::buffer(&head[tick % head.size()], 1), ec);
        if (ec) slow[i] = open(Source(30, static_cast<int>(i) + 1));
      }
      std::this_thread::sleep_for(500ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  PrintMemory("with 1,000 idle and 16 slow connections", server.pid());
  const auto loaded = FreshRequests(port, tokens[0], 300);
  std::printf("  a fresh client's event, alone: p50 %.2f ms, p99 %.2f ms; with 1,000 idle (%d open) "
              "and 16 slowloris connections held: p50 %.2f ms, p99 %.2f ms (target p99 <= 50 ms), "
              "%zu of 300 answered\n",
              Percentile(alone, 0.5), Percentile(alone, 0.99), idle_open.load(),
              Percentile(loaded, 0.5), Percentile(loaded, 0.99), loaded.size());
  if (loaded.size() < 300 || Percentile(loaded, 0.99) > 50) status = 1;

  // Sparse devices: each posts now and then, keeping its connection.
  std::vector<double> sparse;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int d = 0; d < kDevices; ++d) {
    threads.emplace_back([&, d] {
      std::vector<double> mine;
      for (int i = 0; i < 6; ++i) {
        std::this_thread::sleep_for(milliseconds(400 + (d * 37 + i * 211) % 1200));
        const auto t = steady_clock::now();
        if (devices[d]->Send("POST", "/v1/events", NextEvent(), tokens[d]) == 200) {
          mine.push_back(duration<double, std::milli>(steady_clock::now() - t).count());
        }
      }
      std::lock_guard lock(mu);
      sparse.insert(sparse.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  quiet.join();
  std::printf("  64 devices posting every 0.4-1.6 s on kept-alive connections: p50 %.2f ms "
              "(target <= 5 ms), p99 %.2f ms, %zu of %d answered\n",
              Percentile(sparse, 0.5), Percentile(sparse, 0.99), sparse.size(), kDevices * 6);
  if (Percentile(sparse, 0.5) > 5) status = 1;

  // Intake beside the floor: the same clients, the same event, as fast as answered.
  Server floor;
  const int floor_port = floor.StartProgram(dir + "/floor", {MIN_SERVICE_EXE, dir + "/floor/floor.db"});
  if (floor_port == 0) return 1;
  std::vector<std::unique_ptr<Conn>> floor_conns;
  for (int i = 0; i < kDevices; ++i) floor_conns.push_back(std::make_unique<Conn>(floor_port, Source(3, i + 1)));
  // Mailed, as the product runs, and then with nothing mailed (every event below the
  // accounts' minimum duration), so that the Maildir's file writes and fsyncs do not
  // compete with intake.
  for (bool mailed : {true, false}) {
    if (!mailed) {
      for (int i = 0; i < kDevices; ++i) {
        if (devices[i]->Send("PATCH", "/v1/preferences", R"({"min_duration_seconds":86400})", tokens[i]) != 200) {
          std::fprintf(stderr, "server_bench: preferences refused\n");
          return 1;
        }
      }
    }
    for (size_t n : {size_t{1}, size_t{8}, size_t{64}}) {
      const int per_client = std::max(20, 1600 / static_cast<int>(n));
      int failed = 0, floor_failed = 0;
      const double ours = Throughput(devices, tokens, n, per_client, &failed);
      const double base = Throughput(floor_conns, tokens, n, per_client, &floor_failed);
      std::printf("  intake from %zu client(s), %s: %.0f events/s, floor (one SQLite WAL insert "
                  "per request on Beast) %.0f/s: %.2fx (target >= 0.5x)%s\n",
                  n, mailed ? "each mailed" : "none mailed", ours, base, ours / base,
                  failed || floor_failed ? " FAILED REQUESTS" : "");
      if (ours < 0.5 * base || failed) status = 1;
    }
  }
  return status;
}

// kMails queued mails sent through transport by RunOnce on this thread; mails per second,
// or a negative number when something failed.
double SendQueue(const std::string& db_path, server::Transport& transport) {
  auto db = server::OpenSqlite(db_path, 2);
  if (!db) {
    std::fprintf(stderr, "server_bench: %s\n", db.error().message().c_str());
    return -1;
  }
  if (auto s = server::Migrate(**db); !s) {
    std::fprintf(stderr, "server_bench: %s\n", s.error().message().c_str());
    return -1;
  }
  const Time now = Now();
  auto queued = (*db)->Transact([&](server::Tx& tx) -> Status {
    for (int i = 0; i < kMails; ++i) {
      server::QueuedMail m;
      m.id = "ntf_bench" + std::to_string(i);
      m.kind = "event";
      server::RenderEventMail(MakeEvent("evt_" + std::to_string(i), now), "dev-box", m.mail);
      m.mail.to = "dev@example.com";
      m.mail.message_id = "<" + m.id + "@quillmark.test>";
      m.mail.date = now;
      const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
      if (auto s = server::EnqueueMail(tx, m, ms); !s) return s;
    }
    return Ok();
  });
  if (!queued) {
    std::fprintf(stderr, "server_bench: %s\n", queued.error().message().c_str());
    return -1;
  }
  server::MailSender sender(**db, transport, {});
  const auto start = steady_clock::now();
  for (;;) {
    auto n = sender.RunOnce();
    if (!n) {
      std::fprintf(stderr, "server_bench: %s\n", n.error().message().c_str());
      return -1;
    }
    if (*n == 0) break;
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  int64_t sent = 0;
  (void)(*db)->Transact([&](server::Tx& tx) -> Status {
    auto rows = tx.Query("SELECT COUNT(*) FROM notifications WHERE status = 'sent'", {});
    if (!rows) return std::unexpected(rows.error());
    sent = rows->front().Int(0);
    return Ok();
  });
  if (sent != kMails) {
    std::fprintf(stderr, "server_bench: %lld of %d mails sent\n", static_cast<long long>(sent),
                 kMails);
    return -1;
  }
  return kMails / secs;
}

// Takes every mail at once: what the queue's own bookkeeping allows.
class NoTransport final : public server::Transport {
 public:
  // Reports success without looking at the mail, so the time left is that of the database work and
  // of MailSender itself.
  Expected<void, server::SendError> Send(const server::Mail&) override { return {}; }
};

int MailRate(const std::string& dir) {
  server::SmtpSink sink;
  fs::create_directories(dir + "/sink");
  if (auto port = sink.Start(dir + "/sink", false, false); !port) {
    std::printf("mail queue: skipped, no SMTP sink: %s\n", port.error().message().c_str());
    return 0;
  }
  const std::string from = "Quillmark <mail@quillmark.test>";
  auto smtp = server::NewSmtpTransport({.url = sink.url(), .from = from, .plain_ok = true});
  const double smtp_rate = SendQueue(dir + "/smtp.db", *smtp);
  if (smtp_rate < 0) return 1;
  for (int i = 0; i < 200 && sink.Messages().size() < kMails; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const size_t received = sink.Messages().size();
  auto maildir = server::NewMaildirTransport(dir + "/maildir", from);
  const double maildir_rate = SendQueue(dir + "/maildir.db", *maildir);
  if (maildir_rate < 0) return 1;
  NoTransport none;
  const double queue_rate = SendQueue(dir + "/none.db", none);
  if (queue_rate < 0) return 1;
  std::printf("mail queue, %d event mails sent by MailSender::RunOnce from SQLite:\n", kMails);
  std::printf("  to SMTP (aiosmtpd on loopback, one session kept open): %.0f mails/s, "
              "%zu received\n", smtp_rate, received);
  std::printf("  to a Maildir, for comparison: %.0f mails/s (SMTP is %.1fx slower)\n",
              maildir_rate, maildir_rate / smtp_rate);
  std::printf("  to a transport that takes each mail at once (the queue alone): %.0f mails/s\n",
              queue_rate);
  return received == kMails ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = RunsArg(argc, argv, 250, "server_bench");
  if (per_client < 0) return 2;
  char tmpl[] = "/tmp/quillmark-server-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  int status = Front(dir);
  status |= Intake("SQLite (the default database in the data folder), mail to the Maildir",
                      dir + "/sqlite", {}, per_client);
  if (const auto base = platform::Getenv("QUILLMARK_TEST_POSTGRES")) {
    const std::string url = NewPostgresSchema(*base);
    if (url.empty()) return 1;
    status |= Intake("PostgreSQL (the scripts/postgres-session cluster), mail to the Maildir",
                     dir + "/postgres", {"--database", url}, per_client);
  } else {
    std::printf("PostgreSQL: skipped, QUILLMARK_TEST_POSTGRES is not set "
                "(run inside scripts/postgres-session)\n");
  }
  status |= MailRate(dir);
  return status;
}
