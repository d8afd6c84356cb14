// `orvane group`: grouping a file of spells through the module's exports,
// in parallel, with the answers in input order.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "plugin/json_allocator.h"
#include "tools/commands.h"
#include "tools/compare_answers.h"
#include "tools/compare_module.h"
#include "tools/json_text.h"
#include "tools/module_opening.h"
#include "tools/output_file.h"
#include "tools/progress_meter.h"
#include "tools/reference_fingerprint.h"
#include "tools/run_figures.h"
#include "tools/spell_csv.h"
#include "tools/spell_input.h"
#include "tools/spelling.h"

namespace orvane::cli {
namespace {

// Spells read ahead per worker: enough to keep every worker busy while the
// answers are written in order, few enough that memory does not follow the
// input's size (at most threads x 4 x 32 spells are held at once).
constexpr std::size_t kSpellsPerBatch = 32;
constexpr std::size_t kBatchesInFlightPerThread = 4;

const std::vector<std::string> kCsvOutputHeader = {"SpellId",
                                                   "EpisodeId",
                                                   "SpellSuccess",
                                                   "EpisodeSuccess",
                                                   "SpellDominantServiceLine",
                                                   "SpellDominantNpoc",
                                                   "DominantServiceLine",
                                                   "DominantNpoc",
                                                   "ServiceLine",
                                                   "Errors",
                                                   "SpellErrors"};

// What the summary counts from one answer.
struct AnswerFacts {
  uint64_t episodesWithErrors = 0;
  // "Field: Message", once per episode that has the error.
  std::vector<std::string> episodeErrors;
  std::vector<std::string> spellErrors;
  bool answered = false;
  std::string dominantServiceLine;
  std::string dominantNpoc;

  void Clear() {
    episodesWithErrors = 0;
    episodeErrors.clear();
    spellErrors.clear();
    answered = false;
    dominantServiceLine.clear();
    dominantNpoc.clear();
  }
};

// One spell on its way through the pipeline: what was read, then what one
// worker made of it. Its notes are written with the answer, so they come in
// input order.
struct SpellJob : InputSpell {
  // The answer line, or the CSV rows.
  std::string output;
  AnswerFacts facts;
  // Comparing: the answer with the new folder, and what changed. The new
  // answer's facts are only read when it is not the old answer.
  AnswerFacts newFacts;
  AnswerChange change;
  // "Field: Message" of the errors that normalised codes would mend, once
  // per episode that has them.
  std::vector<std::string> normalisable;
  // Not even its empty rows could be made (out of memory): its lines are
  // missing from the output, which the end of the run says.
  bool lost = false;

