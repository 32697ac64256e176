/*
 * Serves prepared answers over TLS from a background thread, so that update checks and downloads
 * can run against a real HTTPS connection. Set, Publish and SetPage store answers by path, and the
 * one handler logs each request and looks its answer up. The test's thread and the server's
 * threads share the answers and the log, both guarded by mu_. A site comes from Start, which
 * returns once the server is running, and its destructor stops the server before joining the
 * thread.
 */
#include "updater/release_site.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/crypto.h"

namespace quillmark::updater {

// Has to fit the link pattern in Check, or a published installer would not be found on the page.
std::string InstallerPath(const std::string& version) {
  return "/downloads/Quillmark-" + version + "-windows-amd64-setup.exe";
}

Result<std::unique_ptr<ReleaseSite>> ReleaseSite::Start() {
  // The constructor is private, which rules out make_unique. On an early return the destructor
  // copes with a site that has no server or thread yet.
  std::unique_ptr<ReleaseSite> site(new ReleaseSite());
  std::string key;
  if (auto s = testing::MakeTestCertificate(site->dir_.path(), site->cert_, key); !s) {
    return std::unexpected(s.error());
  }
  site->server_ = std::make_unique<httplib::SSLServer>(site->cert_.c_str(), key.c_str());
  if (!site->server_->is_valid()) return Fail("release site: bad certificate");
  // One request per connection: a client that outlives the site must not hold up its stop.
  site->server_->set_keep_alive_max_count(1);
  // The unique_ptr moves to the caller but the object stays where it is, so the handler and the
  // thread can keep this plain pointer.
  ReleaseSite* raw = site.get();
  // httplib sends HEAD requests through the GET handlers too, so this one serves both, and
  // req.method tells them apart in the log.
  site->server_->Get(".*", [raw](const httplib::Request& req, httplib::Response& res) {
    Answer a;
    {
      // The lock covers logging and lookup only. The answer is copied out, so a slow transfer does
      // not block Set or Requests.
      std::lock_guard lock(raw->mu_);
      std::string line = req.method + " " + req.path;
      if (!req.params.empty()) {
        char sep = '?';
        for (const auto& [name, value] : req.params) {
          line += sep + name + "=" + value;
          sep = '&';
        }
      }
      // Logged before the lookup, so requests that get a 404 appear as well.
      raw->requests_.push_back(line);
      auto it = raw->answers_.find(req.path);
      if (it == raw->answers_.end()) {
        res.status = 404;
        return;
      }
      a = it->second;
    }
    res.status = a.status;
    if (!a.location.empty()) res.set_header("Location", a.location);
    if (a.length) {
      // Produces zeros in pieces of up to 64 KiB, so a huge installer needs no memory. A length of
      // 150000 goes out as 65536, 65536 and 18928 bytes.
      res.set_content_provider(*a.length, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string zeros(64 * 1024, '\0');
                                 return sink.write(zeros.data(), std::min(length, zeros.size()));
                               });
    } else if (!a.announce_length) {
      // The body is copied into the lambda because it is sent after this handler has returned and
      // a is gone. An empty write is skipped, as a chunk of length zero marks the end in chunked
      // coding.
      res.set_chunked_content_provider("application/octet-stream",
                                       [body = a.body](size_t, httplib::DataSink& sink) {
                                         if (!body.empty()) sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    } else {
      res.set_content(a.body, "text/html");
    }
  });
  // The system picks a free port, so several sites can run at once.
  site->port_ = site->server_->bind_to_any_port("127.0.0.1");
  if (site->port_ <= 0) return Fail("release site: cannot bind");
  // The loop after this waits until the server is running, so that a client cannot come too early
  // and stop in the destructor has a running server to end.
  site->thread_ = std::thread([raw] { raw->server_->listen_after_bind(); });
  while (!site->server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return site;
}

ReleaseSite::~ReleaseSite() {
  // Stopping makes listen_after_bind return, which lets the join finish. Destroying a thread that
  // is still joinable would end the program.
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ReleaseSite::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

HttpClientPtr ReleaseSite::Client() const {
  return platform::NewHttpClient({.timeout = std::chrono::seconds(30), .ca_file = cert_});
}

// Replaces an earlier answer for the path and may be called while the site is serving; requests
// looked up later see the new one.
void ReleaseSite::Set(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

// Does not touch the download page, so SetPage must link the returned path before Check can find
// it. A later Set on the ".sha256" path can put a wrong checksum in place.
std::string ReleaseSite::Publish(const std::string& version, const std::string& bytes) {
  const std::string path = InstallerPath(version);
  Set(path, {.body = bytes});
  Set(path + ".sha256", {.body = Sha256Hex(bytes) + "  Quillmark-" + version + "-windows-amd64-setup.exe\n"});
  return path;
}

// Each call replaces the whole page. An empty list gives a page without links, which Check reports
// as kNoInstaller.
void ReleaseSite::SetPage(const std::vector<std::string>& paths) {
  std::string page = "<html><body>";
  for (const auto& p : paths) page += "<a href=\"" + p + "\">download</a>\n";
  Set("/download", {.body = page + "</body></html>"});
}

std::vector<std::string> ReleaseSite::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

}  // namespace quillmark::updater
