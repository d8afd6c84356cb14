#include "tools/group/spell_work.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "tools/io/answer_cells.h"
#include "tools/io/json_text.h"

namespace orvane::cli::grouping {
namespace {

void CollectFacts(const JsonValue& answer, AnswerFacts& facts) {
  facts.answered = answer.IsObject() && answer.MemberCount() > 0;
  facts.spellErrors = ErrorKeys(answer);
  const JsonValue* episodes = Member(answer, "Episodes");
  const bool haveEpisodes = episodes != nullptr && episodes->IsArray();
  if (haveEpisodes) {
    for (const JsonValue& episode : episodes->GetArray()) {
      std::vector<std::string> keys = ErrorKeys(episode);
      if (!keys.empty()) ++facts.episodesWithErrors;
      for (std::string& key : keys) facts.episodeErrors.push_back(key);
    }
  }
  // A mode that hides its spell output reports its one episode instead.
  for (auto [name, fact] :
       {std::pair{"DominantServiceLine", &facts.dominantServiceLine},
        std::pair{"DominantNpoc", &facts.dominantNpoc}}) {
    if (Member(answer, name) != nullptr) {
      *fact = TextOf(answer, name);
    } else if (haveEpisodes && !episodes->Empty()) {
      *fact = TextOf((*episodes)[0], name);
    }
  }
}

// An answer read into a document whose memory, for most answers, is on the
// stack: no allocation per spell.
class ParsedAnswer {
 public:
  ParsedAnswer()
      : answerMemory(answerBytes, sizeof answerBytes),
        parseMemory(parseBytes, sizeof parseBytes),
        document(&answerMemory, sizeof parseBytes / 2, &parseMemory) {}
  ParsedAnswer(const ParsedAnswer&) = delete;
  ParsedAnswer& operator=(const ParsedAnswer&) = delete;

  // Reads `answer`, in place in `buffer` (where the module wrote it, with
  // its NUL) when given. False when it is not JSON; the value is then an
  // empty object.
  bool Parse(const std::string& answer, std::vector<char>* buffer) {
    // In place, as a terminated string, unless it holds a NUL byte: the
    // stream of a counted string costs several times as much per byte, and
    // strings read in place are not copied again.
    if (buffer != nullptr && answer.find('\0') == std::string::npos) {
      document.ParseInsitu<rapidjson::kParseIterativeFlag>(buffer->data());
    } else {
      document.Parse<rapidjson::kParseIterativeFlag>(answer.c_str(),
                                                     answer.size());
    }
    if (!document.HasParseError()) return true;
    document.SetObject();
    return false;
  }
  const JsonValue& value() const { return document; }

