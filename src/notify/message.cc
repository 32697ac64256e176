/*
 * Builds notification messages and their titles, and shortens text by code points, so that no
 * multi-byte character is cut in half.
 */
#include "notify/message.h"

#include "common/utf8.h"

namespace quillmark::notify {

Message MakeMessage(std::string_view source, std::string_view agent, std::string_view type,
                    std::string_view event, std::string session_id, std::string cwd,
                    std::string body) {
  Message m;
  m.source = source;
  m.type = type;
  m.session_id = std::move(session_id);
  m.cwd = std::move(cwd);
  if (!event.empty()) m.title = FormatTitle(agent, event);
  m.body = std::move(body);
  return m;
}

std::string FormatTitle(std::string_view agent, std::string_view event) {
  std::string t(agent);
  t += ' ';
  t += event;
  return t;
}

std::string ShortenText(std::string_view text, size_t max) {
  if (CountRunes(text) <= max) return std::string(text);
  std::string out;
  size_t i = 0;
  // With max 10, n runs from 0 to 6: seven code points, then three dots. Writing n + 3 instead of
  // max - 3 avoids unsigned wraparound for a small max.
  for (size_t n = 0; n + 3 < max && i < text.size(); ++n) {
    auto d = DecodeRune(text, i);
    AppendRune(out, d.rune);  // an invalid byte counts as one U+FFFD
    i += d.size;
  }
  out += "...";
  return out;
}

}  // namespace quillmark::notify
