/*
 * Small formatters for the report's HTML. Share writes entities, so its result must not be escaped
 * again, whereas Label returns plain text that still goes through Escaped.
 */
#include "tools/io/report_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/io/shown_text.h"

namespace orvane::cli::report {

std::string Escaped(std::string_view text) { return ShownHtml(text); }

std::string Isolated(const std::string& escaped) {
  return "\u2068" + escaped + "\u2069";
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
  // Avoids a division by zero and a share above 100%; CountAndShare then gives the count without
  // brackets.
  if (total == 0 || count > total) return "";
  if (count == 0) return "0%";
  if (count == total) return "100%";
  const double percent =
      100.0 * static_cast<double>(count) / static_cast<double>(total);
  // With one decimal, 0.04 would print as 0.0 and 99.96 as 100.0, so both ends are caught before
  // Fixed.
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