  // Ready for the next spell, keeping the room of its strings and lists:
  // one thread alone grouping a file reuses one job for every spell.
  void Reuse() {
    ReuseInput();
    lost = false;
    constexpr std::size_t kKeptRoom = 64 * 1024;
    if (output.capacity() > kKeptRoom) std::string().swap(output);
    output.clear();
    facts.Clear();
    newFacts.Clear();
    change.Clear();
    normalisable.clear();
  }
};

// Spells travel between threads in batches, so that handing them over costs
// little beside grouping them. A worker fills in every spell, then sets
// `done`; the writer reads them only after that.
struct Batch {
  std::vector<SpellJob> spells;
  bool done = false;
};

// What every worker reads: the input's context (a copy of the one its
// SpellInput made) and the output's.
struct Context : InputContext {
  const PluginModule* module = nullptr;
  const SpellInput* input = nullptr;
  // Comparing: the copy of the module prepared with the new folder, whose
  // answers are compared with `module`'s; the output is their differences.
  const PluginModule* newModule = nullptr;
  bool csvOut = false;
  uint64_t maxAnswerBytes = 0;
  // CSV output: errors as JSON arrays rather than readable text.
  bool jsonErrors = false;
  // CSV output: the episode items that get a column of their own (the
  // others have one already).
  std::vector<std::string> extraColumns;
  // CSV: the input columns carried through to each output row (--keep).
  std::vector<std::size_t> keep;
  std::vector<std::string> keepNames;
  // Without --normalise-codes: the normaliser with which a spell whose
  // values are invalid is grouped once more, to tell how many of its
  // errors the option would mend.
  const CodeNormaliser* probe = nullptr;
};

std::string Where(const Context& context, uint64_t line) {
  return context.inputName + " line " + std::to_string(line) + ": ";
}

std::string BoolOf(const JsonValue& object, const char* name) {
  const JsonValue* value = Member(object, name);
  if (value == nullptr || !value->IsBool()) return std::string();
  return value->GetBool() ? "true" : "false";
}

std::string JoinedTexts(const JsonValue& object, const char* name) {
  const JsonValue* value = Member(object, name);
  std::string joined;
  if (value == nullptr || !value->IsArray()) return joined;
  for (const JsonValue& element : value->GetArray()) {
    if (!element.IsString()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined.append(element.GetString(), element.GetStringLength());
  }
  return joined;
}

// Every error of a record in one readable cell.
std::string ReadableErrors(const JsonValue& record) {
  std::string text;
  const JsonValue* errors = Member(record, "Errors");
  if (errors == nullptr || !errors->IsArray()) return text;
  for (const JsonValue& error : errors->GetArray()) {
    if (!text.empty()) text += "; ";
    text += TextOf(error, "Field") + ": " + TextOf(error, "Message");
    std::vector<std::string> details;
    const std::string value = TextOf(error, "Value");
    const std::string index = TextOf(error, "Index");
    const std::string section = TextOf(error, "Section");
    if (!value.empty()) details.push_back("value \"" + value + "\"");
    if (!index.empty()) details.push_back("index " + index);
    if (!section.empty()) details.push_back("section " + section);
    for (std::size_t i = 0; i < details.size(); ++i) {
      text += (i == 0 ? " (" : ", ") + details[i];
    }
    if (!details.empty()) text += ")";
  }
  return text;
}

// Every error of a record as the plug-in wrote it, a JSON array ("[]" for
// none), for a program to read back.
std::string ErrorsAsJson(const JsonValue& record) {
  const JsonValue* errors = Member(record, "Errors");
  if (errors == nullptr || !errors->IsArray()) return "[]";
  return CompactJson(*errors);
}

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

void WriteCsvRows(const Context& context, const JsonValue& answer,
                  const CsvSpell& spell, std::string& out) {
  const JsonValue* episodes = Member(answer, "Episodes");
  const rapidjson::SizeType answered =
      episodes != nullptr && episodes->IsArray() ? episodes->Size() : 0;
  const JsonValue none(rapidjson::kObjectType);
  // One row per episode sent, even if the answer lacks some.
  for (std::size_t i = 0; i < spell.rows.size(); ++i) {
    const JsonValue& episode =
        i < answered ? (*episodes)[static_cast<rapidjson::SizeType>(i)] : none;
    std::vector<std::string> cells = {
        spell.id,
        TextOf(episode, "Id"),
        BoolOf(answer, "Success"),
        BoolOf(episode, "Success"),
        TextOf(answer, "DominantServiceLine"),
        TextOf(answer, "DominantNpoc"),
        TextOf(episode, "DominantServiceLine"),
        TextOf(episode, "DominantNpoc"),
        JoinedTexts(episode, "ServiceLine"),
        context.jsonErrors ? ErrorsAsJson(episode) : ReadableErrors(episode),
        context.jsonErrors ? ErrorsAsJson(answer) : ReadableErrors(answer)};
    for (const std::string& item : context.extraColumns) {
      const JsonValue* value = Member(episode, item.c_str());
      cells.push_back(value != nullptr && value->IsArray()
                          ? JoinedTexts(episode, item.c_str())
                          : TextOf(episode, item.c_str()));
    }
    const std::vector<std::string>& row = spell.rows[i];
    for (std::size_t column : context.keep) {
      cells.push_back(column < row.size() ? row[column] : std::string());
    }
    AppendCsvRow(out, cells);
  }
}

// The answer's episodes: one for every episode the plug-in read from a
// request it answered.
uint64_t AnsweredEpisodes(const JsonValue& answer) {
  const JsonValue* episodes = Member(answer, "Episodes");
  return episodes != nullptr && episodes->IsArray() ? episodes->Size() : 0;
}

// The spell of a JSON line as CSV output shows it: the answer's "Id" and
// one row for each episode answered, or one row when there are none, so
// that every line has its rows.
CsvSpell AnsweredSpell(const JsonValue& answer) {
  CsvSpell spell;
  spell.id = TextOf(answer, "Id");
  spell.rows.resize(std::max<uint64_t>(1, AnsweredEpisodes(answer)));
  return spell;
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

// A worker's answer buffers: one per module, so that both answers of a
// comparison can be read in place.
struct AnswerBuffers {
  std::vector<char> old;
  std::vector<char> next;
  // The answers' texts where they are not the output itself, kept for the
  // next spell with their room.
  std::string oldAnswer;
  std::string newAnswer;
  AnswerComparer comparer;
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
        "the plug-in gave no answer (it answers none when it runs out of "
        "memory or the answer would pass 2147483646 bytes); answered {}");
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
    WriteCsvRows(context, none, context.csv ? job.spell : AnsweredSpell(none),
                 job.output);
  } else {
    job.output = "{}\n";
  }
}

// Grouping never throws past a spell: running out of memory on one spell
// is reported for that spell, which is answered as one the plug-in could
// not read, and the others go on.
void WorkSafely(const Context& context, SpellJob& job, AnswerBuffers& buffers) {
  std::string reason;
  try {
    Work(context, job, buffers);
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
  buffers = AnswerBuffers();
  try {
    WriteUngrouped(context, job);
    job.notes.push_back(Where(context, job.line) + "could not be grouped (" +
                        reason + "); answered " +
                        (context.csvOut ? "with empty rows" : "{}"));
  } catch (...) {
    // Even the empty rows did not fit. Said at the end of the run, when
    // this spell's memory is back.
    std::string().swap(job.output);
    job.lost = true;
  }
  job.problem = true;
}

// Workers that group jobs concurrently through CS_Process, each with its
// own answer buffer.
class WorkerPool {
 public:
  WorkerPool(unsigned count, const Context& context) {
    for (unsigned i = 0; i < count; ++i) {
      workers.emplace_back([this, &context] { Run(context); });
    }
  }
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    ready.notify_all();
    for (std::thread& worker : workers) worker.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(Batch* batch) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(batch);
    }
    ready.notify_one();
  }
  void Wait(const Batch* batch) {
    std::unique_lock<std::mutex> lock(mutex);
    awaited = batch;
    finished.wait(lock, [batch] { return batch->done; });
    awaited = nullptr;
  }
  bool Done(const Batch* batch) {
    std::lock_guard<std::mutex> lock(mutex);
    return batch->done;
  }

