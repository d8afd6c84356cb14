// `orvane explain` with two reference folders: one request's two decision
// traces in columns, where the first decision that differs is marked.

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/explain_command.h"
#include "tools/json_text.h"

namespace orvane::cli {
namespace {

// Compares what a reader would see: the trace is rendered as text and split into lines, so
// decisions count as different only where their text differs.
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
  // Replays the trace into the writer, so the explanation is nested JSON while the answer above
  // stays a string.
  side.trace->Accept(writer);
  writer.EndObject();
}

}  // namespace

void PrintSideBySide(const ExplainedSide& before, const ExplainedSide& after,
                     std::ostream& out) {
  out << "old " << before.folder << ": " << before.answer << "\n";
  out << "new " << after.folder << ": " << after.answer << "\n";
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
  const std::string oldHead = "old: " + before.folder;
  // At least as wide as the heading and each left line; otherwise width - a.size() in `row` would
  // wrap round to a huge padding.
  std::size_t width = oldHead.size();
  for (const std::string& line : left) width = std::max(width, line.size());
  auto row = [&](const char* gutter, const std::string& a, const char* middle,
                 const std::string& b) {
    out << gutter << a << std::string(width - a.size(), ' ') << middle << b
        << "\n";
  };
  row("   ", oldHead, " | ", "new: " + after.folder);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    // The shorter side is filled up with empty cells.
    const std::string& a = i < left.size() ? left[i] : std::string();
    const std::string& b = i < right.size() ? right[i] : std::string();
    // Both sides must have the line, or a real empty line would equal the filling beside it.
    const bool same = i < left.size() && i < right.size() && a == b;
    // ">>" marks the first difference only, while "*" stands on each row that differs. Rows are
    // paired by position, so one extra line on one side shifts the rows below it.
    row(first.has_value() && *first == i ? ">> " : "   ", a,
        same ? " | " : " * ", b);
  }
}

std::string SideBySideJson(const ExplainedSide& before,
                           const ExplainedSide& after) {
  // Line numbers refer to the rendered text, counted from 1 as in the column view, and not to the
  // JSON; null means both explanations read the same.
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
