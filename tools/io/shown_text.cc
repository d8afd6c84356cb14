/*
 * Turns text from outside into a form fit to show, and quotes words for a shell. Shown walks the
 * bytes once: ASCII is settled byte by byte, while the rest goes through Utf8Sequence and then
 * Invisible, which decide between a plain copy and an escape from AppendHex. ShownText and
 * ShownHtml are that walk without and with character references, and NeedsShowing compares against
 * ShownText. ShellQuoted stands apart and writes no escapes for control bytes.
 */
#include "tools/io/shown_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace orvane::cli {
namespace {

void AppendHex(std::string& text, const char* prefix, unsigned value,
               int digits) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%s%0*X", prefix, digits, value);
  text += hex;
}

// The length of the UTF-8 sequence at `text[at]` and its code point, or 0
// when the bytes there are not one (overlong forms, surrogates and a
// sequence cut short by the text's end are not).
std::size_t Utf8Sequence(std::string_view text, std::size_t at,
                         unsigned& codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned lowest = 0;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so none of them
  // is a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1Fu;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0Fu;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07u;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // The caller keeps `at` below the size, so the subtraction cannot wrap.
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: E2 80 AE goes 0x2, 0x80, 0x202E.
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  // `lowest` is the smallest value that needs this length; below it the form is overlong.
  if (codePoint < lowest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Characters that show as nothing, or reorder the text around them: a code
// holding one would look like another code.
bool Invisible(unsigned codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0xAD ||
         (codePoint >= 0x200B && codePoint <= 0x200F) ||
         (codePoint >= 0x2028 && codePoint <= 0x202E) ||
         (codePoint >= 0x2060 && codePoint <= 0x2069) || codePoint == 0xFEFF;
}

const char* MarkupReference(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

std::string Shown(std::string_view text, bool html) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      const char* reference = html ? MarkupReference(text[at]) : nullptr;
      if (reference != nullptr) {
        shown += reference;
      } else if (c < 0x20 || c == 0x7F) {
        AppendHex(shown, "\\x", c, 2);
      } else {
        shown.push_back(text[at]);
      }
      ++at;
      continue;
    }
    unsigned codePoint = 0;
    const std::size_t length = Utf8Sequence(text, at, codePoint);
    if (length == 0) {
      // One byte is escaped and the walk resumes at the next, so a cut E2 80 gives \xE2\x80.
      AppendHex(shown, "\\x", c, 2);
      ++at;
      continue;
    }
    if (Invisible(codePoint)) {
      // Four digits are enough, as the highest code point Invisible accepts is FEFF.
      AppendHex(shown, "\\u", codePoint, 4);
    } else {
      shown.append(text.substr(at, length));
    }
    at += length;
  }
  return shown;
}

}  // namespace

std::string ShownText(std::string_view text) { return Shown(text, false); }

std::string ShownHtml(std::string_view text) { return Shown(text, true); }

std::string ShellQuoted(const std::string& text) {
  // An empty text needs its quotes, or the shell would see no word at all.
  const bool bare =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
      });
  if (bare) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so they close, an escaped quote follows and
      // they open again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

bool NeedsShowing(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    // Printable ASCII stays as it is, so the copy is built only once another byte turns up, and
    // that comparison settles the answer.
    if (c < 0x20 || c >= 0x7F) return ShownText(text) != text;
  }
  return false;
}

}  // namespace orvane::cli