 private:
  void Run(const Context& context) {
    AnswerBuffers buffers;
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        batch = queue.front();
        queue.pop_front();
      }
      for (SpellJob& job : batch->spells) WorkSafely(context, job, buffers);
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        batch->done = true;
        wake = awaited == batch;
      }
      // Only the writer waits, and only for the oldest batch in flight.
      if (wake) finished.notify_one();
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable finished;
  std::deque<Batch*> queue;
  const Batch* awaited = nullptr;
  bool stopping = false;
  std::vector<std::thread> workers;
};

class Summary {
 public:
  // Comparing: figures for both folders and what changed between them.
  explicit Summary(bool comparing) : sides(comparing ? 2 : 1) {}

  void Add(const SpellJob& job) {
    for (GroupFigures& side : sides) {
      ++side.spells;
      side.episodes += job.episodesRead;
      if (job.problem) ++side.problems;
    }
    for (const auto& [field, count] : job.normalised) {
      normalised[field] += count;
      normalisedValues += count;
    }
    if (sides.size() == 1) {
      Count(job.facts, sides[0]);
      for (const std::string& key : job.normalisable) {
        ++sides[0].normalisable[key];
      }
      return;
    }
    ++compare.compared;
    if (!job.change.changed) {
      // Most spells keep their answer: its facts are counted once, and
      // added to both folders' figures at the end.
      Count(job.facts, unchanged);
      if (!job.facts.answered) ++unansweredUnchanged;
      return;
    }
    Count(job.facts, sides[0]);
    Count(job.newFacts, sides[1]);
    ++compare.changed;
    compare.episodesChanged += job.change.episodesChanged;
    ++compare.serviceLineMoves[{job.facts.dominantServiceLine,
                                job.newFacts.dominantServiceLine}];
    ++compare
          .programmeMoves[{job.facts.dominantNpoc, job.newFacts.dominantNpoc}];
    for (const auto& [list, counts] :
         {std::pair{&job.change.serviceLinesGained,
                    &compare.serviceLinesGained},
          std::pair{&job.change.serviceLinesLost, &compare.serviceLinesLost},
          std::pair{&job.change.errorsGained, &compare.errorsGained},
          std::pair{&job.change.errorsLost, &compare.errorsLost}}) {
      for (const std::string& key : *list) ++(*counts)[key];
    }
  }

