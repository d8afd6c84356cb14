/*
 * Settles the shape of the grouping's output before any answer is written, then writes the CSV
 * header row. ChooseOutput works from the options before the input file is opened; KeptColumns
 * needs the columns read from the input's header; OutputHeaderIsSound comes after both, because it
 * checks the names they gathered. WriteHeader needs an open AnswerOutput and goes last. The four
 * share the Context: what the first two put in csvOut, extraColumns and keepNames decides what the
 * last two check and write.
 */
#include "tools/group/answer_output.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tools/io/answer_cells.h"
#include "tools/io/output_paths.h"
#include "tools/io/shown_text.h"
#include "tools/io/spell_csv.h"
#include "tools/io/spelling.h"

namespace orvane::cli::grouping {

int ChooseOutput(const GroupOptions& options, const SpellInput& input,
                 Context& context) {
  const bool csvIn = input.context().csv;
  // A comparison writes JSON lines of differences, whatever it reads.
  context.csvOut = !options.newReference.empty() ? false
                   : options.outputFormat.empty()
                       ? csvIn
                       : options.outputFormat == "csv";
  context.maxAnswerBytes = options.maxAnswerBytes;
  context.jsonErrors = options.errorFormat == "json";
  // Both ends must be CSV. A comparison has csvOut false by now, so --keep is refused there too,
  // as it is for CSV input with --output-format jsonl.
  if (!(csvIn && context.csvOut) && !options.keep.empty()) {
    std::fprintf(stderr,
                 "orvane: --keep carries CSV input columns into CSV output; "
                 "here the input or the output is JSON lines\n");
    return kExitUsage;
  }
  if (!csvIn && !context.csvOut && !options.extraItems.empty()) {
    std::fprintf(stderr,
                 "orvane: --extra-items asks them for CSV spells and names "
                 "the columns of CSV output; a JSON line asks for its own "
                 "with \"ExtraEpisodeItems\", and its answer holds them\n");
    return kExitUsage;
  }
  for (const std::string& item : input.context().extraItems) {
    // These have their columns already; NAC writes "ServiceLine" only
    // when asked.
    if (item != "Id" && item != "DominantServiceLine" &&
        item != "DominantNpoc" && item != "ServiceLine") {
      context.extraColumns.push_back(item);
    }
  }
  std::vector<NamedOutput> outputs = {{"--output", options.output}};
  if (!options.report.empty()) outputs.push_back({"--report", options.report});
  if (!options.newReference.empty()) {
    outputs.push_back({"--summary", options.summary});
  }
  const std::string refusal = OutputsRefusal(options.input, outputs);
  if (!refusal.empty()) {
    std::fprintf(stderr, "orvane: %s\n", ShownText(refusal).c_str());
    return kExitUsage;
  }
  return kExitOk;
}

bool KeptColumns(const std::vector<std::string>& names, Context& context) {
  for (const std::string& name : names) {
    if (std::find(context.keepNames.begin(), context.keepNames.end(), name) !=
        context.keepNames.end()) {
      continue;
    }
    std::vector<std::string> headers;
    // columns.size() stands for "not found". The loop runs on after a match because DidYouMean is
    // given the full list of headers, so the second test keeps the first match: with headers A, B,
    // A the name A gives 0, not 2.
    std::size_t found = context.columns.size();
    for (std::size_t i = 0; i < context.columns.size(); ++i) {
      headers.push_back(context.columns[i].header);
      if (context.columns[i].header == name && found == context.columns.size())
        found = i;
    }
    if (found == context.columns.size()) {
      const std::string message =
          context.inputName + ": --keep names the column \"" + name +
          "\", which the header does not have" + DidYouMean(name, headers);
      std::fprintf(stderr, "orvane: %s\n", ShownText(message).c_str());
      return false;
    }
    // keep and keepNames grow together, so an index and its name sit at the same place in both;
    // the names A, B, A leave two entries in each.
    context.keep.push_back(found);
    context.keepNames.push_back(name);
  }
  return true;
}

bool OutputHeaderIsSound(const Context& context) {
  std::vector<std::pair<std::string, const char*>> names;
  for (const std::string& name : kCsvOutputHeader) {
    names.emplace_back(name, "the answer's columns");
  }
  for (const std::string& name : context.extraColumns) {
    names.emplace_back(name, "--extra-items");
  }
  for (const std::string& name : context.keepNames) {
    names.emplace_back(name, "--keep");
  }
  // Compares each name with those before it, so the message blames the later source and cites the
  // earlier: in X, Y, X the third is refused against the first. A non-empty `why` ends the search,
  // which also preserves the message for an empty name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& [name, from] = names[i];
    std::string why;
    if (name.empty()) {
      why = std::string(from) + " names a column with no name";
    }
    for (std::size_t j = 0; j < i && why.empty(); ++j) {
      if (names[j].first == name) {
        why = std::string(from) + " adds a column \"" + name +
              "\", which the output has already (from " + names[j].second +
              "): a program reading the rows by name would take one for "
              "the other";
      }
    }
    if (!why.empty()) {
      std::fprintf(stderr, "orvane: %s; nothing was written\n",
                   ShownText(why).c_str());
      return false;
    }
  }
  return true;
}

void WriteHeader(const SpellInput& input, const Context& context,
                 AnswerOutput& output) {
  for (const std::string& note : input.headerNotes()) {
    std::fprintf(stderr, "orvane: %s\n",
                 ShownText(context.inputName + ": " + note).c_str());
  }
  if (!context.csvOut) return;
  std::string header;
  // The same three lists, in the same order, as OutputHeaderIsSound checks; a list added here
  // belongs there too, or a repeated name could reach the header unnoticed.
  std::vector<std::string> names = kCsvOutputHeader;
  names.insert(names.end(), context.extraColumns.begin(),
               context.extraColumns.end());
  names.insert(names.end(), context.keepNames.begin(), context.keepNames.end());
  AppendCsvRow(header, names);
  output.Put(header);
}

}  // namespace orvane::cli::grouping
