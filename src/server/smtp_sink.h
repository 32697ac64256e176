// Test-only: a real SMTP server (tests/smtp_sink.py, aiosmtpd) that keeps every message
// it accepts, for tests that send through the SMTP transport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "testing/test_env.h"

namespace quillmark::server {

class SmtpSink {
 public:
  // The one login the sink accepts when started with auth.
  static constexpr std::string_view kUser = "quill";
  static constexpr std::string_view kPassword = "sink-pass-1";

  struct Options {
    bool tls = false;                 // offer and require STARTTLS, with a fresh self-signed cert
    bool auth = false;                // require a login as kUser / kPassword
    std::vector<std::string> reject;  // recipients refused with 550
    int port = 0;                     // 0: a free one; else this one (a relay coming back)
    int delay_ms = 0;                 // each message answered this long after it arrived
  };

  SmtpSink() = default;
  ~SmtpSink() { Stop(); }
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  // Listens on a free loopback port and stores each message as a file in dir; the port.
  Result<int> Start(const std::string& dir, Options options);
  Result<int> Start(const std::string& dir, bool tls, bool auth) {
    return Start(dir, Options{.tls = tls, .auth = auth});
  }

  int port() const { return port_; }
  // "smtp://127.0.0.1:<port>".
  std::string url() const;
  // The certificate the sink presents, to trust as the CA (empty without tls).
  const std::string& cert_file() const { return cert_file_; }

  // The messages received so far, whole, in the order they arrived.
  std::vector<std::string> Messages() const;
  // SMTP sessions opened since this start.
  int Sessions() const;

  // Ends the server; its port then refuses connections. Safe to call twice.
  void Stop();

 private:
  std::string dir_;
  int port_ = 0;
  std::string cert_file_;
  std::unique_ptr<testing::TempDir> cert_dir_;
  std::optional<platform::PipedChild> child_;
};

// A message as a reader sees it: headers unfolded, the subject's encoded words decoded,
// and the text and HTML parts decoded from base64.
struct ParsedMail {
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values unfolded
  std::string subject;
  std::string text;
  std::string html;

  // The first header of that name (any case); empty when there is none.
  std::string Header(std::string_view name) const;
};

Result<ParsedMail> ParseMail(std::string_view message);

// Decodes the RFC 2047 "=?UTF-8?B?...?=" words of a header value; the white space
// between two adjacent words is dropped, as readers do.
Result<std::string> DecodeEncodedWords(std::string_view value);

Result<std::string> DecodeBase64(std::string_view text);  // CR and LF are skipped

}  // namespace quillmark::server
