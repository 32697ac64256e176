// quillmark-server's intake on PostgreSQL (inside scripts/postgres-session), beside its
// floor in the same run: a libpq loop that writes one two-row transaction per event
// (BEGIN, two prepared INSERTs of an event's size, COMMIT) on a connection per client.
// Intake is the service itself, without HTTP: each client signs in to an account of its
// own and posts events through Service::Handle, sign-in check included, each event
// queueing its mail. Target: intake at least half the floor at 1 and at 8 clients.
// --runs N: events per client (500).
#include <libpq-fe.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/hex.h"
#include "bench/args.h"
#include "bench/event.h"
#include "platform/env.h"
#include "protocol/event.h"
#include "server/db.h"
#include "server/schema.h"
#include "server/service.h"

namespace {

using namespace quillmark;
using namespace std::chrono;
using nlohmann::json;

constexpr double kTarget = 0.5;

// A schema of its own on the cluster, and the URL whose connections work in it.
std::string NewSchema(const std::string& base) {
  auto admin = server::OpenPostgres(base, 1);
  if (!admin) return "";
  const std::string schema = "b" + HexEncode(*RandomBytes(8));
  auto made = (*admin)->Transact([&](server::Tx& tx) -> Status {
    auto s = tx.Exec("CREATE SCHEMA " + schema, {});
    if (!s) return std::unexpected(s.error());
    return Ok();
  });
  if (!made) return "";
  return base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
         schema;
}

// Runs each client's loop on a thread of its own; events per second over all of them.
double Rate(int clients, int per_client, const std::function<bool(int client, int i)>& one) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed = false;
  const auto start = steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < per_client && !failed; ++i) {
        if (!one(c, i)) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return -1;
  return clients * per_client / duration<double>(steady_clock::now() - start).count();
}

bool Ok(PGresult* r) {
  const bool ok = r != nullptr &&
                  (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK);
  if (!ok && r != nullptr) std::fprintf(stderr, "postgres_bench: %s", PQresultErrorMessage(r));
  PQclear(r);
  return ok;
}

double Floor(const std::string& url, int clients, int per_client, int round) {
  std::vector<PGconn*> conns;
  for (int c = 0; c < clients; ++c) {
    PGconn* pg = PQconnectdb(url.c_str());
    if (PQstatus(pg) != CONNECTION_OK) {
      std::fprintf(stderr, "postgres_bench: %s", PQerrorMessage(pg));
      return -1;
    }
    const Oid text[] = {25, 25};
    if (!Ok(PQprepare(pg, "ev", "INSERT INTO floor_events (id, body) VALUES ($1, $2)", 2, text)) ||
        !Ok(PQprepare(pg, "nt", "INSERT INTO floor_mails (id, body) VALUES ($1, $2)", 2, text))) {
      return -1;
    }
    conns.push_back(pg);
  }
  const std::string event_body(400, 'e'), mail_body(1600, 'm');
  const double rate = Rate(clients, per_client, [&](int c, int i) {
    PGconn* pg = conns[c];
    const std::string id =
        std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(i);
    const char* ev[] = {id.c_str(), event_body.c_str()};
    const char* nt[] = {id.c_str(), mail_body.c_str()};
    return Ok(PQexec(pg, "BEGIN")) && Ok(PQexecPrepared(pg, "ev", 2, ev, nullptr, nullptr, 0)) &&
           Ok(PQexecPrepared(pg, "nt", 2, nt, nullptr, nullptr, 0)) && Ok(PQexec(pg, "COMMIT"));
  });
  for (PGconn* pg : conns) PQfinish(pg);
  return rate;
}

struct Answer {
  int status;
  json body;
};

Answer Call(server::Service& service, std::string_view path, const json& body,
            const std::string& token = "", const std::string& client = "10.0.0.1") {
  const server::Reply r =
      service.Handle("POST", path, token.empty() ? "" : "Bearer " + token, body.dump(), client);
  return {r.status, json::parse(r.body, nullptr, false)};
}

