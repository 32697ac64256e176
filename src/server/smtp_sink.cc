/*
 * Runs a Python mail server as a child process and takes the mails apart again for checking.
 * Start() launches the child on a directory and learns its port, url() builds the address from
 * that port, and Sessions() and Messages() read files in the same directory, so the two sides
 * share no memory. The second half is a strict parser: ParseMail() splits headers from body,
 * decodes the subject and sorts the decoded parts into plain text and HTML. It takes only base64
 * bodies and UTF-8 base64 encoded words, and answers other forms with an error instead of passing
 * them through.
 */
#include "server/smtp_sink.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>

#include "platform/fs.h"

namespace quillmark::server {

Result<int> SmtpSink::Start(const std::string& dir, Options options) {
  // A child from an earlier Start() must be gone before dir_ and cert_dir_, which it was given,
  // are replaced.
  Stop();
  dir_ = dir;
  platform::ProcessSpec spec;
  spec.argv = {"/usr/bin/python3", SMTP_SINK, "--dir", dir};
  if (options.tls) {
    // Held in a member because the child is given file paths and needs them after this call
    // returns.
    cert_dir_ = std::make_unique<testing::TempDir>();
    std::string key;
    if (auto s = testing::MakeTestCertificate(cert_dir_->path(), cert_file_, key); !s) {
      return std::unexpected(s.error());
    }
    spec.argv.insert(spec.argv.end(), {"--cert", cert_file_, "--key", key});
  }
  if (options.auth) spec.argv.push_back("--auth");
  for (const auto& r : options.reject) spec.argv.insert(spec.argv.end(), {"--reject", r});
  if (options.delay_ms > 0) {
    spec.argv.insert(spec.argv.end(), {"--delay-ms", std::to_string(options.delay_ms)});
  }
  // Port 0 adds no flag and leaves the choice to the sink; either way the port used later is the
  // one it prints.
  if (options.port != 0) spec.argv.insert(spec.argv.end(), {"--port", std::to_string(options.port)});

  auto child = platform::PipedChild::Start(spec);
  if (!child) return std::unexpected(child.error());
  // Stored before the port is read: if a step below fails, the object still owns the child, and
  // the next Stop() or Start() ends it.
  child_.emplace(std::move(*child));

  // The sink prints its port once it accepts connections.
  auto line = testing::ReadFirstLine(*child_, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!line) {
    return Fail("smtp sink printed no port (is python3-aiosmtpd installed?): " + line.error().message());
  }
  // Parsing stops at the first character that is not a digit, so a trailing line end does no harm.
  // A line without a leading number, or a number too large for int, is reported as it was printed.
  const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), port_);
  if (ec != std::errc() || port_ <= 0) return Fail("smtp sink printed " + *line);
  return port_;
}

std::string SmtpSink::url() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

int SmtpSink::Sessions() const {
  auto data = platform::ReadFile(platform::JoinPath(dir_, "sessions"), 64);
  // Stays 0 when the file cannot be read or does not begin with a number.
  int n = 0;
  if (data) std::from_chars(data->data(), data->data() + data->size(), n);
  return n;
}

std::vector<std::string> SmtpSink::Messages() const {
  std::vector<std::string> names;
  if (auto entries = platform::ListDir(dir_)) {
    for (const auto& e : *entries) {
      if (!e.directory && !e.name.starts_with(".") && e.name.ends_with(".eml")) {
        names.push_back(e.name);
      }
    }
  }
  // Fixes the order whatever the listing gave. It compares bytes, so 10.eml comes before 2.eml.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (auto data = platform::ReadFile(platform::JoinPath(dir_, n), 64 << 20)) {
      out.push_back(std::move(*data));
    }
  }
  return out;
}

// May be called repeatedly or before any Start(). dir_ is kept, so Messages() and Sessions() still
// work afterwards.
void SmtpSink::Stop() {
  if (!child_) return;
  // Closing its input is the sink's signal to stop; killing is the fallback.
  child_->CloseInput();
  if (!child_->Wait(std::chrono::seconds(10))) child_->Kill();
  child_.reset();
}

}  // namespace quillmark::server

namespace quillmark::server {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // tolower() is undefined for negative values, which a plain char may hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Headers up to the first empty line; the rest is the body.
Result<std::pair<std::vector<std::pair<std::string, std::string>>, std::string_view>>
SplitHeaders(std::string_view message) {
  // The returned body is a view into message, so the caller must keep that text alive while using
  // it.
  std::vector<std::pair<std::string, std::string>> headers;
  size_t pos = 0;
  for (;;) {
    size_t end = message.find("\r\n", pos);
    if (end == std::string_view::npos) return Fail("no end of headers");
    std::string_view line = message.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      if (headers.empty()) return Fail("continuation before any header");
      // Unfolding drops the line break but keeps the leading white space, which
      // DecodeEncodedWords() relies on to tell neighbouring words apart.
      headers.back().second += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail("header without colon: " + std::string(line));
    std::string_view value = line.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return std::pair{std::move(headers), message.substr(pos)};
}

std::string Find(const std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view name) {
  // The first match wins, and a missing header looks the same as an empty one.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string Boundary(std::string_view content_type) {
  const size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return "";
  std::string_view b = content_type.substr(at + 9);
  if (b.starts_with('"')) {
    b.remove_prefix(1);
    // Without a closing quote find() gives npos, and substr() then takes everything that is left.
    return std::string(b.substr(0, b.find('"')));
  }
  return std::string(b.substr(0, b.find(';')));
}

// One single part: its Content-Type (without parameters) and decoded body.
Result<std::pair<std::string, std::string>> DecodePart(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string type = Find(headers, "Content-Type");
  type = type.substr(0, type.find(';'));
  const std::string encoding = Find(headers, "Content-Transfer-Encoding");
  // A part with no encoding header fails here too, since Find() returned an empty string.
  if (!EqualFold(encoding, "base64")) return Fail("unexpected encoding " + encoding);
  auto decoded = DecodeBase64(body);
  if (!decoded) return std::unexpected(decoded.error());
  return std::pair{type, std::move(*decoded)};
}

}  // namespace

std::string ParsedMail::Header(std::string_view name) const { return Find(headers, name); }

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      padding = true;
      continue;
    } else {
      return Fail(std::string("not base64: ") + c);
    }
    if (padding) return Fail("base64 data after padding");
    // Each character adds 6 bits, and a byte is taken from the top once 8 are there. For "TWE=", T
    // and W (19, 22) make 1238 with 12 bits; shifted right by 4 that is 77, "M". E (4) brings the
    // count to 10, and a shift by 2 gives 97, "a". The last 2 bits are dropped. Older bits running
    // off the top of acc have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

