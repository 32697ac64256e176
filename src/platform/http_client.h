// Outbound HTTP(S): one exchange at a time per call, a time limit per exchange, TLS
// verified, redirects never followed, the answer body read only up to a limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillmark::platform {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH", "DELETE", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A shorter limit for this exchange than the client's own; 0: the client's.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  int status = 0;    // a 3xx answer too: its Location is never followed
  std::string body;  // at most the read limit; the transfer stops there
  std::optional<uint64_t> content_length;  // as the head announced it
};

// The final answer's head, as Stream hands it over before the body.
struct HttpHead {
  int status = 0;
  std::optional<uint64_t> content_length;
};

struct HttpError {
  enum class Kind {
    kTransport,  // no answer: connection, TLS, time-out before the answer's head
    kBody,       // the head arrived, reading the body failed (time-out included)
  };
  Kind kind;
  Error error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Safe to call from several threads at once.
  virtual Expected<HttpResponse, HttpError> Do(const HttpRequest& request,
                                                    size_t read_limit) = 0;
  // The same exchange with the body handed over in pieces as it arrives, never held
  // whole: on_head sees the final head first, then on_body each piece. Either returning
  // false ends the exchange there, which is not an error.
  virtual Expected<HttpHead, HttpError> Stream(
      const HttpRequest& request, const std::function<bool(const HttpHead&)>& on_head,
      const std::function<bool(std::string_view)>& on_body) = 0;
  // Aborts the exchanges in flight within about a second and fails every later one as a
  // transport error; for a process that is stopping.
  virtual void Cancel() {}
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{20000};  // the whole exchange, body included
  std::string ca_file;  // certificates to trust instead of the system's (PEM); for tests
};

// libcurl (in qm_platform_http). Connections are kept for reuse.
std::shared_ptr<HttpClient> NewHttpClient(HttpClientOptions options = {});

}  // namespace quillmark::platform