// Signs an account in for each client; their access tokens.
std::vector<std::string> SignIn(server::Db& db, server::Service& service, int clients) {
  std::vector<std::string> tokens;
  for (int c = 0; c < clients; ++c) {
    const std::string email = "bench" + std::to_string(c) + "@example.com";
    const std::string client = "10.1." + std::to_string(c) + ".1";
    const Answer sent = Call(service, "/v1/auth/code", {{"email", email}}, "", client);
    if (sent.status != 200) return {};
    std::string code;
    (void)db.Transact([&](server::Tx& tx) -> Status {
      auto rows = tx.Query(
          "SELECT subject FROM notifications WHERE kind = 'code' AND to_addr = ? ORDER BY "
          "created_at DESC LIMIT 1",
          {email});
      if (!rows) return std::unexpected(rows.error());
      std::smatch m;
      const std::string subject = rows->empty() ? "" : rows->front().Text(0);
      if (std::regex_search(subject, m, std::regex("([0-9]{6})"))) code = m.str(1);
      return quillmark::Ok();
    });
    const json device = {
        {"os", "linux"}, {"uid", "uid-" + email}, {"name", "bench"}, {"app_version", "0.1.5.5"}};
    const Answer v = Call(service, "/v1/auth/verify",
                          {{"email", email},
                           {"code", code},
                           {"nonce", sent.body.value("nonce", "")},
                           {"device", device}},
                          "", client);
    if (v.status != 200) return {};
    tokens.push_back(v.body.value("access_token", ""));
  }
  return tokens;
}

}  // namespace

int main(int argc, char** argv) {
  const int per_client = RunsArg(argc, argv, 500, "postgres_bench");
  if (per_client < 0) return 2;
  const auto base = platform::Getenv("QUILLMARK_TEST_POSTGRES");
  if (!base) {
    std::printf(
        "PostgreSQL intake: skipped, QUILLMARK_TEST_POSTGRES is not set "
        "(run inside scripts/postgres-session)\n");
    return 0;
  }
  const std::string url = NewSchema(*base);
  if (url.empty()) return 1;
  constexpr int kMost = 8;
  // As quillmark-server sizes it: a connection for each worker and then some.
  auto db = server::OpenPostgres(url, kMost + 2);
  if (!db) {
    std::fprintf(stderr, "postgres_bench: %s\n", db.error().message().c_str());
    return 1;
  }
  if (auto s = server::Migrate(**db); !s) return 1;
  if (auto s = (*db)->Transact([](server::Tx& tx) -> Status {
        for (const char* sql :
             {"CREATE TABLE floor_events (id TEXT PRIMARY KEY, body TEXT NOT NULL)",
              "CREATE TABLE floor_mails (id TEXT PRIMARY KEY, body TEXT NOT NULL)"}) {
          if (auto r = tx.Exec(sql, {}); !r) return std::unexpected(r.error());
        }
        return quillmark::Ok();
      });
      !s) {
    std::fprintf(stderr, "postgres_bench: %s\n", s.error().message().c_str());
    return 1;
  }
  server::Service::Options so;
  so.events_per_hour = 1'000'000;
  so.mails_per_day = 1'000'000;
  server::Service service(**db, so);
  const std::vector<std::string> tokens = SignIn(**db, service, kMost);
  if (tokens.size() != kMost) {
    std::fprintf(stderr, "postgres_bench: sign-in failed\n");
    return 1;
  }

  std::printf(
      "PostgreSQL intake, %d events per client, beside a libpq loop of one two-row "
      "transaction per event:\n",
      per_client);
  int status = 0;
  int round = 0;
  for (int clients : {1, kMost}) {
    ++round;
    const double floor = Floor(url, clients, per_client, round);
    const double intake = Rate(clients, per_client, [&](int c, int i) {
      const std::string id =
          "evt_" + std::to_string(round) + "_" + std::to_string(c) + "_" + std::to_string(i);
      const server::Reply r =
          service.Handle("POST", "/v1/events", "Bearer " + tokens[c],
                         protocol::EncodeEvent(MakeEvent(id, Now())), "10.1.0.1");
      if (r.status != 200)
        std::fprintf(stderr, "postgres_bench: %d %s\n", r.status, r.body.c_str());
      return r.status == 200;
    });
    if (floor <= 0 || intake <= 0) return 1;
    const double ratio = intake / floor;
    std::printf(
        "  %d client%s: intake %.0f events/s, floor %.0f transactions/s: %.2fx "
        "(target >= %.1fx) %s\n",
        clients, clients == 1 ? "" : "s", intake, floor, ratio, kTarget,
        ratio >= kTarget ? "met" : "MISSED");
    if (ratio < kTarget) status = 1;
  }
  return status;
}
