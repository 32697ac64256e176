// Mail as the service sends it: composing a message, and the two ways it leaves (an SMTP
// relay, or a Maildir folder when no relay is configured).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rfc3339.h"

namespace quillmark::server {

struct Mail {
  std::string to;          // one address
  std::string subject;     // UTF-8
  std::string text;        // the plain-text part, UTF-8
  std::string html;        // the HTML part, UTF-8; empty: a text-only mail
  std::string message_id;  // "<...@...>", the same for every attempt of one notification
  Time date = kZeroTime;   // the Date header
};

// The whole RFC 5322 message with CRLF line ends: From, To, Subject (RFC 2047 encoded
// when not plain ASCII), Date, Message-ID, MIME-Version, and a multipart/alternative body
// (text, then HTML) or a single text part; parts in UTF-8 and base64 or quoted-printable,
// so no line exceeds the limit whatever the text.
std::string ComposeMail(const Mail& mail, std::string_view from);

struct SendError {
  bool permanent = false;  // the relay refused the mail itself (5xx): retrying will not help
  Error error;             // never holds the relay's password
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Safe from several threads at once.
  virtual Expected<void, SendError> Send(const Mail& mail) = 0;
};

// Each mail a file in dir/new (written in dir/tmp, then renamed), as mail readers expect;
// the folders are made when missing.
std::unique_ptr<Transport> NewMaildirTransport(std::string dir, std::string from);

struct SmtpOptions {
  std::string url;          // "smtp://host[:port]" (STARTTLS unless plain_ok) or "smtps://…"
  std::string from;         // the envelope and header sender
  std::string user;         // empty: no login
  std::string password;
  bool plain_ok = false;    // allow a relay without TLS (a relay on the loopback)
  std::string ca_file;      // empty: the system's trust store
  std::chrono::seconds timeout{30};
};

std::unique_ptr<Transport> NewSmtpTransport(SmtpOptions options);

}  // namespace quillmark::server