  uint64_t problems() const { return sides[0].problems; }

  void Print() const {
    const GroupFigures& figures = sides[0];
    std::fprintf(stderr,
                 "orvane: %llu spells and %llu episodes read, %llu answered, "
                 "%llu with problems (reported above)\n",
                 Shown(figures.spells), Shown(figures.episodes),
                 Shown(figures.answers), Shown(figures.problems));
    PrintCounts("episodes with errors, by field and message",
                figures.episodesWithErrors, figures.episodeErrors);
    uint64_t spellsWithErrors = 0;
    for (const auto& [key, count] : figures.spellErrors) {
      spellsWithErrors += count;
    }
    if (!figures.spellErrors.empty()) {
      PrintCounts("spell errors, by field and message", spellsWithErrors,
                  figures.spellErrors);
    }
    PrintCounts("answers per dominant service line", figures.answers,
                figures.dominant);
    if (normalising) {
      PrintCounts("values normalised (--normalise-codes), by field",
                  normalisedValues, normalised);
    }
    PrintNormalisable(figures);
  }

  // What --normalise-codes would have mended, said of every invalid field
  // that it would.
  static void PrintNormalisable(const GroupFigures& figures) {
    for (const auto& [key, count] : Largest(figures.normalisable)) {
      auto total = figures.episodeErrors.find(key);
      const std::string line = NormalisableLine(
          key, total != figures.episodeErrors.end() ? total->second : count,
          count);
      if (!line.empty()) std::fprintf(stderr, "orvane: %s\n", line.c_str());
    }
  }

  // The run's figures, for a comparison's summary and for the report.
  RunFigures Figures() const {
    RunFigures figures;
    figures.groups = sides;
    figures.compare = compare;
    if (sides.size() == 1) return figures;
    for (GroupFigures& side : figures.groups) {
      side.answers += unchanged.answers;
      side.episodesWithErrors += unchanged.episodesWithErrors;
      side.unassignedWithErrors += unchanged.unassignedWithErrors;
      for (const auto& [counts, into] :
           {std::pair{&unchanged.episodeErrors, &side.episodeErrors},
            std::pair{&unchanged.spellErrors, &side.spellErrors},
            std::pair{&unchanged.dominant, &side.dominant},
            std::pair{&unchanged.programmes, &side.programmes}}) {
        for (const auto& [key, count] : *counts) (*into)[key] += count;
      }
    }
    // An unchanged spell stays where it was; one not answered has neither
    // a service line nor a programme.
    for (const auto& [stays, moves] :
         {std::pair{&unchanged.dominant, &figures.compare.serviceLineMoves},
          std::pair{&unchanged.programmes, &figures.compare.programmeMoves}}) {
      for (const auto& [key, count] : *stays) (*moves)[{key, key}] += count;
      if (unansweredUnchanged > 0) {
        (*moves)[{std::string(), std::string()}] += unansweredUnchanged;
      }
    }
    return figures;
  }

  bool normalising = false;
  // When the run began, for the report.
  std::string runDate;

 private:
  static unsigned long long Shown(uint64_t value) {
    return static_cast<unsigned long long>(value);
  }

  static void Count(const AnswerFacts& facts, GroupFigures& side) {
    if (!facts.answered) return;
    ++side.answers;
    side.episodesWithErrors += facts.episodesWithErrors;
    for (const std::string& key : facts.episodeErrors) {
      ++side.episodeErrors[key];
    }
    for (const std::string& key : facts.spellErrors) ++side.spellErrors[key];
    ++side.dominant[facts.dominantServiceLine];
    ++side.programmes[facts.dominantNpoc];
    if (facts.dominantServiceLine.empty() &&
        (facts.episodesWithErrors != 0 || !facts.spellErrors.empty())) {
      ++side.unassignedWithErrors;
    }
  }

  static void PrintCounts(const char* title, uint64_t total,
                          const Counts& counts) {
    std::fprintf(stderr, "orvane: %s: %llu\n", title, Shown(total));
    for (const auto& [key, count] : Largest(counts)) {
      std::fprintf(stderr, "  %8llu  %s\n", Shown(count),
                   key.empty() ? "(none)" : key.c_str());
    }
  }