Result<std::string> DecodeEncodedWords(std::string_view value) {
  std::string out;
  std::string space;  // white space after an encoded word, dropped if another one follows
  bool after_word = false;
  size_t pos = 0;
  while (pos < value.size()) {
    if (value.substr(pos).starts_with("=?")) {
      const size_t end = value.find("?=", pos + 2);
      const std::string_view word =
          value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end + 2 - pos);
      constexpr std::string_view kPrefix = "=?UTF-8?B?";
      if (end == std::string_view::npos || !EqualFold(word.substr(0, kPrefix.size()), kPrefix)) {
        return Fail("unexpected encoded word " + std::string(word));
      }
      auto decoded = DecodeBase64(word.substr(kPrefix.size(), word.size() - kPrefix.size() - 2));
      if (!decoded) return std::unexpected(decoded.error());
      // White space between two encoded words only separates them, so it is dropped; after
      // ordinary text it counts. "Re: =?UTF-8?B?TWE=?= =?UTF-8?B?TWE=?=" becomes "Re: MaMa".
      if (!after_word) out += space;
      space.clear();
      out += *decoded;
      after_word = true;
      pos = end + 2;
      continue;
    }
    const char c = value[pos++];
    if (c == ' ' || c == '\t') {
      space += c;
      continue;
    }
    out += space;
    space.clear();
    out += c;
    // Only a visible character ends the run of encoded words; white space leaves the flag set
    // until it is known what follows.
    after_word = false;
  }
  return out + space;
}

Result<ParsedMail> ParseMail(std::string_view message) {
  auto split = SplitHeaders(message);
  if (!split) return std::unexpected(split.error());
  ParsedMail mail;
  mail.headers = std::move(split->first);
  // Only the subject is decoded; mail.headers keeps the raw values.
  auto subject = DecodeEncodedWords(mail.Header("Subject"));
  if (!subject) return std::unexpected(subject.error());
  mail.subject = std::move(*subject);

  std::vector<std::pair<std::string, std::string>> parts;
  const std::string content_type = mail.Header("Content-Type");
  if (content_type.starts_with("multipart/")) {
    const std::string boundary = Boundary(content_type);
    if (boundary.empty()) return Fail("multipart without boundary");
    const std::string delimiter = "\r\n--" + boundary;
    // The delimiter includes the line break before it, so that "--" counts only at the start of a
    // line. The added break lets a boundary on the very first line match as well.
    std::string body = "\r\n" + std::string(split->second);
    size_t pos = body.find(delimiter);
    if (pos == std::string::npos) return Fail("no first boundary");
    for (;;) {
      pos += delimiter.size();
      if (std::string_view(body).substr(pos).starts_with("--")) break;  // the closing one
      pos = body.find("\r\n", pos);
      if (pos == std::string::npos) return Fail("boundary line without end");
      pos += 2;
      const size_t next = body.find(delimiter, pos);
      if (next == std::string::npos) return Fail("part without closing boundary");
      // The extra 2 takes in the line break that belongs to the delimiter. A part with an empty
      // body needs it as the empty line ending its headers; elsewhere it trails the body, where
      // DecodeBase64() skips it.
      auto part = SplitHeaders(std::string_view(body).substr(pos, next - pos + 2));
      if (!part) return std::unexpected(part.error());
      auto decoded = DecodePart(part->first, part->second);
      if (!decoded) return std::unexpected(decoded.error());
      parts.push_back(std::move(*decoded));
      // Back to the start of the delimiter just found, which the top of the loop steps over.
      pos = next;
    }
  } else {
    auto decoded = DecodePart(mail.headers, split->second);
    if (!decoded) return std::unexpected(decoded.error());
    parts.push_back(std::move(*decoded));
  }
  // A single-part mail passes through here as a list of one. If a type occurs twice the later part
  // replaces the earlier.
  for (auto& [type, data] : parts) {
    if (type == "text/plain") {
      mail.text = std::move(data);
    } else if (type == "text/html") {
      mail.html = std::move(data);
    } else {
      return Fail("unexpected part " + type);
    }
  }
  return mail;
}

}  // namespace quillmark::server
