// The mail queue against a slow SMTP relay: mails per second when the relay answers each
// message in 20 ms and in 100 ms, with one connection and with several, each session
// kept open from mail to mail. Without parallel connections the relay's delay alone
// bounds the rate at 1/delay. --runs N: mails per run (200).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/args.h"
#include "bench/event.h"
#include "server/db.h"
#include "server/mail_queue.h"
#include "server/mail_render.h"
#include "server/schema.h"
#include "server/smtp_sink.h"

namespace {

using namespace quillmark;
using namespace std::chrono;
namespace fs = std::filesystem;

// Mails per second from a queue of n event mails, or -1.
double Drain(const std::string& dir, int delay_ms, int connections, int n) {
  fs::create_directories(dir + "/sink");
  server::SmtpSink sink;
  if (auto port = sink.Start(dir + "/sink", {.delay_ms = delay_ms}); !port) {
    std::fprintf(stderr, "mail_bench: %s\n", port.error().message().c_str());
    return -1;
  }
  auto db = server::OpenSqlite(dir + "/queue.db", connections + 2);
  if (!db || !server::Migrate(**db)) return -1;
  const Time now = Now();
  auto queued = (*db)->Transact([&](server::Tx& tx) -> Status {
    for (int i = 0; i < n; ++i) {
      server::QueuedMail m{"ntf_" + std::to_string(i), std::nullopt, "event", {}};
      server::RenderEventMail(MakeEvent("evt_" + std::to_string(i), now), "dev-box", m.mail);
      m.mail.to = "dev@example.com";
      m.mail.message_id = "<" + m.id + "@quillmark.test>";
      m.mail.date = now;
      if (auto s = server::EnqueueMail(tx, m, server::ToMs(now)); !s) return s;
    }
    return Ok();
  });
  if (!queued) return -1;
  auto smtp = server::NewSmtpTransport(
      {.url = sink.url(), .from = "Quillmark <mail@quillmark.test>", .plain_ok = true});
  server::MailSender::Options o;
  o.connections = connections;
  o.poll = milliseconds(20);
  server::MailSender sender(**db, *smtp, o);
  const auto start = steady_clock::now();
  sender.Start();
  while (sink.Messages().size() < static_cast<size_t>(n) &&
         steady_clock::now() - start < seconds(120)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const double secs = duration<double>(steady_clock::now() - start).count();
  sender.Stop();
  if (sink.Messages().size() < static_cast<size_t>(n)) {
    std::fprintf(stderr, "mail_bench: %zu of %d mails arrived\n", sink.Messages().size(), n);
    return -1;
  }
  return n / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = RunsArg(argc, argv, 200, "mail_bench");
  if (n < 0) return 2;
  char tmpl[] = "/tmp/quillmark-mail-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const std::string dir = tmpl;
  int status = 0;
  std::printf("mail queue to an SMTP relay (aiosmtpd on loopback), %d event mails:\n", n);
  int run = 0;
  for (int delay : {20, 100}) {
    double one = 0;
    for (int connections : {1, 4, 8}) {
      const double rate = Drain(dir + "/" + std::to_string(++run), delay, connections, n);
      if (rate < 0) {
        status = 1;
        continue;
      }
      if (connections == 1) one = rate;
      std::printf("  relay answering in %3d ms, %d connection%s: %.0f mails/s (%.1fx one)\n", delay,
                  connections, connections == 1 ? " " : "s", rate, one > 0 ? rate / one : 0.0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