  std::vector<GroupFigures> sides;
  CompareFigures compare;
  // Comparing: the facts of the spells whose answer did not change, once
  // for both folders, and how many of them the plug-in did not answer.
  GroupFigures unchanged;
  uint64_t unansweredUnchanged = 0;
  uint64_t normalisedValues = 0;
  Counts normalised;
};

// The input columns that --keep names (by their names in the file), each
// once, in the order given. False after naming one the header lacks.
bool KeptColumns(const std::vector<std::string>& names, Context& context) {
  for (const std::string& name : names) {
    if (std::find(context.keepNames.begin(), context.keepNames.end(), name) !=
        context.keepNames.end()) {
      continue;
    }
    std::vector<std::string> headers;
    std::size_t found = context.columns.size();
    for (std::size_t i = 0; i < context.columns.size(); ++i) {
      headers.push_back(context.columns[i].header);
      if (context.columns[i].header == name && found == context.columns.size())
        found = i;
    }
    if (found == context.columns.size()) {
      const std::string nearest = NearestSpelling(name, headers);
      std::fprintf(stderr,
                   "orvane: %s: --keep names the column \"%s\", which the "
                   "header does not have%s\n",
                   context.inputName.c_str(), name.c_str(),
                   nearest.empty()
                       ? ""
                       : (" (did you mean \"" + nearest + "\"?)").c_str());
      return false;
    }
    context.keep.push_back(found);
    context.keepNames.push_back(name);
  }
  return true;
}

// Writes a whole text to `path` ("-" for stderr), appearing only when
// complete. False after saying why not.
bool WriteWhole(const std::string& path, const std::string& text,
                const char* what) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stderr);
    return true;
  }
  ReplacingFile file;
  std::string error;
  bool written = file.Open(path, error);
  if (written) {
    errno = 0;
    written =
        std::fwrite(text.data(), 1, text.size(), file.stream()) == text.size();
    if (!written) error = std::strerror(errno != 0 ? errno : EIO);
  }
  if (written) written = file.Commit(error);
  if (!written) {
    file.Discard();
    std::fprintf(stderr, "orvane: cannot write the %s %s: %s\n", what,
                 path.c_str(), error.c_str());
  }
  return written;
}

bool WriteSummary(const GroupOptions& options, const RunFigures& figures) {
  if (options.quiet && options.summary == "-") return true;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* memory = open_memstream(&text, &size);
  if (memory == nullptr) throw std::bad_alloc();
  PrintCompareSummary(figures, options.summaryFormat == "json", memory);
  std::fclose(memory);
  const std::string summary(text, size);
  std::free(text);
  return WriteWhole(options.summary, summary, "summary");
}

bool WriteReport(const std::string& path, const RunFigures& figures) {
  return WriteWhole(path, ReportPage(figures), "report");
}

// Where the answers go: standard output, or a file that appears at its path
// only once every answer is in it. Until then the answers are in a
// temporary file beside it, which this object removes, with its handle
// closed, however the run ends before (a refusal, a failed write, an
// exception); an interrupt removes it too.
class AnswerOutput {
 public:
  AnswerOutput() = default;
  AnswerOutput(const AnswerOutput&) = delete;
  AnswerOutput& operator=(const AnswerOutput&) = delete;

  // "-" for standard output. False after saying why the file cannot be
  // made.
  bool Open(const std::string& path) {
    name = path == "-" ? "stdout" : path;
    if (path == "-") return true;
    std::string error;
    if (!file.Open(path, error)) {
      std::fprintf(stderr, "orvane: cannot write %s: %s\n", path.c_str(),
                   error.c_str());
      return false;
    }
    out = file.stream();
    buffer = std::make_unique<char[]>(kBufferBytes);
    std::setvbuf(out, buffer.get(), _IOFBF, kBufferBytes);
    return true;
  }

  // The first write that fails stops the run: nothing after it would
  // reach the output.
  void Put(const std::string& text) {
    if (writeError != 0 || text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      writeError = errno != 0 ? errno : EIO;
    }
  }
  bool failed() const { return writeError != 0; }

