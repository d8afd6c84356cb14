#ifndef ORVANE_TOOLS_IO_REPORT_TEXT_H_
#define ORVANE_TOOLS_IO_REPORT_TEXT_H_

// The report's words and numbers, as HTML.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::cli::report {

// `text` for the page's text or a quoted attribute: markup escaped, and
// what would not show as itself (control bytes, bytes that are not UTF-8,
// invisible characters) written as \xHH or \uHHHH (ShownHtml), so that a
// code with a stray byte does not look like the code without it.
std::string Escaped(std::string_view text);

// Escaped text from outside set apart from the text around it for the
// bidirectional algorithm (first strong isolate ... pop directional
// isolate), so that a value in a right-to-left script cannot reorder the
// labels, arrows and counts beside it.
std::string Isolated(const std::string& escaped);

// A value as a chart labels it; an empty one is "(none)".
std::string Label(const std::string& key);

// A count as the page writes it.
std::string Number(uint64_t value);

// A number with one decimal.
std::string Fixed(double value);

// `count` as a share of `total`, as HTML: "42.1%"; empty when there is no total
// to take it of. A share that would round to 0 or 100 without being either is
// "<0.1%" or ">99.9%".
std::string Share(uint64_t count, uint64_t total);

// "915 (42.1%)", or the count alone without a total.
std::string CountAndShare(uint64_t count, uint64_t total);

// "1 spell", "2 spells".
std::string Counted(uint64_t count, const char* one, const char* many);

}  // namespace orvane::cli::report

#endif  // ORVANE_TOOLS_IO_REPORT_TEXT_H_
