// English for the instance's Chinese texts, from the page's own dictionary (ui/src/i18n,
// embedded with the page as i18n.json): the page and the command line read one table.
#pragma once

#include <string>
#include <string_view>

namespace quillmark::shell {

// text in English, line by line: an exact entry, else the first pattern that matches the
// whole line, else for "A：B" (a message wrapping another) A's English, ": " and B's;
// else the line as it is. White space around a line is kept.
std::string English(std::string_view text);

}  // namespace quillmark::shell
