/*
 * Explains grouping requests, one per input line, by grouping each with an ExplainTrace attached
 * and printing the answer with its reasons. RunExplain prepares one or two reference folders,
 * wraps bare spells into requests, and gets answer and trace from ExplainedAnswer. The result goes
 * out as JSON, as indented text through RenderExplanation, or in two columns when there is a
 * second folder. The rendering functions read the trace by the member names ExplainTrace writes,
 * so a name or an optional member changed there has to be changed here as well.
 */
#include "tools/explain_command.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "plugin/processor.h"
#include "tools/commands.h"
#include "tools/explain_trace.h"

namespace orvane::cli {
namespace {

// Null becomes "none", which is how a missing list, programme or output code reads in the text.
// Fractions, arrays and objects come out as "?".
std::string TextOf(const JsonValue& value) {
  if (value.IsString())
    return std::string(value.GetString(), value.GetStringLength());
  if (value.IsNull()) return "none";
  if (value.IsBool()) return value.GetBool() ? "true" : "false";
  // Only integers above the signed 64-bit maximum get past this test to the unsigned one.
  if (value.IsInt64()) return std::to_string(value.GetInt64());
  if (value.IsUint64()) return std::to_string(value.GetUint64());
  return "?";
}

// For members that may be absent: the result is null if the key is missing or the value is no
// object. RapidJSON's operator[] asserts that the key exists, so it is used here for members that
// are written in every case.
const JsonValue* Get(const JsonValue& object, const char* key) {
  if (!object.IsObject()) return nullptr;
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

std::string Rank(const JsonValue& candidate) {
  const JsonValue* rank = Get(candidate, "Rank");
  // A rank of 3 reads "rank 3"; a null or missing one reads "unranked".
  return rank == nullptr || rank->IsNull() ? "unranked"
                                           : "rank " + TextOf(*rank);
}

// Two spaces a level, so depth 3 gives six. The depth must not be negative, as the cast would make
// it a huge length.
std::string Indent(int depth) {
  return std::string(static_cast<std::size_t>(depth) * 2, ' ');
}

// Prints one line for each row of an evaluation, and nothing for a gate or entry whose evaluation
// is null.
void RenderRule(const JsonValue& evaluation, int depth, std::ostream& out) {
  if (evaluation.IsNull()) return;
  // Comes before the rows are read, because a remembered evaluation has no "Rows".
  if (const JsonValue* remembered = Get(evaluation, "Remembered")) {
    if (remembered->GetBool()) {
      out << Indent(depth) << "(outcome known from earlier in this walk)\n";
      return;
    }
  }
  for (const auto& row : evaluation["Rows"].GetArray()) {
    out << Indent(depth) << "row " << TextOf(row["Row"]) << " "
        << TextOf(row["Type"]);
    // A skipped row holds only its number, type and this flag, so the loop must move on before it
    // asks for the other members.
    if (Get(row, "Skipped") != nullptr) {
      out << ": skipped (an earlier row failed)\n";
      continue;
    }
    // A row over positions 1 to 5 with threshold 2 and no list reads "[1..5] threshold 2 list
    // none: holds" after its data item, followed by whichever optional findings the row has.
    out << " " << TextOf(row["DataItem"]) << "[" << TextOf(row["FirstPosition"])
        << ".." << TextOf(row["LastPosition"]) << "] threshold "
        << TextOf(row["Threshold"]) << " list " << TextOf(row["List"]) << ": "
        << (row["Holds"].GetBool() ? "holds" : "fails");
    if (const auto* code = Get(row, "Code")) {
      out << ", code " << TextOf(*code) << " at " << TextOf(row["Position"]);
    }
    if (const auto* sum = Get(row, "Sum")) out << ", sum " << TextOf(*sum);
    if (const auto* level = Get(row, "Level"))
      out << ", level " << TextOf(*level);
    if (const auto* levels = Get(row, "Levels")) {
      out << ", levels";
      for (const auto& level : levels->GetArray()) out << " " << TextOf(level);
    }
    if (const auto* pos = Get(row, "TriggerPosition")) {
      out << ", trigger position " << TextOf(*pos);
    }
    if (const auto* note = Get(row, "Note"))
      out << " (" << TextOf(*note) << ")";
    out << "\n";
  }
}

// Serves episodes and the spell alike, since both sections use the same member names. A part that
// is not in the section prints nothing.
void RenderDominance(const JsonValue& section, int depth, std::ostream& out) {
  if (const JsonValue* dominance = Get(section, "Dominance")) {
    out << Indent(depth) << "dominance:\n";
    if (const auto* skipped = Get(*dominance, "Skipped")) {
      for (const auto& s : skipped->GetArray()) {
        out << Indent(depth + 1) << "episode " << TextOf(s["Episode"])
            << " skipped: " << TextOf(s["Reason"]) << "\n";
      }
    }
    if (const auto* candidates = Get(*dominance, "Candidates")) {
      for (const auto& c : candidates->GetArray()) {
        out << Indent(depth + 1);
        // Present only for candidates at spell level.
        if (const auto* episode = Get(c, "Episode")) {
          out << "episode " << TextOf(*episode) << " ";
        }
        out << TextOf(c["ServiceLine"]) << " (" << Rank(c) << ")"
            << (c["TakesTheLead"].GetBool() ? ": takes the lead" : "") << "\n";
      }
    }
    // The member is missing when no candidate took the lead, for instance when every episode was
    // skipped; the line then says "dominant: none".
    const auto* chosen = Get(*dominance, "Chosen");
    out << Indent(depth + 1)
        << "dominant: " << (chosen != nullptr ? TextOf(*chosen) : "none")
        << "\n";
  }
  if (const JsonValue* npoc = Get(section, "ProgrammeOfCare")) {
    out << Indent(depth) << "programme of care of \""
        << TextOf(npoc->operator[]("ServiceLine"))
        << "\": " << TextOf(npoc->operator[]("Programme")) << "\n";
  }
  if (const JsonValue* output = Get(section, "OutputCode")) {
    out << Indent(depth) << "output code of \""
        << TextOf(output->operator[]("Code"))
        << "\": " << TextOf(output->operator[]("OutputCode")) << "\n";
  }
}

}  // namespace

// Expects a trace that still holds its episodes. PrintSideBySide and SideBySideJson compare this
// text line by line, so a change of wording or order here shows in their results too.
void RenderExplanation(const JsonValue& trace, std::ostream& out) {
  for (const auto& episode : trace["Episodes"].GetArray()) {
    out << "episode " << TextOf(episode["Index"]) << "\n";
    if (const auto* checks = Get(episode, "Checks")) {
      for (const auto& check : checks->GetArray()) {
        out << Indent(1) << "check " << TextOf(check["Check"]) << ": "
            << (check["Passed"].GetBool() ? "passed" : "failed") << "\n";
        for (const auto& error : check["Errors"].GetArray()) {
          out << Indent(2) << TextOf(error["Field"]) << " "
              << TextOf(error["Message"]);
          // Value and index are strings in every error and may be empty; the empty ones are left
          // out so that no bare quotes or "at" appear.
          if (!TextOf(error["Value"]).empty())
            out << " \"" << TextOf(error["Value"]) << "\"";
          if (!TextOf(error["Index"]).empty())
            out << " at " << TextOf(error["Index"]);
          out << "\n";
        }
      }
    }
    if (const auto* dgvp = Get(episode, "Dgvp")) {
      // DgvpCandidate creates "Candidates" together with "Dgvp", but "Chosen" only once a
      // candidate leads. That is why this one goes through Get and the list does not.
      const auto* chosen = Get(*dgvp, "Chosen");
      out << Indent(1)
          << "DGVP: " << (chosen != nullptr ? TextOf(*chosen) : "none") << "\n";
      for (const auto& c : (*dgvp)["Candidates"].GetArray()) {
        out << Indent(2) << TextOf(c["Code"]) << " (" << Rank(c) << ")"
            << (c["TakesTheLead"].GetBool() ? ": takes the lead"
                                            : ": passed over")
            << "\n";
      }
    }
    if (const auto* keys = Get(episode, "TriggerKeys")) {
      for (const auto& key : keys->GetArray()) {
        // Written by TriggerKeyFinished, as null if no entry was chosen, so each key in the trace
        // must have been finished.
        const auto& chosen = key["Chosen"];
        out << Indent(1) << "trigger key " << TextOf(key["Key"]) << ": "
            << (chosen.IsNull() ? "no service line"
                                : TextOf(chosen["ServiceLine"]) + " by rule " +
                                      TextOf(chosen["Rule"]))
            << "\n";
        for (const auto& group : key["Groups"].GetArray()) {
          out << Indent(2) << "gate " << TextOf(group["Gate"]) << ": "
              << (group["Holds"].GetBool() ? "holds" : "fails") << "\n";
          // One level below the gate's own line; the evaluations of entries go one deeper again.
          RenderRule(group["Evaluation"], 3, out);
          for (const auto& entry : group["Entries"].GetArray()) {
            out << Indent(3) << "entry " << TextOf(entry["Rule"]) << " -> "
                << TextOf(entry["ServiceLine"]) << ": "
                << (entry["Holds"].GetBool() ? "holds, chosen" : "fails")
                << "\n";
            RenderRule(entry["Evaluation"], 4, out);
          }
        }
      }
    }
    RenderDominance(episode, 1, out);
  }
  const JsonValue& spell = trace["Spell"];
  // The object exists in each trace and stays empty when the grouping reported nothing for the
  // spell.
  if (spell.MemberCount() > 0) {
    out << "spell\n";
    RenderDominance(spell, 1, out);
  }
}

namespace {

// False after saying why the folder cannot be used.
bool PrepareToExplain(Processor& processor, const std::string& reference,
                      bool acceptDamaged) {
  // Kept in a variable so that the pointer passed to Prepare stays valid during the call.
  const std::string folder = FolderText(reference);
  if (!processor.Prepare(folder.c_str())) {
    std::cerr << "orvane: the reference data in \"" << reference
              << "\" did not prepare; run `orvane refdata check " << reference
              << "` to see why\n";
    return false;
  }
  // Accepting damaged data skips the damage check altogether, but not the preparation above.
  return acceptDamaged || !RefuseDamagedReference(reference);
}

// Groups `request` twice, the second time followed by `trace`, so that the
// answer is the one explained. Empty when there is no answer.
std::string ExplainedAnswer(Processor& processor, const std::string& request,
                            std::vector<char>& buffer, ExplainTrace& trace) {
  // Sizes the buffer without a trace first. Had the trace been attached to an attempt that turned
  // out too large, the retry would record the same decisions a second time.
  int count = 0;
  for (;;) {
    count = processor.ProcessObserved(request.c_str(), buffer.data(),
                                      buffer.size(), nullptr);
    // No count (the module ran out of memory) is not a size to grow to.
    if (count <= 0 || static_cast<std::size_t>(count) < buffer.size()) break;
    // A count of 70,000 for a buffer of 65,536 grows it to 140,001, and the next attempt fits.
    buffer.resize(static_cast<std::size_t>(count) * 2 + 1);
  }
  count = processor.ProcessObserved(request.c_str(), buffer.data(),
                                    buffer.size(), &trace);
  if (count <= 0) return std::string();
  // The count includes the terminating null, which is dropped here: "{}" comes back as a count of
  // 3.
  return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
}

}  // namespace

// An unusable folder or input file ends the run at once. A line without a proper answer only sets
// the exit status, and the lines after it are still explained.
int RunExplain(const ExplainOptions& options) {
  Processor processor;
  if (!PrepareToExplain(processor, options.reference,
                        options.acceptDamagedReference)) {
    return kExitDataProblem;
  }
  // With a second folder each request is explained with both, side by side.
  std::unique_ptr<Processor> newProcessor;
  if (!options.newReference.empty()) {
    newProcessor = std::make_unique<Processor>();
    if (!PrepareToExplain(*newProcessor, options.newReference,
                          options.acceptDamagedReference)) {
      return kExitDataProblem;
    }
  }
  // Declared outside the branch because `in` may point to it for the whole loop.
  std::ifstream file;
  std::istream* in = &std::cin;
  if (options.input != "-") {
    // Cleared so that an error left by an earlier call is not reported as the reason; if opening
    // fails without setting errno, the message falls back to EIO.
    errno = 0;
    file.open(options.input, std::ios::binary);
    if (!file) {
      std::cerr << "orvane: cannot read \"" << options.input
                << "\": " << std::strerror(errno != 0 ? errno : EIO) << "\n";
      return kExitDataProblem;
    }
    in = &file;
  }
  int status = kExitOk;
  // Shared by all lines and both processors. It only grows, so one large answer saves later lines
  // the retries.
  std::vector<char> buffer(1 << 16);
  std::size_t lineNumber = 0;
  for (std::string line; std::getline(*in, line);) {
    // Counted before empty lines are skipped, so the numbers printed match the input.
    ++lineNumber;
    if (line.empty()) continue;
    std::string request = line;
    // Parsed only to decide on the wrapping; the core gets the line's own text, even if it does
    // not parse. The iterative parser keeps deeply nested input from using up the call stack.
    JsonDocument parsed;
    parsed.Parse<rapidjson::kParseIterativeFlag>(line.c_str());
    // Wrapped exactly when `group` wraps it, so that both answer a line
    // alike: a line with a "Spell" but no "Group" is a request without a
    // mode, not a spell.
    if (!parsed.HasParseError() && parsed.IsObject() &&
        !parsed.HasMember("Group") && !parsed.HasMember("Spell") &&
        !options.mode.empty()) {
      // With mode M the line {"A":1} becomes {"Group":"M","Spell":{"A":1}}.
      request = "{\"Group\":\"" + options.mode + "\",\"Spell\":" + line + "}";
    }
    // A new trace for each request, without a sink, so all episodes stay in document() for the
    // output below and Finish() is not needed.
    ExplainTrace trace(processor.referenceData());
    const std::string answer =
        ExplainedAnswer(processor, request, buffer, trace);
    std::string newAnswer;
    std::unique_ptr<ExplainTrace> newTrace;
    if (newProcessor != nullptr) {
      // Needs the second processor's own data: rules are named by address, and those of the other
      // folder would all read "?".
      newTrace = std::make_unique<ExplainTrace>(newProcessor->referenceData());
      newAnswer = ExplainedAnswer(*newProcessor, request, buffer, *newTrace);
    }
    // With two folders both answers are needed; if either is missing, the line gets no output at
    // all.
    if (answer.empty() || (newTrace != nullptr && newAnswer.empty())) {
      std::cerr << "orvane: line " << lineNumber << ": no answer\n";
      status = kExitDataProblem;
      continue;
    }
    // Only reported and remembered in the status; the answer and its explanation are still
    // printed.
    if (answer == "{}") {
      std::cerr << "orvane: line " << lineNumber
                << ": not a grouping request\n";
      status = kExitDataProblem;
    }
    if (newTrace != nullptr) {
      // Each side points to its trace's document, so both traces must live until the output is
      // written.
      ExplainedSide before{options.reference, answer, &trace.document()};
      ExplainedSide after{options.newReference, newAnswer,
                          &newTrace->document()};
      if (options.json) {
        std::cout << SideBySideJson(before, after) << "\n";
      } else {
        std::cout << "request " << lineNumber << "\n";
        PrintSideBySide(before, after, std::cout);
        std::cout << "\n";
      }
    } else if (options.json) {
      JsonDocument out;
      out.SetObject();
      // The answer goes in as one string, not as nested JSON, so its exact text is kept.
      out.AddMember("Answer",
                    JsonValue(answer.data(),
                              static_cast<rapidjson::SizeType>(answer.size()),
                              out.GetAllocator()),
                    out.GetAllocator());
      // A deep copy into the pool of `out`, because document() is const and AddMember takes its
      // value by moving it.
      JsonValue copy(trace.document(), out.GetAllocator());
      out.AddMember("Explanation", copy, out.GetAllocator());
      using Text = rapidjson::GenericStringBuffer<rapidjson::UTF8<>,
                                                  ThrowingJsonAllocator>;
      Text text;
      rapidjson::Writer<Text, rapidjson::UTF8<>, rapidjson::UTF8<>,
                        ThrowingJsonAllocator>
          writer(text);
      // Writer puts everything on one line and escapes control characters, so each request gives
      // one line and GetString() is not cut short by a null character.
      out.Accept(writer);
      std::cout << text.GetString() << "\n";
    } else {
      std::cout << "request " << lineNumber << "\n" << answer << "\n";
      RenderExplanation(trace.document(), std::cout);
      std::cout << "\n";
    }
  }
  return status;
}

}  // namespace orvane::cli
