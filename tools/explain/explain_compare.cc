// `orvane explain` with two reference folders: one request's two decision
// traces in columns, where the first decision that differs is marked.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/explain/explain_command.h"
#include "tools/io/json_text.h"
#include "tools/io/shown_text.h"

namespace orvane::cli {
namespace {

std::vector<std::string> Lines(const JsonValue& trace) {
  std::ostringstream text;
  RenderExplanation(trace, text);
  std::vector<std::string> lines;
  std::istringstream in(text.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line (from 0) where the two lists part; none when they are equal.
std::optional<std::size_t> FirstDifference(const std::vector<std::string>& a,
                                           const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] != b[i]) return i;
  }
  if (a.size() != b.size()) return common;
  return std::nullopt;
}

// The two lists set side by side: pairs of indices, with npos for a line
// that one side lacks. Lines the two share in order (their longest common
// subsequence) are set beside each other, so that a decision only one trace
// has does not push every later line out of step. Traces too long for the
// table are set line by line.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
std::vector<std::pair<std::size_t, std::size_t>> Aligned(
    const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::pair<std::size_t, std::size_t>> rows;
  constexpr std::size_t kMostCells = std::size_t{1} << 22;
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  if ((n + 1) * (m + 1) > kMostCells) {
    for (std::size_t i = 0; i < std::max(n, m); ++i) {
      rows.emplace_back(i < n ? i : kNone, i < m ? i : kNone);
    }
    return rows;
  }
  // common[i][j]: the longest common subsequence of a[i..] and b[j..].
  std::vector<uint32_t> common((n + 1) * (m + 1), 0);
  auto at = [m](std::size_t i, std::size_t j) { return i * (m + 1) + j; };
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[at(i, j)] =
          a[i] == b[j] ? common[at(i + 1, j + 1)] + 1
                       : std::max(common[at(i + 1, j)], common[at(i, j + 1)]);
    }
  }
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      rows.emplace_back(i++, j++);
    } else if (j == m ||
               (i < n && common[at(i + 1, j)] >= common[at(i, j + 1)])) {
      // A line only the old trace has; set beside one only the new has,
      // when one follows, as the line that changed.
      if (j < m && common[at(i + 1, j + 1)] == common[at(i, j)]) {
        rows.emplace_back(i++, j++);
      } else {
        rows.emplace_back(i++, kNone);
      }
    } else {
      rows.emplace_back(kNone, j++);
    }
  }
  return rows;
}

void Side(JsonTextWriter& writer, const char* name, const ExplainedSide& side) {
  writer.Key(name);
  writer.StartObject();
  writer.Key("Folder");
  writer.String(side.folder.data(),
                static_cast<rapidjson::SizeType>(side.folder.size()));
  writer.Key("Answer");
  writer.String(side.answer.data(),
                static_cast<rapidjson::SizeType>(side.answer.size()));
  writer.Key("Explanation");
  side.trace->Accept(writer);
  writer.EndObject();
}

}  // namespace

void PrintSideBySide(const ExplainedSide& before, const ExplainedSide& after,
                     std::ostream& out) {
  out << "old " << ShownText(before.folder) << ": " << ShownText(before.answer)
      << "\n";
  out << "new " << ShownText(after.folder) << ": " << ShownText(after.answer)
      << "\n";
  const std::vector<std::string> left = Lines(*before.trace);
  const std::vector<std::string> right = Lines(*after.trace);
  const std::optional<std::size_t> first = FirstDifference(left, right);
  out << (before.answer == after.answer ? "the same answer"
                                        : "the answers differ");
  if (first.has_value()) {
    out << "; the explanations part at line " << *first + 1 << ", marked >>\n";
  } else {
    out << ", and the same explanation\n";
  }
  const std::string oldHead = "old: " + ShownText(before.folder);
  std::size_t width = oldHead.size();
  for (const std::string& line : left) width = std::max(width, line.size());
  auto row = [&](const char* gutter, const std::string& a, const char* middle,
                 const std::string& b) {
    out << gutter << a << std::string(width - a.size(), ' ') << middle << b
        << "\n";
  };
  row("   ", oldHead, " | ", "new: " + ShownText(after.folder));
  static const std::string kGap;
  bool marked = false;
  for (const auto& [i, j] : Aligned(left, right)) {
    const std::string& a = i == kNone ? kGap : left[i];
    const std::string& b = j == kNone ? kGap : right[j];
    const bool same = i != kNone && j != kNone && a == b;
    row(!same && !marked ? ">> " : "   ", a, same ? " | " : " * ", b);
    marked = marked || !same;
  }
}

std::string SideBySideJson(const ExplainedSide& before,
                           const ExplainedSide& after) {
  const std::optional<std::size_t> first =
      FirstDifference(Lines(*before.trace), Lines(*after.trace));
  JsonText text;
  JsonTextWriter writer(text);
  writer.StartObject();
  Side(writer, "Old", before);
  Side(writer, "New", after);
  writer.Key("FirstDifference");
  if (first.has_value()) {
    writer.Uint64(*first + 1);
  } else {
    writer.Null();
  }
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize());
}

}  // namespace orvane::cli