 private:
  char answerBytes[8192];
  char parseBytes[2048];
  // Pools over a throwing allocator: an answer too large for the memory
  // left ends this spell with std::bad_alloc, not the process.
  JsonPoolAllocator answerMemory;
  JsonPoolAllocator parseMemory;
  rapidjson::GenericDocument<rapidjson::UTF8<>, JsonPoolAllocator,
                             JsonPoolAllocator>
      document;
};

// Comparing: the answer with the new folder, beside `old`'s, as the
// difference line that is the spell's output.
void CompareWork(const Context& context, SpellJob& job, AnswerBuffers& buffers,
                 const std::string& request, const std::string& oldAnswer,
                 const JsonValue& old, bool oldValid) {
  std::string& answer = buffers.newAnswer;
  uint64_t length = 0;
  const PluginModule::Answer outcome = context.newModule->Process(
      request, buffers.next, answer, context.maxAnswerBytes, length);
  if (outcome != PluginModule::Answer::Whole) {
    job.notes.push_back(Where(context, job.line) +
                        (outcome == PluginModule::Answer::TooLong
                             ? "with the new reference data the answer is " +
                                   std::to_string(length) +
                                   " bytes, more than --max-answer-bytes; "
                                   "compared as {}"
                             : std::string("with the new reference data the "
                                           "plug-in gave no answer; compared "
                                           "as {}")));
    job.problem = true;
    answer = "{}";
  }
  // Mostly the same answer: nothing to read again, and the summary counts
  // the old answer's facts for both.
  if (answer == oldAnswer) {
    job.change.Clear();
    job.output.clear();
    return;
  }
  ParsedAnswer parsed;
  const bool valid = parsed.Parse(
      answer, outcome == PluginModule::Answer::Whole ? &buffers.next : nullptr);
  if (!valid) {
    job.notes.push_back(Where(context, job.line) +
                        "with the new reference data the plug-in's answer is "
                        "not valid JSON");
    job.problem = true;
  }
  CollectFacts(parsed.value(), job.newFacts);
  AnswerSide before;
  before.text = &oldAnswer;
  before.answer = &old;
  before.valid = oldValid;
  before.dominant = job.facts.dominantServiceLine;
  before.programme = job.facts.dominantNpoc;
  AnswerSide after;
  after.text = &answer;
  after.answer = &parsed.value();
  after.valid = valid;
  after.dominant = job.newFacts.dominantServiceLine;
  after.programme = job.newFacts.dominantNpoc;
  job.output.clear();
  buffers.comparer.Compare(job.line, before, after, job.change, job.output);
}

// The module's answer to `request` in `answer`, and true when it is also in
// `buffer` to be read in place; when the module gave none that can be
// taken, the spell's note, and "{}".
bool AskModule(const Context& context, SpellJob& job,
               const std::string& request, std::vector<char>& buffer,
               std::string& answer) {
  uint64_t length = 0;
  const PluginModule::Answer outcome = context.module->Process(
      request, buffer, answer, context.maxAnswerBytes, length);
  if (outcome == PluginModule::Answer::Whole) return true;
  context.input->ReadShape(job);
  if (outcome == PluginModule::Answer::TooLong) {
    job.notes.push_back(
        Where(context, job.line) + "the answer is " + std::to_string(length) +
        " bytes, more than --max-answer-bytes (" +
        std::to_string(context.maxAnswerBytes) + "); not taken, answered {}");
  } else {
    job.notes.push_back(
        Where(context, job.line) +
        "the plug-in gave no answer that can be taken (it answers none "
        "when it runs out of memory or the answer would pass 2147483646 "
        "bytes, and a module whose two counts of one answer disagree gives "
        "none either); answered {}");
  }
  job.problem = true;
  answer = "{}";
  return false;
}

// The spell's output line or rows, from its answer as text and read.
void WriteOutput(const Context& context, SpellJob& job,
                 const std::string& csvAnswer, const JsonValue& answer) {
  if (context.csvOut && context.csv) {
    WriteCsvRows(context, answer, job.spell, job.output);
  } else if (context.csvOut) {
    // The answer was read into its own document: its text may go.
    job.output.clear();
    WriteCsvRows(context, answer, AnsweredSpell(answer), job.output);
  } else if (context.csv) {
    job.output = csvAnswer;
    job.output.push_back('\n');
  } else {
    job.output.push_back('\n');
  }
}

// The errors of a spell's episodes that go away when its codes are
// normalised: the module itself answers the normalised request, so the
// count is the option's own outcome, not a guess from the values.
void ProbeNormalising(const Context& context, SpellJob& job,
                      AnswerBuffers& buffers, const std::string& request,
                      const JsonValue& answer) {
  if (!HasInvalidValues(answer)) return;
  std::string normalised = request;
  std::map<std::string, uint64_t> changed;
  context.probe->NormaliseRequest(normalised, changed);
  if (changed.empty()) return;
  std::string& mended = buffers.newAnswer;
  uint64_t length = 0;
  if (context.module->Process(normalised, buffers.next, mended,
                              context.maxAnswerBytes,
                              length) != PluginModule::Answer::Whole) {
    return;
  }
  ParsedAnswer parsed;
  if (!parsed.Parse(mended, &buffers.next)) return;
  job.normalisable = ErrorsMended(answer, parsed.value());
}

void Work(const Context& context, SpellJob& job, AnswerBuffers& buffers) {
  std::vector<char>& buffer = buffers.old;
  std::string made;
  const std::string& request = context.input->Request(job, made);
  // A JSON line's answer is its output line.
  std::string& csvAnswer = buffers.oldAnswer;
  const bool comparing = context.newModule != nullptr;
  std::string& answer = context.csv || comparing ? csvAnswer : job.output;
  const bool inBuffer = AskModule(context, job, request, buffer, answer);
  // Notes about the line come before notes about the answer.
  const std::size_t answerNotes = job.notes.size();
  ParsedAnswer parsed;
  const bool parsedWhole = parsed.Parse(answer, inBuffer ? &buffer : nullptr);
  if (!parsedWhole) {
    job.notes.push_back(Where(context, job.line) +
                        "the plug-in's answer is not valid JSON");
    job.problem = true;
  }
  CollectFacts(parsed.value(), job.facts);
  if (job.facts.answered) {
    // A line the plug-in answers tells its own episodes.
    if (!job.shapeRead) job.episodesRead = AnsweredEpisodes(parsed.value());
  } else {
    std::vector<std::string> later(
        job.notes.begin() + static_cast<std::ptrdiff_t>(answerNotes),
        job.notes.end());
    job.notes.resize(answerNotes);
    context.input->NoteUnanswered(job);
    job.notes.insert(job.notes.end(), later.begin(), later.end());
  }
  if (comparing) {
    CompareWork(context, job, buffers, request, answer, parsed.value(),
                parsedWhole);
  } else {
    if (context.probe != nullptr && job.facts.answered) {
      ProbeNormalising(context, job, buffers, request, parsed.value());
    }
    WriteOutput(context, job, csvAnswer, parsed.value());
  }
}

// What a spell that could not be grouped leaves in the output: "{}" for a
// JSON line, and for a CSV spell one row per episode with only its spell
// key, so that every input line still has its answer line.
void WriteUngrouped(const Context& context, SpellJob& job) {
  job.output.clear();
  const JsonValue none(rapidjson::kObjectType);
  // A comparison writes only differences, and this spell has no answers to
  // compare.
  if (context.newModule != nullptr) return;
  if (context.csvOut) {
    // A row for each line read, though its cells may not have been split.
    if (context.csv && job.spell.rows.size() < job.spell.lines.size()) {
      job.spell.rows.resize(job.spell.lines.size());
    }
    WriteCsvRows(context, none, context.csv ? job.spell : AnsweredSpell(none),
                 job.output);
  } else {
    job.output = "{}\n";
  }
}

}  // namespace

// Grouping never throws past a spell: running out of memory on one spell
// is reported for that spell, which is answered as one the plug-in could
// not read, and the others go on.
void WorkSafely(const Context& context, SpellJob& job, AnswerBuffers& buffers) {
  std::string reason;
  try {
    Work(context, job, buffers);
    // Cells split here are freed here: freed on the reading thread, each
    // row went back to this thread's memory through the allocator's lock.
    if (!job.spell.text.empty()) job.spell.rows.clear();
    return;
  } catch (const std::bad_alloc&) {
    reason = "out of memory";
  } catch (const std::exception& failure) {
    reason = failure.what();
  } catch (...) {
    reason = "unknown failure";
  }
  // No half-made line: the answer may be in the output without its end.
  // The room of a failed spell is given back before anything else is made.
  std::string().swap(job.output);
  try {
    // Made afresh, which may itself not fit while the spell's cells are
    // held.
    buffers = AnswerBuffers();
    WriteUngrouped(context, job);
    job.notes.push_back(Where(context, job.line) + "could not be grouped (" +
                        reason + "); answered " +
                        (context.csvOut ? "with empty rows" : "{}"));
  } catch (...) {
    // Even the empty rows did not fit. Said at the end of the run; its
    // cells are let go now, so that counting and writing the spells after
    // it have the room back (its lines stay, to count its rows).
    std::string().swap(job.output);
    std::vector<std::vector<std::string>>().swap(job.spell.rows);
    std::string().swap(job.spell.text);
    job.lost = true;
  }
  job.problem = true;
}

}  // namespace orvane::cli::grouping
