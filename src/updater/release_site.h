// Test-only: a product website on 127.0.0.1 over HTTPS, with a certificate made for the
// test that only the site's own client trusts. Each path answers what the test set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/test_env.h"
#include "updater/release.h"

namespace httplib {
class SSLServer;
}

namespace quillmark::updater {

class ReleaseSite {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool announce_length = true;          // false: sent chunked, without a length
    std::optional<uint64_t> length;       // announced instead of the body's; the body is zeros
    std::string location;                 // for a redirect
  };

  static Result<std::unique_ptr<ReleaseSite>> Start();
  ~ReleaseSite();

  std::string url() const;  // https://127.0.0.1:<port>
  // A client that trusts this site's certificate and nothing else.
  HttpClientPtr Client() const;

  // Answers for a path (its query ignored); a path without one gets 404.
  void Set(const std::string& path, Answer answer);
  // The installer of a version, its checksum file beside it; its path.
  std::string Publish(const std::string& version, const std::string& bytes);
  // A download page linking to these paths.
  void SetPage(const std::vector<std::string>& paths);
  // "GET /download?desktop-update=0.1.5.5", "HEAD /downloads/...", in order.
  std::vector<std::string> Requests();

 private:
  ReleaseSite() = default;

  testing::TempDir dir_;
  std::string cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The installer's path on the site for a version.
std::string InstallerPath(const std::string& version);

}  // namespace quillmark::updater
