#ifndef ORVANE_TOOLS_IO_SHOWN_TEXT_H_
#define ORVANE_TOOLS_IO_SHOWN_TEXT_H_

#include <string>
#include <string_view>

namespace orvane::cli {

// How the tools show a text that came from outside (a file name, a CSV
// header or key, a request's value) on a terminal, in the HTML report and
// in a JSON summary: everything that would not show as itself is written
// as an escape, so that a value can neither forge a line of its own, move
// the cursor, set a terminal's title, nor look like another value.
//  - control bytes (0x00 to 0x1F, 0x7F), line ends and tabs included, and
//    bytes that are not part of well-formed UTF-8 become \xHH;
//  - characters that show as nothing or reorder the text around them
//    (C1 controls, soft hyphen, zero-width and bidirectional controls, the
//    byte order mark) become \uHHHH.
// Everything else, valid UTF-8 of any script, is kept as it is.
std::string ShownText(std::string_view text);

// ShownText for HTML text and quoted attributes: the same escapes, and
// `& < > " '` as character references.
std::string ShownHtml(std::string_view text);

// `text` as a POSIX shell reads it back as one word: bare when it holds
// only bytes no shell treats specially, else in single quotes.
std::string ShellQuoted(const std::string& text);

// Whether ShownText would change `text`.
bool NeedsShowing(std::string_view text);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_SHOWN_TEXT_H_
