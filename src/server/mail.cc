#include "server/mail.h"

#include <array>
#include <cstdio>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace quillmark::server {

namespace {

constexpr std::string_view kCRLF = "\r\n";

// Every run of CR and LF becomes one space: user text (a project name in the subject)
// must not start a header of its own. NUL bytes go too.
std::string HeaderSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_break = false;
  for (char c : s) {
    if (c == '\r' || c == '\n') {
      if (!in_break) out += ' ';
      in_break = true;
      continue;
    }
    in_break = false;
    if (c != '\0') out += c;
  }
  return ReplaceInvalidUTF8(out);
}

bool IsPlainHeaderText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  // Text that looks like an encoded word would be decoded by the reader.
  return s.find("=?") == std::string_view::npos;
}

void AppendBase64(std::string& out, std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// Base64 in lines of 76 characters, each ended by CRLF.
void AppendBase64Body(std::string& out, std::string_view in) {
  constexpr size_t kChunk = 57;  // 57 bytes make 76 characters
  for (size_t i = 0; i < in.size(); i += kChunk) {
    AppendBase64(out, in.substr(i, kChunk));
    out += kCRLF;
  }
}

// RFC 2047 encoded words of whole UTF-8 sequences. 36 bytes make a 60-character word,
// so even the first line ("Subject: " and a word) stays within 76 characters.
void AppendEncodedWords(std::string& out, std::string_view text) {
  constexpr size_t kMaxBytes = 36;
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size()) {
      size_t n = DecodeRune(text, end).size;
      if (end + n - pos > kMaxBytes) break;
      end += n;
    }
    if (!first) out += "\r\n ";
    first = false;
    out += "=?UTF-8?B?";
    AppendBase64(out, text.substr(pos, end - pos));
    out += "?=";
    pos = end;
  }
}

// Plain text folded at spaces so that lines stay near 78 characters; a word longer than
// that stays whole (the caller keeps such text under the hard limit).
void AppendFolded(std::string& out, std::string_view text, size_t used) {
  constexpr size_t kWidth = 78;
  size_t line = used;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find(' ', pos + 1);
    if (next == std::string_view::npos) next = text.size();
    std::string_view word = text.substr(pos, next - pos);  // starts with its space
    if (line + word.size() > kWidth && line > used && word.size() > 1 &&
        word.starts_with(' ')) {
      out += kCRLF;
      line = 0;
    }
    out += word;
    line += word.size();
    pos = next;
  }
}

void AppendUnstructured(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  const std::string safe = HeaderSafe(value);
  if (IsPlainHeaderText(safe) && safe.size() < 900) {
    AppendFolded(out, safe, name.size() + 2);
  } else {
    AppendEncodedWords(out, safe);
  }
  out += kCRLF;
}

// "addr" or "Name <addr>"; a name that is not plain ASCII is encoded.
void AppendAddress(std::string& out, std::string_view name, std::string_view value) {
  const std::string safe = HeaderSafe(value);
  out += name;
  out += ": ";
  const size_t open = safe.rfind('<');
  std::string_view display =
      open == std::string::npos ? std::string_view() : std::string_view(safe).substr(0, open);
  while (display.ends_with(' ')) display.remove_suffix(1);
  if (display.empty() || IsPlainHeaderText(display)) {
    out += safe;
  } else {
    AppendEncodedWords(out, display);
    out += ' ';
    out += std::string_view(safe).substr(open);
  }
  out += kCRLF;
}

std::string FormatDate(Time t) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t == kZeroTime) t = Now();
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d +0000",
                kDays[weekday(day).c_encoding()], static_cast<int>(unsigned(ymd.day())),
                kMonths[unsigned(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string RandomHex(size_t bytes) {
  if (auto r = RandomBytes(bytes)) return HexEncode(*r);
  // Without the system's random source: the clock still differs between messages.
  return HexEncode(std::to_string(Now().time_since_epoch().count()));
}

// The domain of the sender's address, for a Message-ID the caller left out.
std::string_view DomainOf(std::string_view from) {
  size_t at = from.rfind('@');
  if (at == std::string_view::npos) return "quillmark.invalid";
  std::string_view d = from.substr(at + 1);
  if (size_t end = d.find_first_of("> "); end != std::string_view::npos) d = d.substr(0, end);
  return d.empty() ? std::string_view("quillmark.invalid") : d;
}

void AppendPartHeaders(std::string& out, std::string_view type) {
  out += "Content-Type: ";
  out += type;
  out += "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n";
}

}  // namespace

std::string ComposeMail(const Mail& mail, std::string_view from) {
  std::string out;
  out.reserve(1024 + (mail.text.size() + mail.html.size()) * 4 / 3 * 105 / 100);
  AppendAddress(out, "From", from);
  AppendAddress(out, "To", mail.to);
  AppendUnstructured(out, "Subject", mail.subject);
  out += "Date: " + FormatDate(mail.date) + "\r\n";
  std::string id = HeaderSafe(mail.message_id);
  if (id.empty()) id = "<" + RandomHex(16) + "@" + std::string(DomainOf(HeaderSafe(from))) + ">";
  out += "Message-ID: " + id + "\r\n";
  out += "MIME-Version: 1.0\r\n";

  const std::string text = ReplaceInvalidUTF8(mail.text);
  if (mail.html.empty()) {
    AppendPartHeaders(out, "text/plain");
    out += kCRLF;
    AppendBase64Body(out, text);
    return out;
  }

  // "=" and "_" together never occur in base64 lines, so no part can end early.
  const std::string boundary = "=_qm_" + RandomHex(16);
  out += "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n";
  out += kCRLF;
  out += "--" + boundary + "\r\n";
  AppendPartHeaders(out, "text/plain");
  out += kCRLF;
  AppendBase64Body(out, text);
  out += "--" + boundary + "\r\n";
  AppendPartHeaders(out, "text/html");
  out += kCRLF;
  AppendBase64Body(out, ReplaceInvalidUTF8(mail.html));
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace quillmark::server
