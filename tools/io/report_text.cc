#include "tools/io/report_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvane::cli::report {

namespace {

void AppendHex(std::string& text, const char* prefix, unsigned value,
               int digits) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%s%0*X", prefix, digits, value);
  text += hex;
}

}  // namespace

namespace {

// The length of the UTF-8 sequence at `text[at]` and its code point, or 0
// when the bytes there are not one (overlong forms and surrogates are not).
std::size_t Utf8Sequence(std::string_view text, std::size_t at,
                         unsigned& codePoint) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  unsigned lowest = 0;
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
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0u) != 0x80u) return 0;
    codePoint = (codePoint << 6) | (next & 0x3Fu);
  }
  if (codePoint < lowest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

namespace {

// Characters that show as nothing, or reorder the text around them: a code
// holding one would look like another code.
bool Invisible(unsigned codePoint) {
  return (codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0xAD ||
         (codePoint >= 0x200B && codePoint <= 0x200F) ||
         (codePoint >= 0x2028 && codePoint <= 0x202E) ||
         (codePoint >= 0x2060 && codePoint <= 0x2069) || codePoint == 0xFEFF;
}

}  // namespace

std::string Escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '"':
          escaped += "&quot;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            AppendHex(escaped, "\\x", c, 2);
          } else {
            escaped.push_back(static_cast<char>(c));
          }
      }
      ++at;
      continue;
    }
    unsigned codePoint = 0;
    const std::size_t length = Utf8Sequence(text, at, codePoint);
    if (length == 0) {
      AppendHex(escaped, "\\x", c, 2);
      ++at;
    } else {
      if (Invisible(codePoint)) {
        AppendHex(escaped, "\\u", codePoint, 4);
      } else {
        escaped.append(text.substr(at, length));
      }
      at += length;
    }
  }
  return escaped;
}

std::string Label(const std::string& key) {
  return key.empty() ? "(none)" : key;
}

std::string Number(uint64_t value) { return std::to_string(value); }

std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string Share(uint64_t count, uint64_t total) {
  if (total == 0 || count > total) return "";
  if (count == 0) return "0%";
  if (count == total) return "100%";
  const double percent =
      100.0 * static_cast<double>(count) / static_cast<double>(total);
  if (percent < 0.05) return "&lt;0.1%";
  if (percent >= 99.95) return "&gt;99.9%";
  return Fixed(percent) + "%";
}

std::string CountAndShare(uint64_t count, uint64_t total) {
  const std::string share = Share(count, total);
  return share.empty() ? Number(count) : Number(count) + " (" + share + ")";
}

std::string Counted(uint64_t count, const char* one, const char* many) {
  return Number(count) + " " + (count == 1 ? one : many);
}

}  // namespace orvane::cli::report
