// A backlog of 320 queued events drained by a signed-in instance against a quick
// service, on the real clock: from the start of the delivery worker until the queue is
// empty, and how long the one wait queued last took. Fails when the drain takes 60 s or
// more, or when the wait was not the first event to arrive.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/recording_context.h"
#include "bench/args.h"
#include "bench/event.h"
#include "delivery/fake_service.h"
#include "platform/memory_credential_store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace quillmark;

// Not counting the wait that Drain adds last, so a run queues and expects 321 events.
constexpr int kBacklog = 320;
// A pass mark, not a timeout: Drain keeps polling for twice as long (120 s), so a drain of, say,
// 75 s is still measured and printed before main fails it.
constexpr auto kTarget = 60s;


// One drain; the seconds it took, or a negative number when something failed.
double Drain(int run, double* wait_seconds) {
  const fs::path home =
      fs::temp_directory_path() /
      ("quillmark-drain-bench-" + std::to_string(::getpid()) + "-" + std::to_string(run));
  // Declared before the service and the app, so it is destroyed after them and the folder goes
  // only once they are done with it. The error_code overload keeps a failed removal from throwing
  // out of the destructor.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{home};
  fs::create_directories(home / ".config/Quillmark");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::setenv("QUILLMARK_DEV", "1", 1);

  delivery::FakeService service;
  // The same id goes into the sign-in, the credential key and device_uid below; keep the three
  // equal.
  const std::string device = "0123456789abcdef0123456789abcdef";
  auto session = service.SignIn("bench@example.com", device);
  auto credentials = std::make_shared<platform::MemoryCredentialStore>();
  delivery::Tokens t{session.access_token, session.refresh_token, session.expires_at,
                  session.device_id};
  if (!credentials->Write("Quillmark", service.url() + "/" + device, delivery::EncodeTokens(t))) {
    return -1;
  }
  nlohmann::json cfg = {
      {"api_url", service.url()}, {"device_uid", device}, {"owner_id", session.user_id}};
  {
    // Written and closed before NewApp, so the settings are complete on disk when the app starts.
    FILE* f = std::fopen((home / ".config/Quillmark/settings.json").c_str(), "w");
    if (f == nullptr) return -1;
    const std::string text = cfg.dump();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  auto app = app::App::NewApp({nullptr, credentials, nullptr});
  if (!app) {
    std::fprintf(stderr, "drain_bench: %s\n", app.error().message().c_str());
    return -1;
  }
  // All events share this one finish time, so the wait cannot owe its first place to an earlier
  // timestamp.
  const Time now = Now();
  for (int i = 0; i < kBacklog; ++i) {
    if (!(*app)->queue().Add(session.user_id,
                             MakeEvent("evt_" + std::to_string(i), now))) {
      return -1;
    }
  }
  if (!(*app)->queue().Add(session.user_id,
                           MakeEvent("evt_wait", now, protocol::kPermissionRequired))) {
    return -1;
  }

  app::RecordingContext ctx;
  // Taken before Startup, so the cost of starting counts towards both times.
  const auto start = steady_clock::now();
  (*app)->Startup(ctx);
  *wait_seconds = -1;
  // Polling every 20 ms makes both times coarse by about that much. wait_seconds is set when the
  // first event of whatever kind is seen; the check of posted[0] below is what makes it the time
  // of the wait.
  while ((*app)->queue().Count() > 0 && steady_clock::now() - start < 2 * kTarget) {
    if (*wait_seconds < 0 && !service.Events(session.user_id).empty()) {
      *wait_seconds = duration<double>(steady_clock::now() - start).count();
    }
    std::this_thread::sleep_for(20ms);
  }
  const double took = duration<double>(steady_clock::now() - start).count();
  (*app)->Shutdown(ctx);
  const auto posted = service.Events(session.user_id);
  // An exact count: a lost event, one posted twice, or a queue still not empty after 120 s with
  // events missing makes the run a failure instead of a time.
  if (posted.size() != kBacklog + 1) {
    std::fprintf(stderr, "drain_bench: %zu of %d events arrived\n", posted.size(), kBacklog + 1);
    return -1;
  }
  if (posted[0]["event_id"] != "evt_wait") {
    std::fprintf(stderr, "drain_bench: the wait was not delivered first\n");
    return -1;
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = RunsArg(argc, argv, 1, "drain_bench");
  if (runs < 0) return 2;
  int status = 0;
  for (int run = 0; run < runs; ++run) {
    double wait = -1;
    const double took = Drain(run, &wait);
    // A failed run ends the benchmark at once, while a slow one only sets the status and lets the
    // remaining runs print. Exactly 60 s already counts as too slow.
    if (took < 0) return 1;
    std::printf(
        "%d queued events plus one wait: drained in %.1f s (target < %lld s), "
        "the wait delivered after %.1f s\n",
        kBacklog, took, static_cast<long long>(kTarget.count()), wait);
    if (took >= static_cast<double>(kTarget.count())) status = 1;
  }
  return status;
}