  // Flushes standard output, or puts the file in place. False after saying
  // what failed; the target is then left as it was.
  bool Finish() {
    if (writeError == 0 && out == stdout &&
        (std::fflush(out) != 0 || std::ferror(out) != 0)) {
      writeError = errno != 0 ? errno : EIO;
    }
    std::string commitError;
    if (writeError == 0 && out != stdout && !file.Commit(commitError)) {
      writeError = -1;
    }
    if (writeError == 0) return true;
    file.Discard();
    const std::string reason =
        writeError > 0 ? std::strerror(writeError) : commitError;
    if (out == stdout) {
      std::fprintf(stderr,
                   "orvane: writing stdout failed: %s; grouping "
                   "stopped there\n",
                   reason.c_str());
      // Reported here; the final check of standard output need not again.
      std::clearerr(stdout);
    } else {
      std::fprintf(stderr,
                   "orvane: writing %s failed: %s; grouping stopped and %s "
                   "was left as it was\n",
                   name.c_str(), reason.c_str(), name.c_str());
    }
    return false;
  }

 private:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  std::string name;
  // The file's stdio buffer, declared before it: the stream writes into it
  // until the file is closed.
  std::unique_ptr<char[]> buffer;
  ReplacingFile file;
  std::FILE* out = stdout;
  int writeError = 0;
};

// The output's shape, from the options and the input's: kExitOk, or the
// exit code after saying why the options do not go together.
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
  std::error_code same;
  if (options.input != "-" && options.output != "-" &&
      std::filesystem::equivalent(options.input, options.output, same)) {
    std::fprintf(stderr, "orvane: the output %s would overwrite the input\n",
                 options.output.c_str());
    return kExitUsage;
  }
  return kExitOk;
}

// The module, and for a comparison its copy, each prepared with its
// reference folder, and the folders' fingerprints, read while the spells
// are grouped: deciphering and hashing the tables again costs a good part
// of preparing them.
struct Modules {
  PluginModule old;
  PluginModule next;
  std::vector<std::future<std::string>> fingerprints;
};

// Prepares `module` with `folder` and begins its `fingerprint`; false after
// saying on `messages` why it cannot be used. The library prepares with a
// folder it reads only in part; the user is told, and nothing is grouped,
// unless told to go on.
bool PrepareWith(const GroupOptions& options, const PluginModule& module,
                 const std::string& folder, std::FILE* messages,
                 std::future<std::string>& fingerprint) {
  if (!PrepareModule(module, folder, messages)) return false;
  if (!options.acceptDamagedReference &&
      RefuseDamagedReference(folder, messages)) {
    return false;
  }
  fingerprint = std::async(std::launch::async, ShownFingerprint, folder);
  return true;
}

// What one folder's start said, held back until it is its turn to speak.
class HeldMessages {
 public:
  HeldMessages() : stream(open_memstream(&text, &size)) {
    if (stream == nullptr) throw std::bad_alloc();
  }
  ~HeldMessages() {
    if (stream != nullptr) std::fclose(stream);
    std::free(text);
  }
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

  std::FILE* messages() const { return stream; }
  // Puts what was said on stderr.
  void Say() {
    std::fclose(stream);
    stream = nullptr;
    std::fwrite(text, 1, size, stderr);
  }

 private:
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = nullptr;
};

bool OpenModules(const GroupOptions& options, Modules& modules,
                 Context& context) {
  if (!OpenModule(options.plugin, modules.old)) return false;
  if (options.newReference.empty()) {
    modules.fingerprints.resize(1);
    if (!PrepareWith(options, modules.old, options.reference, stderr,
                     modules.fingerprints[0])) {
      return false;
    }
    context.module = &modules.old;
    return true;
  }
  // The new folder gets ready beside the old: preparing and checking a
  // folder is mostly deciphering it, and one after the other the two
  // doubled the start, which on many threads is a good part of a run.
  // Each folder's messages are said in the order the folders are named,
  // and none of the new folder's when the old cannot be used, as when they
  // took turns; a failure (out of memory) is raised after what was said
  // before it. Each fingerprint is begun as soon as its folder is ready.
  modules.fingerprints.resize(2);
  HeldMessages oldSaid;
  HeldMessages newSaid;
  std::future<bool> next = std::async(std::launch::async, [&] {
    return OpenModuleCopy(modules.old, modules.next, newSaid.messages()) &&
           PrepareWith(options, modules.next, options.newReference,
                       newSaid.messages(), modules.fingerprints[1]);
  });
  std::exception_ptr oldFailure;
  bool oldReady = false;
  try {
    oldReady = PrepareWith(options, modules.old, options.reference,
                           oldSaid.messages(), modules.fingerprints[0]);
  } catch (...) {
    oldFailure = std::current_exception();
  }
  std::exception_ptr newFailure;
  bool newReady = false;
  try {
    newReady = next.get();
  } catch (...) {
    newFailure = std::current_exception();
  }
  oldSaid.Say();
  if (oldFailure) std::rethrow_exception(oldFailure);
  if (!oldReady) return false;
  newSaid.Say();
  if (newFailure) std::rethrow_exception(newFailure);
  if (!newReady) return false;
  context.module = &modules.old;
  context.newModule = &modules.next;
  return true;
}

