#include "tools/explain/explain_command.h"

#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/answer_fetch.h"
#include "plugin/processor.h"
#include "tools/cli/commands.h"
#include "tools/explain/explain_trace.h"
#include "tools/io/code_normaliser.h"
#include "tools/io/json_text.h"
#include "tools/io/shown_text.h"

namespace orvane::cli {
namespace {

// A value of the trace as its text shows it: the request's values escaped,
// so that none can forge a line of the trace or reach the terminal raw.
std::string TraceText(const JsonValue& value) {
  return ShownText(ScalarText(value));
}

std::string Rank(const JsonValue& candidate) {
  const JsonValue* rank = Member(candidate, "Rank");
  return rank == nullptr || rank->IsNull() ? "unranked"
                                           : "rank " + TraceText(*rank);
}

std::string Indent(int depth) {
  return std::string(static_cast<std::size_t>(depth) * 2, ' ');
}

void RenderRule(const JsonValue& evaluation, int depth, std::ostream& out) {
  if (evaluation.IsNull()) return;
  if (const JsonValue* remembered = Member(evaluation, "Remembered")) {
    if (remembered->GetBool()) {
      out << Indent(depth) << "(outcome known from earlier in this walk)\n";
      return;
    }
  }
  for (const auto& row : evaluation["Rows"].GetArray()) {
    out << Indent(depth) << "row " << TraceText(row["Row"]) << " "
        << TraceText(row["Type"]);
    if (Member(row, "Skipped") != nullptr) {
      out << ": skipped (an earlier row failed)\n";
      continue;
    }
    out << " " << TraceText(row["DataItem"]) << "["
        << TraceText(row["FirstPosition"]) << ".."
        << TraceText(row["LastPosition"]) << "] threshold "
        << TraceText(row["Threshold"]) << " list " << TraceText(row["List"])
        << ": " << (row["Holds"].GetBool() ? "holds" : "fails");
    if (const auto* code = Member(row, "Code")) {
      out << ", code " << TraceText(*code) << " at "
          << TraceText(row["Position"]);
    }
    if (const auto* sum = Member(row, "Sum"))
      out << ", sum " << TraceText(*sum);
    if (const auto* level = Member(row, "Level"))
      out << ", level " << TraceText(*level);
    if (const auto* levels = Member(row, "Levels")) {
      out << ", levels";
      for (const auto& level : levels->GetArray())
        out << " " << TraceText(level);
    }
    if (const auto* pos = Member(row, "TriggerPosition")) {
      out << ", trigger position " << TraceText(*pos);
    }
    if (const auto* note = Member(row, "Note"))
      out << " (" << TraceText(*note) << ")";
    out << "\n";
  }
}

void RenderDominance(const JsonValue& section, int depth, std::ostream& out) {
  if (const JsonValue* dominance = Member(section, "Dominance")) {
    out << Indent(depth) << "dominance:\n";
    if (const auto* skipped = Member(*dominance, "Skipped")) {
      for (const auto& s : skipped->GetArray()) {
        out << Indent(depth + 1) << "episode " << TraceText(s["Episode"])
            << " skipped: " << TraceText(s["Reason"]) << "\n";
      }
    }
    if (const auto* candidates = Member(*dominance, "Candidates")) {
      for (const auto& c : candidates->GetArray()) {
        out << Indent(depth + 1);
        if (const auto* episode = Member(c, "Episode")) {
          out << "episode " << TraceText(*episode) << " ";
        }
        out << TraceText(c["ServiceLine"]) << " (" << Rank(c) << ")"
            << (c["TakesTheLead"].GetBool() ? ": takes the lead" : "") << "\n";
      }
    }
    const auto* chosen = Member(*dominance, "Chosen");
    out << Indent(depth + 1)
        << "dominant: " << (chosen != nullptr ? TraceText(*chosen) : "none")
        << "\n";
  }
  if (const JsonValue* npoc = Member(section, "ProgrammeOfCare")) {
    out << Indent(depth) << "programme of care of \""
        << TraceText(npoc->operator[]("ServiceLine"))
        << "\": " << TraceText(npoc->operator[]("Programme")) << "\n";
  }
  if (const JsonValue* output = Member(section, "OutputCode")) {
    out << Indent(depth) << "output code of \""
        << TraceText(output->operator[]("Code"))
        << "\": " << TraceText(output->operator[]("OutputCode")) << "\n";
  }
}

}  // namespace

void RenderExplanation(const JsonValue& trace, std::ostream& out) {
  for (const auto& episode : trace["Episodes"].GetArray()) {
    RenderEpisode(episode, out);
  }
  RenderSpell(trace["Spell"], out);
}

void RenderEpisode(const JsonValue& episode, std::ostream& out) {
  out << "episode " << TraceText(episode["Index"]) << "\n";
  if (const auto* checks = Member(episode, "Checks")) {
    for (const auto& check : checks->GetArray()) {
      out << Indent(1) << "check " << TraceText(check["Check"]) << ": "
          << (check["Passed"].GetBool() ? "passed" : "failed") << "\n";
      for (const auto& error : check["Errors"].GetArray()) {
        out << Indent(2) << TraceText(error["Field"]) << " "
            << TraceText(error["Message"]);
        if (!TraceText(error["Value"]).empty())
          out << " \"" << TraceText(error["Value"]) << "\"";
        if (!TraceText(error["Index"]).empty())
          out << " at " << TraceText(error["Index"]);
        out << "\n";
      }
    }
  }
  if (const auto* dgvp = Member(episode, "Dgvp")) {
    const auto* chosen = Member(*dgvp, "Chosen");
    out << Indent(1)
        << "DGVP: " << (chosen != nullptr ? TraceText(*chosen) : "none")
        << "\n";
    for (const auto& c : (*dgvp)["Candidates"].GetArray()) {
      out << Indent(2) << TraceText(c["Code"]) << " (" << Rank(c) << ")"
          << (c["TakesTheLead"].GetBool() ? ": takes the lead"
                                          : ": passed over")
          << "\n";
    }
  }
  if (const auto* keys = Member(episode, "TriggerKeys")) {
    for (const auto& key : keys->GetArray()) {
      const auto& chosen = key["Chosen"];
      out << Indent(1) << "trigger key " << TraceText(key["Key"]) << ": "
          << (chosen.IsNull() ? "no service line"
                              : TraceText(chosen["ServiceLine"]) + " by rule " +
                                    TraceText(chosen["Rule"]))
          << "\n";
      for (const auto& group : key["Groups"].GetArray()) {
        out << Indent(2) << "gate " << TraceText(group["Gate"]) << ": "
            << (group["Holds"].GetBool() ? "holds" : "fails") << "\n";
        RenderRule(group["Evaluation"], 3, out);
        for (const auto& entry : group["Entries"].GetArray()) {
          out << Indent(3) << "entry " << TraceText(entry["Rule"]) << " -> "
              << TraceText(entry["ServiceLine"]) << ": "
              << (entry["Holds"].GetBool() ? "holds, chosen" : "fails") << "\n";
          RenderRule(entry["Evaluation"], 4, out);
        }
      }
    }
  }
  RenderDominance(episode, 1, out);
}

void RenderSpell(const JsonValue& spell, std::ostream& out) {
  if (spell.MemberCount() > 0) {
    out << "spell\n";
    RenderDominance(spell, 1, out);
  }
}

namespace {

// False after saying why the folder cannot be used.
bool PrepareToExplain(Processor& processor, const std::string& reference,
                      bool acceptDamaged) {
  const std::string folder = FolderText(reference);
  if (!processor.Prepare(folder.c_str())) {
    const std::string advice = PlainTablesAdvice(reference);
    if (!advice.empty()) {
      std::cerr << "orvane: " << ShownText(advice) << "\n";
      return false;
    }
    std::cerr << "orvane: the reference data in \"" << ShownText(reference)
              << "\" did not prepare; run `"
              << ShownText("orvane refdata check " + ShellQuoted(reference))
              << "` to see why\n";
    return false;
  }
  return acceptDamaged || !RefuseDamagedReference(reference);
}

// Groups `request` unobserved into `buffer`, grown to fit the answer: its
// count, or 0 when there is no answer.
int GroupUnobserved(Processor& processor, const std::string& request,
                    std::vector<char>& buffer) {
  uint64_t length = 0;
  const host::Fetched outcome = host::FetchCounted(
      [&](char* room, uint64_t capacity) {
        return processor.ProcessObserved(request.c_str(), room, capacity,
                                         nullptr);
      },
      buffer, UINT64_MAX, length);
  return outcome == host::Fetched::Whole ? static_cast<int>(length + 1) : 0;
}

// Groups `request` twice, the second time followed by `trace`, so that the
// answer is the one explained. Empty when there is no answer.
std::string ExplainedAnswer(Processor& processor, const std::string& request,
                            std::vector<char>& buffer, ExplainTrace& trace) {
  int count = GroupUnobserved(processor, request, buffer);
  if (count <= 0) return std::string();
  count = processor.ProcessObserved(request.c_str(), buffer.data(),
                                    buffer.size(), &trace);
  if (count <= 0) return std::string();
  return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
}

// The errors of `answer` that the module does not give for the request
// normalised, counted under their keys in `mended`; `invalid` counts the
// episodes with each invalid field.
void CountNormalisable(Processor& processor, const CodeNormaliser& normaliser,
                       const std::string& request, const std::string& answer,
                       std::vector<char>& buffer,
                       std::map<std::string, uint64_t>& invalid,
                       std::map<std::string, uint64_t>& mended) {
  JsonDocument given;
  given.Parse(answer.c_str(), answer.size());
  if (given.HasParseError() || !HasInvalidValues(given)) return;
  std::string normalised = request;
  std::map<std::string, uint64_t> changed;
  normaliser.NormaliseRequest(normalised, changed);
  std::vector<std::string> keys;
  if (!changed.empty()) {
    // The answer alone: nothing of this grouping is shown.
    const int count = GroupUnobserved(processor, normalised, buffer);
    const std::string again =
        count <= 0
            ? std::string()
            : std::string(buffer.data(), static_cast<std::size_t>(count - 1));
    JsonDocument other;
    other.Parse(again.c_str(), again.size());
    if (!other.HasParseError()) keys = ErrorsMended(given, other);
  }
  for (const std::string& key : keys) ++mended[key];
  // Every invalid field counts, mended or not: the line says how many of
  // them the option mends.
  for (const std::string& key : EpisodeErrorKeys(given)) ++invalid[key];
}

// Where the episodes go as the trace is made: written out at once when the
// spell is explained alone, else nowhere, as both traces are held whole.
ExplainTrace::EpisodeSink EpisodeWriter(bool streamed, bool json,
                                        bool& firstEpisode) {
  if (!streamed) return ExplainTrace::EpisodeSink();
  if (json) {
    return ExplainTrace::EpisodeSink([&firstEpisode](const JsonValue& episode) {
      std::cout << (firstEpisode ? "" : ",") << CompactJson(episode);
      firstEpisode = false;
    });
  }
  return ExplainTrace::EpisodeSink(
      [](const JsonValue& episode) { RenderEpisode(episode, std::cout); });
}

// A spell the module gave no answer for is still explained, as {}, and
// noted as a problem; so is the new folder's answer side by side.
std::string AnsweredOrEmpty(const std::string& given, bool sideBySide,
                            std::string& newAnswer, InputSpell& spell,
                            const std::string& inputName) {
  std::string answer = "{}";
  if (!given.empty()) {
    answer = given;
  } else {
    spell.notes.push_back(inputName + " line " + std::to_string(spell.line) +
                          ": the plug-in gave no answer; answered {}");
    spell.problem = true;
  }
  if (sideBySide && newAnswer.empty()) {
    spell.notes.push_back(inputName + " line " + std::to_string(spell.line) +
                          ": with the new reference data the plug-in gave "
                          "no answer; answered {}");
    spell.problem = true;
    newAnswer = "{}";
  }
  return answer;
}

// The module's schema, which tells the input which fields it reads; "" when
// it gives none.
std::string ModuleSchema(Processor& processor, std::vector<char>& buffer) {
  uint64_t schemaLength = 0;
  if (host::FetchCounted(
          [&](char* room, uint64_t capacity) {
            return processor.GetSchema(room, capacity);
          },
          buffer, UINT64_MAX, schemaLength) == host::Fetched::Whole) {
    return std::string(buffer.data(), static_cast<std::size_t>(schemaLength));
  }
  return std::string();
}

// Both traces are held whole, so they are compared line by line.
void PrintSideBySideSpell(const ExplainOptions& options, uint64_t line,
                          const std::string& answer, const JsonValue& given,
                          const std::string& newAnswer,
                          const JsonValue& newGiven) {
  ExplainedSide before{options.reference, answer, &given};
  ExplainedSide after{options.newReference, newAnswer, &newGiven};
  if (options.json) {
    std::cout << SideBySideJson(before, after) << "\n";
  } else {
    std::cout << "request " << line << "\n";
    PrintSideBySide(before, after, std::cout);
    std::cout << "\n";
  }
}

// One reference folder's explanation, written a part at a time as the trace's
// sink is given each episode. False when the explanation could not be made
// whole (the answer always is).
bool PrintExplainedSpell(const ExplainOptions& options, Processor& processor,
                         const std::string& request, const std::string& answer,
                         bool answered, std::vector<char>& buffer,
                         ExplainTrace& trace, uint64_t line,
                         const std::string& inputName, LineMessages& messages) {
  bool whole = true;
  // {"Answer": the answer's text, "Explanation": {"Episodes": [...],
  // "Spell": {...}}}, written a part at a time.
  if (options.json) {
    std::cout << "{\"Answer\":"
              << CompactJson(JsonValue(rapidjson::StringRef(
                     answer.data(),
                     static_cast<rapidjson::SizeType>(answer.size()))))
              << ",\"Explanation\":{\"Episodes\":[";
  } else {
    std::cout << "request " << line << "\n" << ShownText(answer) << "\n";
  }
  if (answered && processor.ProcessObserved(request.c_str(), buffer.data(),
                                            buffer.size(), &trace) <= 0) {
    messages.Say(inputName + " line " + std::to_string(line) +
                 ": the explanation could not be made whole (out of "
                 "memory); the answer is whole");
    whole = false;
  }
  trace.Finish();
  if (options.json) {
    std::cout << "],\"Spell\":" << CompactJson(trace.document()["Spell"])
              << "}}\n";
  } else {
    RenderSpell(trace.document()["Spell"], std::cout);
    std::cout << "\n";
  }
  return whole;
}

}  // namespace

int RunExplain(const ExplainOptions& options) {
  SpellInput input;
  if (const int refused = input.Open(options); refused != kExitOk) {
    return refused;
  }
  if (const int unreadable = input.OpenFile(); unreadable != kExitOk) {
    return unreadable;
  }
  Processor processor;
  if (!PrepareToExplain(processor, options.reference,
                        options.acceptDamagedReference)) {
    return kExitDataProblem;
  }
  // With a second folder each spell is explained with both, side by side.
  std::unique_ptr<Processor> newProcessor;
  if (!options.newReference.empty()) {
    newProcessor = std::make_unique<Processor>();
    if (!PrepareToExplain(*newProcessor, options.newReference,
                          options.acceptDamagedReference)) {
      return kExitDataProblem;
    }
  }
  std::vector<char> buffer(1 << 16);
  const std::string schema = ModuleSchema(processor, buffer);
  if (const int refused = input.Start(schema); refused != kExitOk) {
    return refused;
  }
  for (const std::string& note : input.headerNotes()) {
    std::cerr << "orvane: "
              << ShownText(input.context().inputName + ": " + note) << "\n";
  }
  LineMessages messages(options.maxMessages);
  int status = kExitOk;
  // Without --normalise-codes: the episodes with each invalid field, and
  // those that the option would mend (each spell asked once more,
  // normalised, when it has invalid values).
  std::map<std::string, uint64_t> invalid;
  std::map<std::string, uint64_t> mended;
  const CodeNormaliser& normaliser = input.codeNormaliser();
  std::vector<char> probeBuffer;
  InputSpell spell;
  std::string made;
  while (input.Next(spell)) {
    const std::string& request = input.Request(spell, made);
    // Alone, the trace is written as it is made, an episode at a time: held
    // whole it took about 50 KB an episode (2.9 GB for a spell of 40,000).
    // Side by side, both traces are held whole to be compared line by line.
    const bool streamed = newProcessor == nullptr;
    std::string given;
    if (streamed) {
      const int count = GroupUnobserved(processor, request, buffer);
      if (count > 0) {
        given.assign(buffer.data(), static_cast<std::size_t>(count - 1));
      }
    }
    bool firstEpisode = true;
    ExplainTrace trace(processor.referenceData(),
                       EpisodeWriter(streamed, options.json, firstEpisode));
    if (!streamed) given = ExplainedAnswer(processor, request, buffer, trace);
    std::string newAnswer;
    std::unique_ptr<ExplainTrace> newTrace;
    if (newProcessor != nullptr) {
      newTrace = std::make_unique<ExplainTrace>(newProcessor->referenceData());
      newAnswer = ExplainedAnswer(*newProcessor, request, buffer, *newTrace);
    }
    const std::string answer =
        AnsweredOrEmpty(given, newTrace != nullptr, newAnswer, spell,
                        input.context().inputName);
    if (answer == "{}") input.NoteUnanswered(spell);
    if (!options.normaliseCodes) {
      CountNormalisable(processor, normaliser, request, answer, probeBuffer,
                        invalid, mended);
    }
    for (const std::string& note : spell.notes) messages.Say(note);
    if (spell.problem) status = kExitDataProblem;
    if (newTrace != nullptr) {
      PrintSideBySideSpell(options, spell.line, answer, trace.document(),
                           newAnswer, newTrace->document());
    } else if (!PrintExplainedSpell(options, processor, request, answer,
                                    !given.empty(), buffer, trace, spell.line,
                                    input.context().inputName, messages)) {
      status = kExitDataProblem;
    }
    spell.ReuseInput();
  }
  messages.Finish();
  for (const auto& [key, count] : mended) {
    const std::string line = NormalisableLine(key, invalid[key], count);
    if (!line.empty()) std::cerr << "orvane: " << line << "\n";
  }
  const std::vector<std::string> failures = input.Failures();
  for (const std::string& failure : failures) {
    std::cerr << "orvane: " << ShownText(failure) << "\n";
  }
  return failures.empty() ? status : kExitDataProblem;
}

}  // namespace orvane::cli