// Reads the input's header (with the schema for CSV and normalising) and
// fills the workers' context from it: kExitOk, or the exit code.
int StartInput(const GroupOptions& options, SpellInput& input,
               Context& context) {
  // The schema tells the CSV columns' shapes and the fields normalised,
  // with the option or to tell what it would mend.
  const std::string schema = context.module->Schema();
  if (const int refused = input.Start(schema); refused != kExitOk) {
    return refused;
  }
  static_cast<InputContext&>(context) = input.context();
  context.input = &input;
  if (!options.normaliseCodes && options.newReference.empty()) {
    context.probe = &input.codeNormaliser();
  }
  if (context.csv && !KeptColumns(options.keep, context)) {
    return kExitDataProblem;
  }
  return kExitOk;
}

void WriteHeader(const SpellInput& input, const Context& context,
                 AnswerOutput& output) {
  for (const std::string& note : input.headerNotes()) {
    std::fprintf(stderr, "orvane: %s: %s\n", context.inputName.c_str(),
                 note.c_str());
  }
  if (!context.csvOut) return;
  std::string header;
  std::vector<std::string> names = kCsvOutputHeader;
  names.insert(names.end(), context.extraColumns.begin(),
               context.extraColumns.end());
  names.insert(names.end(), context.keepNames.begin(), context.keepNames.end());
  AppendCsvRow(header, names);
  output.Put(header);
}

// Groups every spell on this thread, one job for them all.
template <typename Emit>
void GroupHere(const Context& context, SpellInput& input,
               const AnswerOutput& output, Emit&& emit) {
  AnswerBuffers buffers;
  SpellJob job;
  while (!output.failed() && input.Next(job)) {
    WorkSafely(context, job, buffers);
    emit(job);
    job.Reuse();
  }
}

// Groups the spells on `threads` workers, in batches, and emits them in
// input order.
template <typename Emit>
void GroupInBatches(const Context& context, unsigned threads, SpellInput& input,
                    const AnswerOutput& output, Emit&& emit) {
  const std::size_t window = kBatchesInFlightPerThread * threads;
  std::deque<std::unique_ptr<Batch>> inFlight;
  // Written batches come back for the next spells with the room of their
  // strings: allocating every spell's text afresh here, and freeing the
  // workers' answers, made this thread the pipeline's bottleneck.
  std::vector<std::unique_ptr<Batch>> spare;
  auto emitBatch = [&] {
    std::unique_ptr<Batch> front = std::move(inFlight.front());
    inFlight.pop_front();
    for (SpellJob& job : front->spells) {
      emit(job);
      job.Reuse();
    }
    front->done = false;
    spare.push_back(std::move(front));
  };
  WorkerPool pool(threads, context);
  bool more = true;
  while (more) {
    std::unique_ptr<Batch> batch;
    if (spare.empty()) {
      batch = std::make_unique<Batch>();
    } else {
      batch = std::move(spare.back());
      spare.pop_back();
    }
    batch->spells.resize(kSpellsPerBatch);
    std::size_t filled = 0;
    while (filled < kSpellsPerBatch && input.Next(batch->spells[filled])) {
      ++filled;
    }
    more = filled == kSpellsPerBatch && !output.failed();
    if (filled == 0) break;
    batch->spells.resize(filled);
    while (inFlight.size() >= window) {
      pool.Wait(inFlight.front().get());
      emitBatch();
    }
    pool.Submit(batch.get());
    inFlight.push_back(std::move(batch));
    while (!inFlight.empty() && pool.Done(inFlight.front().get())) {
      emitBatch();
    }
  }
  while (!inFlight.empty()) {
    pool.Wait(inFlight.front().get());
    emitBatch();
  }
}

// Groups every spell of the input and writes what it came to, counting it
// in `summary`. False when any line had a problem, the input could not be
// read to its end, or the output could not be written.
bool GroupInput(const GroupOptions& options, const Context& context,
                SpellInput& input, AnswerOutput& output, Summary& summary) {
  const bool showProgress = !options.quiet && isatty(STDERR_FILENO) != 0;
  ProgressMeter progress(showProgress, input.knownSize());
  uint64_t written = 0;
  // A file that is wrong throughout (CSV sent as JSON lines, a column
  // missing in every row) would bury the summary under a line per spell.
  LineMessages messages(options.maxMessages);
  uint64_t lostSpells = 0;
  uint64_t firstLost = 0;
  std::size_t firstLostRows = 0;
  auto emit = [&](const SpellJob& job) {
    if (job.lost && lostSpells++ == 0) {
      firstLost = job.line;
      firstLostRows = context.csv ? job.spell.rows.size() : 1;
    }
    if (!job.notes.empty()) progress.Finish();
    for (const std::string& note : job.notes) messages.Say(note);
    output.Put(job.output);
    summary.Add(job);
    progress.Update(++written, input.bytesRead());
  };
  const unsigned threads = std::max(1u, options.threads);
  if (threads == 1) {
    GroupHere(context, input, output, emit);
  } else {
    GroupInBatches(context, threads, input, output, emit);
  }
  progress.Finish();

  std::vector<std::string> failures = input.Failures();
  if (lostSpells > 0) {
    failures.push_back(
        Where(context, firstLost) + "the spell that starts here (" +
        std::to_string(firstLostRows) +
        (firstLostRows == 1 ? " row" : " rows") +
        ") could not be grouped, nor answered with empty rows, for want of "
        "memory" +
        (lostSpells > 1 ? ", nor " + std::to_string(lostSpells - 1) + " more"
                        : std::string()) +
        ": the output lacks their lines");
  }
  for (const std::string& failure : failures) {
    std::fprintf(stderr, "orvane: %s\n", failure.c_str());
  }
  bool ok = summary.problems() == 0 && failures.empty();
  if (!output.Finish()) ok = false;
  messages.Finish();
  return ok;
}

// The summary (a comparison's to --summary, a grouping's to stderr) and the
// report. False when one of them could not be written.
bool ReportRun(const GroupOptions& options, const Context& context,
               const Summary& summary, Modules& modules) {
  const bool comparing = !options.newReference.empty();
  RunFigures figures = summary.Figures();
  figures.command = comparing ? "compare" : "group";
  figures.input = context.inputName;
  figures.mode = options.mode;
  figures.runDate = summary.runDate;
  figures.toolVersion = ORVANE_VERSION;
  figures.module = DescribeModule(modules.old);
  figures.options = AnswerOptions(options);
  figures.references.push_back(
      {options.reference, modules.fingerprints[0].get()});
  bool ok = true;
  if (comparing) {
    figures.references.push_back(
        {options.newReference, modules.fingerprints[1].get()});
    if (!WriteSummary(options, figures)) ok = false;
  } else if (!options.quiet) {
    std::fprintf(stderr, "orvane: reference data %s, %s\n",
                 options.reference.c_str(),
                 figures.references[0].fingerprint.c_str());
    summary.Print();
  }
  if (!options.report.empty() && !WriteReport(options.report, figures)) {
    ok = false;
  }
  return ok;
}

}  // namespace

int RunGroup(const GroupOptions& options) {
  SpellInput input;
  if (const int refused = input.Open(options); refused != kExitOk) {
    return refused;
  }
  Context context;
  if (const int wrong = ChooseOutput(options, input, context);
      wrong != kExitOk) {
    return wrong;
  }
  if (const int unreadable = input.OpenFile(); unreadable != kExitOk) {
    return unreadable;
  }
  Modules modules;
  if (!OpenModules(options, modules, context)) return kExitDataProblem;
  if (const int refused = StartInput(options, input, context);
      refused != kExitOk) {
    return refused;
  }
  AnswerOutput output;
  if (!output.Open(options.output)) return kExitDataProblem;
  WriteHeader(input, context, output);
  Summary summary(!options.newReference.empty());
  summary.normalising = options.normaliseCodes;
  if (!options.report.empty()) summary.runDate = RunDate(stderr);
  bool ok = GroupInput(options, context, input, output, summary);
  if (!ReportRun(options, context, summary, modules)) ok = false;
  return ok ? kExitOk : kExitDataProblem;
}

}  // namespace orvane::cli
