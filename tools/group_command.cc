// `orvane group`: grouping a file of spells through the module's exports,
// in parallel, with the answers in input order.

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "plugin/json_allocator.h"
#include "tools/code_normaliser.h"
#include "tools/commands.h"
#include "tools/compare_answers.h"
#include "tools/compare_module.h"
#include "tools/json_text.h"
#include "tools/output_file.h"
#include "tools/plugin_module.h"
#include "tools/progress_meter.h"
#include "tools/reference_fingerprint.h"
#include "tools/run_figures.h"
#include "tools/spell_csv.h"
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
// worker made of it.
struct SpellJob {
  // The input line, or the first line of a CSV spell.
  uint64_t line = 0;
  // The JSON line as read, or the CSV spell's rows.
  std::string text;
  CsvSpell spell;
  // Lines for stderr, written with the answer so they come in input order.
  std::vector<std::string> notes;
  // Counts towards exit code 1.
  bool problem = false;
  uint64_t episodesRead = 0;
  // With --normalise-codes: the values changed, by field.
  std::map<std::string, uint64_t> normalised;
  // The answer line, or the CSV rows.
  std::string output;
  AnswerFacts facts;
  // Comparing: the answer with the new folder, and what changed. The new
  // answer's facts are only read when it is not the old answer.
  AnswerFacts newFacts;
  AnswerChange change;

  // Ready for the next spell, keeping the room of its strings and lists:
  // one thread alone grouping a file reuses one job for every spell.
  void Reuse() {
    // Room kept for the next spell is bounded: an odd long line must not
    // hold its memory for the rest of the run.
    constexpr std::size_t kKeptRoom = 64 * 1024;
    if (text.capacity() > kKeptRoom) std::string().swap(text);
    if (output.capacity() > kKeptRoom) std::string().swap(output);
    line = 0;
    spell = CsvSpell();
    notes.clear();
    problem = false;
    episodesRead = 0;
    normalised.clear();
    output.clear();
    facts.Clear();
    newFacts.Clear();
    change.Clear();
  }
};

// Spells travel between threads in batches, so that handing them over costs
// little beside grouping them. A worker fills in every spell, then sets
// `done`; the writer reads them only after that.
struct Batch {
  std::vector<SpellJob> spells;
  bool done = false;
};

struct Context {
  const PluginModule* module = nullptr;
  // Comparing: the copy of the module prepared with the new folder, whose
  // answers are compared with `module`'s; the output is their differences.
  const PluginModule* newModule = nullptr;
  std::string mode;
  // The input's format, and the output's.
  bool csv = false;
  bool csvOut = false;
  std::vector<CsvColumn> columns;
  std::string inputName;
  uint64_t maxAnswerBytes = 0;
  // Null unless --normalise-codes.
  const CodeNormaliser* normaliser = nullptr;
  // CSV output: errors as JSON arrays rather than readable text.
  bool jsonErrors = false;
  // CSV: the episode items asked of the plug-in (--extra-items), and those
  // of them that get a column of their own (the others have one already).
  std::vector<std::string> extraItems;
  std::vector<std::string> extraColumns;
  // CSV: the input columns carried through to each output row (--keep).
  std::vector<std::size_t> keep;
  std::vector<std::string> keepNames;
};

std::string Where(const Context& context, uint64_t line) {
  return context.inputName + " line " + std::to_string(line) + ": ";
}

const JsonValue* Member(const JsonValue& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto member = object.FindMember(name);
  return member == object.MemberEnd() ? nullptr : &member->value;
}

std::string TextOf(const JsonValue& object, const char* name) {
  const JsonValue* value = Member(object, name);
  if (value == nullptr || !value->IsString()) return std::string();
  return std::string(value->GetString(), value->GetStringLength());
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

// "Field: Message" of every error object, for the summary.
std::vector<std::string> ErrorKeys(const JsonValue& record) {
  std::vector<std::string> keys;
  const JsonValue* errors = Member(record, "Errors");
  if (errors == nullptr || !errors->IsArray()) return keys;
  for (const JsonValue& error : errors->GetArray()) {
    std::string key = TextOf(error, "Field") + ": " + TextOf(error, "Message");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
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

// What a JSON line is sent as. A line the module cannot read is still sent
// as it stands, so its answer is the module's own.
// What the host needs to know of a request line before sending it: whether
// it is JSON at all, whether its root is an object with a "Group" or "Spell"
// member, and how many episodes the summary counts (the elements of the
// arrays named "Episodes..." in the first "Spell" object, or in the root
// itself for a bare spell). Scanned from the parser's events: building a
// document of every line would cost a third of grouping it.
class RequestShape
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestShape> {
 public:
  bool rootIsObject = false;
  bool namesGroupOrSpell = false;
  uint64_t rootEpisodes = 0;
  uint64_t spellEpisodes = 0;

  bool Default() {
    Element();
    return true;
  }
  bool String(const char*, rapidjson::SizeType, bool) { return Default(); }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view name(text, length);
    key = Named::Other;
    if (name.substr(0, 8) == "Episodes") key = Named::Episodes;
    if (frames.size() == 1) {
      if (name == "Group") namesGroupOrSpell = true;
      if (name == "Spell") {
        namesGroupOrSpell = true;
        key = spellNamed ? Named::Other : Named::FirstSpell;
        spellNamed = true;
      }
    }
    return true;
  }
  bool StartObject() {
    Element();
    Frame frame;
    if (frames.empty()) {
      rootIsObject = true;
      frame.kind = Frame::Kind::Root;
    } else if (frames.size() == 1 && frames.back().kind == Frame::Kind::Root &&
               key == Named::FirstSpell) {
      frame.kind = Frame::Kind::Spell;
    }
    frames.push_back(frame);
    return true;
  }
  bool StartArray() {
    Element();
    Frame frame;
    frame.kind = Frame::Kind::Array;
    if (!frames.empty() && key == Named::Episodes) {
      if (frames.back().kind == Frame::Kind::Root)
        frame.counted = &rootEpisodes;
      if (frames.back().kind == Frame::Kind::Spell) {
        frame.counted = &spellEpisodes;
      }
    }
    frames.push_back(frame);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return End(); }
  bool EndArray(rapidjson::SizeType) { return End(); }

 private:
  enum class Named { Other, Episodes, FirstSpell };
  struct Frame {
    enum class Kind { Other, Root, Spell, Array } kind = Kind::Other;
    uint64_t* counted = nullptr;
  };

  // A value begins: it is an element of the array around it, if any.
  void Element() {
    if (!frames.empty() && frames.back().kind == Frame::Kind::Array) {
      if (frames.back().counted != nullptr) ++*frames.back().counted;
    }
  }
  bool End() {
    frames.pop_back();
    key = Named::Other;
    return true;
  }

  std::vector<Frame> frames;
  Named key = Named::Other;
  bool spellNamed = false;
};

// Reads the shape of a JSON line: a note when it is not JSON, and the
// episodes it sends. True when, with --mode, it is a spell object alone
// that is to be sent wrapped as a request of that mode.
bool ScanRequestLine(const Context& context, SpellJob& job) {
  RequestShape shape;
  JsonReader reader;
  rapidjson::StringStream stream(job.text.c_str());
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, shape);
  if (result.IsError()) {
    std::string reason = rapidjson::GetParseError_En(result.Code());
    if (!reason.empty() && reason.back() == '.') reason.pop_back();
    job.notes.push_back(Where(context, job.line) + "not valid JSON at column " +
                        std::to_string(result.Offset() + 1) + " (" + reason +
                        "); answered {}");
    job.problem = true;
    return false;
  }
  if (shape.rootIsObject && !shape.namesGroupOrSpell && !context.mode.empty()) {
    job.episodesRead = shape.rootEpisodes;
    return true;
  }
  job.episodesRead = shape.spellEpisodes;
  return false;
}

// The answer's episodes: one for every episode the plug-in read from a
// request it answered.
uint64_t AnsweredEpisodes(const JsonValue& answer) {
  const JsonValue* episodes = Member(answer, "Episodes");
  return episodes != nullptr && episodes->IsArray() ? episodes->Size() : 0;
}

// The cells of the mode's fields, as --normalise-codes asks.
void NormaliseRows(const Context& context, SpellJob& job) {
  const std::map<std::string, bool>* fields =
      context.normaliser->FieldsOf(context.mode);
  if (fields == nullptr) return;
  for (std::vector<std::string>& row : job.spell.rows) {
    const std::size_t cells = std::min(row.size(), context.columns.size());
    for (std::size_t i = 0; i < cells; ++i) {
      const CsvColumn& column = context.columns[i];
      if (column.role != CsvColumn::Role::Single &&
          column.role != CsvColumn::Role::Multi) {
        continue;
      }
      auto found = fields->find(column.name);
      if (found != fields->end() &&
          CodeNormaliser::Normalise(row[i], found->second)) {
        ++job.normalised[column.name];
      }
    }
  }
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
  CompareAnswers(job.line, before, after, job.change, job.output);
}

void Work(const Context& context, SpellJob& job, AnswerBuffers& buffers) {
  std::vector<char>& buffer = buffers.old;
  std::string wrapped;
  // A line the plug-in answers tells its own episodes, so lines are scanned
  // beforehand only when --mode may wrap them, and afterwards only when
  // the plug-in did not answer (to say why, and count what was sent).
  bool scanLater = false;
  if (context.csv) {
    if (context.normaliser != nullptr) NormaliseRows(context, job);
    wrapped = BuildCsvRequest(context.mode, context.columns, job.spell,
                              context.extraItems);
    job.episodesRead = job.spell.rows.size();
  } else if (job.text.find('\0') != std::string::npos) {
    job.notes.push_back(Where(context, job.line) +
                        "holds a NUL byte, where the text the plug-in reads "
                        "ends; answered as the plug-in answers it");
    job.problem = true;
  } else if (!context.mode.empty()) {
    if (ScanRequestLine(context, job)) {
      wrapped =
          "{\"Group\":\"" + context.mode + "\",\"Spell\":" + job.text + "}";
    }
  } else {
    scanLater = true;
  }
  if (!context.csv && context.normaliser != nullptr && !job.problem) {
    if (wrapped.empty()) wrapped = job.text;
    context.normaliser->NormaliseRequest(wrapped, job.normalised);
  }
  const std::string& request =
      context.csv || !wrapped.empty() ? wrapped : job.text;
  // A JSON line's answer is its output line.
  std::string& csvAnswer = buffers.oldAnswer;
  const bool comparing = context.newModule != nullptr;
  std::string& answer = context.csv || comparing ? csvAnswer : job.output;
  bool inBuffer = true;
  uint64_t length = 0;
  const PluginModule::Answer outcome = context.module->Process(
      request, buffer, answer, context.maxAnswerBytes, length);
  if (outcome != PluginModule::Answer::Whole) {
    if (scanLater) ScanRequestLine(context, job);
    scanLater = false;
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
    inBuffer = false;
  }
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
  if (scanLater) {
    if (job.facts.answered) {
      job.episodesRead = AnsweredEpisodes(parsed.value());
    } else {
      std::vector<std::string> later(job.notes.begin() + answerNotes,
                                     job.notes.end());
      job.notes.resize(answerNotes);
      ScanRequestLine(context, job);
      job.notes.insert(job.notes.end(), later.begin(), later.end());
    }
  }
  if (!job.facts.answered && !job.problem) {
    job.notes.push_back(
        Where(context, job.line) +
        "not a grouping request: it needs a \"Group\" text and a \"Spell\" "
        "object (with --mode a line may be a spell object alone); "
        "answered {}");
    job.problem = true;
  }
  if (comparing) {
    CompareWork(context, job, buffers, request, answer, parsed.value(),
                parsedWhole);
  } else if (context.csvOut && context.csv) {
    WriteCsvRows(context, parsed.value(), job.spell, job.output);
  } else if (context.csvOut) {
    // The answer was read into its own document: its text may go.
    job.output.clear();
    WriteCsvRows(context, parsed.value(), AnsweredSpell(parsed.value()),
                 job.output);
  } else if (context.csv) {
    job.output = csvAnswer;
    job.output.push_back('\n');
  } else {
    job.output.push_back('\n');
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
    // Even the note did not fit: the line is still counted as a problem.
  }
  job.problem = true;
}

// Where the jobs come from: JSON lines or CSV spells.
class JobSource {
 public:
  virtual ~JobSource() = default;
  virtual bool Next(SpellJob& job) = 0;
  virtual uint64_t bytesRead() const = 0;
  // Why the source stopped before the input's end, if it did.
  virtual const std::string& failure() const {
    static const std::string none;
    return none;
  }
};

class JsonLineSource final : public JobSource {
 public:
  explicit JsonLineSource(std::istream& in) : input(in) {}

  // The first line, read ahead of grouping, without a byte order mark;
  // null for an empty input.
  const std::string* First() {
    if (!peeked) {
      peeked = true;
      havePeek = static_cast<bool>(std::getline(input, peek));
      peekEnded = !input.eof();
      // An editor's byte order mark is not part of the JSON text, and
      // RapidJSON refuses it: the first spell would be answered {}.
      if (havePeek && peek.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        peek.erase(0, 3);
        consumed += 3;
      }
    }
    return havePeek ? &peek : nullptr;
  }

  bool Next(SpellJob& job) override {
    if (!peeked) First();
    if (havePeek) {
      havePeek = false;
      job.text = std::move(peek);
      job.line = ++lineNumber;
      consumed += job.text.size() + (peekEnded ? 1 : 0);
      return true;
    }
    if (!std::getline(input, job.text)) return false;
    job.line = ++lineNumber;
    consumed += job.text.size() + (input.eof() ? 0 : 1);
    return true;
  }
  uint64_t bytesRead() const override { return consumed; }

 private:
  std::istream& input;
  uint64_t lineNumber = 0;
  uint64_t consumed = 0;
  bool peeked = false;
  bool havePeek = false;
  bool peekEnded = false;
  std::string peek;
};

// A first line that cannot begin a JSON object and holds commas: a CSV
// header, almost surely, sent without --format csv.
bool LooksLikeCsvHeader(const std::string& line) {
  const std::size_t start = line.find_first_not_of(" \t\r");
  return start != std::string::npos && line[start] != '{' &&
         line.find(',') != std::string::npos;
}

// Rows of every spell, held on disk until their spell's turn: gathering an
// unsorted extract keeps in memory only where each row is.
class RowSpill {
 public:
  RowSpill() = default;
  ~RowSpill() {
    if (file != nullptr) std::fclose(file);
  }
  RowSpill(const RowSpill&) = delete;
  RowSpill& operator=(const RowSpill&) = delete;

  // A file in $TMPDIR (or /tmp), gone from the folder at once, so that
  // nothing is left behind however the run ends.
  bool Open(std::string& error) {
    const char* folder = std::getenv("TMPDIR");
    std::string path =
        std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
        "/orvane-unsorted-XXXXXX";
    const int descriptor = mkstemp(path.data());
    if (descriptor < 0) {
      error = "cannot make a temporary file in " +
              path.substr(0, path.rfind('/')) + ": " + std::strerror(errno);
      return false;
    }
    unlink(path.c_str());
    file = fdopen(descriptor, "w+b");
    if (file == nullptr) {
      error =
          std::string("cannot open a temporary file: ") + std::strerror(errno);
      close(descriptor);
      return false;
    }
    return true;
  }

  // Where the row was put, or false (with `error`) when the disk is full.
  bool Put(const std::vector<std::string>& row, uint64_t line, uint64_t& offset,
           std::string& error) {
    offset = end;
    std::string record;
    Append(record, line);
    Append(record, row.size());
    for (const std::string& cell : row) {
      Append(record, cell.size());
      record += cell;
    }
    errno = 0;
    if (std::fwrite(record.data(), 1, record.size(), file) != record.size()) {
      error = std::string(
                  "writing the gathered rows to a temporary file "
                  "failed: ") +
              std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    end += record.size();
    return true;
  }

  bool Get(uint64_t offset, std::vector<std::string>& row, uint64_t& line,
           std::string& error) {
    if (writing) {
      // Every row is written before the first is read back.
      if (std::fflush(file) != 0) {
        error = std::string(
                    "writing the gathered rows to a temporary file "
                    "failed: ") +
                std::strerror(errno);
        return false;
      }
      writing = false;
    }
    if (fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
      return Failed(error);
    }
    uint64_t cells = 0;
    if (!Take(line) || !Take(cells)) return Failed(error);
    row.resize(cells);
    for (std::string& cell : row) {
      uint64_t size = 0;
      if (!Take(size)) return Failed(error);
      cell.resize(size);
      if (size != 0 && std::fread(cell.data(), 1, size, file) != size) {
        return Failed(error);
      }
    }
    return true;
  }

 private:
  static void Append(std::string& record, uint64_t value) {
    record.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  bool Take(uint64_t& value) {
    return std::fread(&value, sizeof value, 1, file) == 1;
  }
  static bool Failed(std::string& error) {
    error = "reading the gathered rows back failed";
    return false;
  }

  std::FILE* file = nullptr;
  uint64_t end = 0;
  bool writing = true;
};

class CsvSpellSource final : public JobSource {
 public:
  CsvSpellSource(CsvRowReader& rows, const Context& context, bool unsorted)
      : reader(rows), where(context), gather(unsorted) {
    for (std::size_t i = 0; i < context.columns.size(); ++i) {
      if (context.columns[i].role == CsvColumn::Role::Key) keyColumn = i;
    }
  }

  // Call once the header has been read. Takes the rows up to the next change
  // of spell key, or with `unsorted` every row of the next key in order of
  // first appearance.
  bool Next(SpellJob& job) override {
    if (gather) return NextGathered(job);
    if (!havePending && !ReadRow()) return false;
    job.line = pendingLine;
    job.spell.id = KeyOf(pending);
    std::vector<std::string>& notes = job.notes;
    do {
      CheckWidth(pendingLine, pending.size(), notes);
      job.spell.rows.push_back(std::move(pending));
      job.spell.lines.push_back(pendingLine);
      havePending = false;
    } while (ReadRow() && KeyOf(pending) == job.spell.id);
    // Rows of one spell apart would be grouped as two spells, with answers
    // that look whole: that is said, with the line where the key was first.
    const auto [first, added] = firstLines.emplace(job.spell.id, job.line);
    if (!added) {
      notes.push_back(Where(where, job.line) + "the spell key \"" +
                      job.spell.id +
                      "\" comes back after other keys (its first rows are "
                      "on line " +
                      std::to_string(first->second) +
                      "); these rows are grouped as a spell of their own. "
                      "Sort the input by spell key, or gather its rows with "
                      "--unsorted");
    }
    // A reader that cannot go on is reported once, at the end of the run.
    job.problem = job.problem || !notes.empty();
    return true;
  }
  uint64_t bytesRead() const override { return reader.bytesRead(); }
  const std::string& failure() const override { return spillError; }

 private:
  // Where one spell's rows are in the spill, and what was noted of them.
  struct Gathered {
    std::string id;
    std::vector<uint64_t> offsets;
    std::vector<std::string> notes;
  };

  bool ReadRow() {
    havePending = reader.Next(pending, pendingLine);
    return havePending;
  }

  bool NextGathered(SpellJob& job) {
    if (!gathered && !Gather()) return false;
    if (nextSpell == spells.size()) return false;
    Gathered& spell = spells[nextSpell++];
    job.spell.id = std::move(spell.id);
    job.notes = std::move(spell.notes);
    job.spell.rows.resize(spell.offsets.size());
    job.spell.lines.resize(spell.offsets.size());
    for (std::size_t i = 0; i < spell.offsets.size(); ++i) {
      if (!spill.Get(spell.offsets[i], job.spell.rows[i], job.spell.lines[i],
                     spillError)) {
        return false;
      }
    }
    job.line = job.spell.lines.empty() ? 0 : job.spell.lines.front();
    job.problem = !job.notes.empty();
    std::vector<uint64_t>().swap(spell.offsets);
    return true;
  }

  bool Gather() {
    gathered = true;
    if (!spill.Open(spillError)) return false;
    std::unordered_map<std::string, std::size_t> index;
    while (ReadRow()) {
      const auto [entry, added] = index.emplace(KeyOf(pending), spells.size());
      if (added) {
        spells.emplace_back();
        spells.back().id = entry->first;
      }
      Gathered& spell = spells[entry->second];
      CheckWidth(pendingLine, pending.size(), spell.notes);
      uint64_t offset = 0;
      if (!spill.Put(pending, pendingLine, offset, spillError)) return false;
      spell.offsets.push_back(offset);
    }
    return true;
  }

  std::string KeyOf(const std::vector<std::string>& row) const {
    return keyColumn < row.size() ? row[keyColumn] : std::string();
  }

  void CheckWidth(uint64_t line, std::size_t cells,
                  std::vector<std::string>& notes) const {
    const std::size_t width = where.columns.size();
    if (cells < width) {
      notes.push_back(Where(where, line) + std::to_string(cells) +
                      " cells where the header has " + std::to_string(width) +
                      "; the missing ones are not sent");
    } else if (cells > width) {
      notes.push_back(Where(where, line) + std::to_string(cells) +
                      " cells where the header has " + std::to_string(width) +
                      "; the cells beyond the header are not sent");
    }
  }

  CsvRowReader& reader;
  const Context& where;
  const bool gather;
  std::size_t keyColumn = 0;
  std::vector<std::string> pending;
  uint64_t pendingLine = 0;
  bool havePending = false;
  // The line each key's first rows are on, to tell a key that comes back.
  std::unordered_map<std::string, uint64_t> firstLines;
  // With --unsorted: every spell in order of first appearance.
  bool gathered = false;
  std::vector<Gathered> spells;
  std::size_t nextSpell = 0;
  RowSpill spill;
  std::string spillError;
};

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
    Count(job.facts, sides[0]);
    if (sides.size() == 1) return;
    const AnswerFacts& now = job.change.changed ? job.newFacts : job.facts;
    Count(now, sides[1]);
    ++compare.compared;
    if (job.change.changed) ++compare.changed;
    compare.episodesChanged += job.change.episodesChanged;
    ++compare.serviceLineMoves[{job.facts.dominantServiceLine,
                                now.dominantServiceLine}];
    ++compare.programmeMoves[{job.facts.dominantNpoc, now.dominantNpoc}];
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
  }

  // The run's figures, for a comparison's summary and for the report.
  RunFigures Figures() const {
    RunFigures figures;
    figures.groups = sides;
    figures.compare = compare;
    return figures;
  }

  bool normalising = false;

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
  uint64_t normalisedValues = 0;
  Counts normalised;
};

// The names the schema gives as multi-valued ("stringarray") and as
// single-valued ("string") input fields, over every mode, the input episode
// fields of `modeName`, and every mode's fields for `normaliser`.
void SchemaFieldShapes(const std::string& schema, const std::string& modeName,
                       std::set<std::string>& multi,
                       std::set<std::string>& single, ModeFields& modeFields,
                       CodeNormaliser& normaliser) {
  JsonDocument document;
  document.Parse(schema.c_str(), schema.size());
  const JsonValue* spellEpisode =
      document.HasParseError() ? nullptr : Member(document, "SpellEpisode");
  const JsonValue* modes =
      spellEpisode != nullptr ? Member(*spellEpisode, "Modes") : nullptr;
  if (modes == nullptr || !modes->IsArray()) return;
  for (const JsonValue& mode : modes->GetArray()) {
    const bool chosen = TextOf(mode, "Name") == modeName;
    for (const char* list : {"InputSpellFields", "InputEpisodeFields"}) {
      const JsonValue* fields = Member(mode, list);
      if (fields == nullptr || !fields->IsArray()) continue;
      for (const JsonValue& field : fields->GetArray()) {
        const std::string name = TextOf(field, "Name");
        const std::string type = TextOf(field, "Type");
        if (type == "stringarray") multi.insert(name);
        if (type == "string") single.insert(name);
        if (std::string(list) != "InputEpisodeFields") continue;
        // An identifier is not a code.
        if (name != "Id") {
          normaliser.AddField(TextOf(mode, "Name"), name,
                              TextOf(field, "uppercase") == "true");
        }
        if (!chosen) continue;
        modeFields.names.push_back(name);
        if (TextOf(field, "required") == "true") {
          modeFields.required.push_back(name);
        }
      }
    }
  }
}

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

uint64_t KnownSize(const std::string& input) {
  struct stat status {};
  const int result = input == "-" ? fstat(STDIN_FILENO, &status)
                                  : stat(input.c_str(), &status);
  if (result != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<uint64_t>(status.st_size);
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

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int RunGroup(const GroupOptions& options) {
  std::string format = options.format;
  if (format.empty())
    format = EndsWith(options.input, ".csv") ? "csv" : "jsonl";
  Context context;
  context.csv = format == "csv";
  const bool comparing = !options.newReference.empty();
  // A comparison writes JSON lines of differences, whatever it reads.
  context.csvOut = comparing ? false
                   : options.outputFormat.empty()
                       ? context.csv
                       : options.outputFormat == "csv";
  context.mode = options.mode;
  context.inputName = options.input == "-" ? "stdin" : options.input;
  context.maxAnswerBytes = options.maxAnswerBytes;
  context.jsonErrors = options.errorFormat == "json";
  if (!(context.csv && context.csvOut) && !options.keep.empty()) {
    std::fprintf(stderr,
                 "orvane: --keep carries CSV input columns into CSV output; "
                 "here the input or the output is JSON lines\n");
    return kExitUsage;
  }
  if (!context.csv && !options.extraItems.empty()) {
    std::fprintf(stderr,
                 "orvane: --extra-items asks them for CSV spells; a JSON "
                 "line asks for its own with \"ExtraEpisodeItems\"\n");
    return kExitUsage;
  }
  for (const std::string& item : options.extraItems) {
    if (std::find(context.extraItems.begin(), context.extraItems.end(), item) !=
        context.extraItems.end()) {
      continue;
    }
    context.extraItems.push_back(item);
    // These have their columns already; NAC writes "ServiceLine" only
    // when asked.
    if (item != "Id" && item != "DominantServiceLine" &&
        item != "DominantNpoc" && item != "ServiceLine") {
      context.extraColumns.push_back(item);
    }
  }
  if (context.csv && context.mode.empty()) {
    std::fprintf(stderr,
                 "orvane: CSV input needs --mode: its rows do not say how to "
                 "group them\n");
    return kExitUsage;
  }

  ColumnMapping mapping;
  if (context.csv) {
    std::string error;
    if (!options.columnsFile.empty() &&
        !mapping.Load(options.columnsFile, error)) {
      std::fprintf(stderr, "orvane: %s\n", error.c_str());
      return kExitDataProblem;
    }
    for (const std::string& rule : options.columnRules) {
      if (!mapping.Add(rule, error)) {
        std::fprintf(stderr, "orvane: --column %s\n", error.c_str());
        return kExitUsage;
      }
    }
  }

  std::error_code same;
  if (options.input != "-" && options.output != "-" &&
      std::filesystem::equivalent(options.input, options.output, same)) {
    std::fprintf(stderr, "orvane: the output %s would overwrite the input\n",
                 options.output.c_str());
    return kExitUsage;
  }

  // Large buffers make few system calls for a file of a million spells.
  constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;
  std::vector<char> inputBuffer;
  std::ifstream file;
  if (options.input != "-") {
    inputBuffer.resize(kStreamBuffer);
    file.rdbuf()->pubsetbuf(inputBuffer.data(),
                            static_cast<std::streamsize>(inputBuffer.size()));
    errno = 0;
    file.open(options.input, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "orvane: cannot read %s: %s\n",
                   options.input.c_str(),
                   std::strerror(errno != 0 ? errno : EIO));
      return kExitDataProblem;
    }
  }
  std::istream& input = options.input == "-" ? std::cin : file;

  PluginModule module;
  if (!OpenModule(options.plugin, module)) return kExitDataProblem;
  if (!PrepareModule(module, options.reference)) return kExitDataProblem;
  // The library prepares with a folder it read only in part; the user is
  // told, and nothing is grouped, unless told to go on.
  if (!options.acceptDamagedReference &&
      RefuseDamagedReference(options.reference)) {
    return kExitDataProblem;
  }
  context.module = &module;
  // Read while the spells are grouped: deciphering and hashing the tables
  // again costs a good part of preparing them.
  std::vector<std::future<std::string>> fingerprints;
  fingerprints.push_back(
      std::async(std::launch::async, ShownFingerprint, options.reference));
  PluginModule newModule;
  if (comparing) {
    if (!OpenModuleCopy(module, newModule)) return kExitDataProblem;
    if (!PrepareModule(newModule, options.newReference)) {
      return kExitDataProblem;
    }
    if (!options.acceptDamagedReference &&
        RefuseDamagedReference(options.newReference)) {
      return kExitDataProblem;
    }
    context.newModule = &newModule;
    fingerprints.push_back(
        std::async(std::launch::async, ShownFingerprint, options.newReference));
  }

  std::set<std::string> multi;
  std::set<std::string> single;
  ModeFields modeFields;
  CodeNormaliser normaliser;
  if (context.csv || options.normaliseCodes) {
    std::string schema;
    if (module.Schema(schema)) {
      SchemaFieldShapes(schema, context.mode, multi, single, modeFields,
                        normaliser);
    }
  }
  if (options.normaliseCodes) context.normaliser = &normaliser;

  std::unique_ptr<CsvRowReader> rows;
  std::unique_ptr<JobSource> source;
  std::vector<std::string> headerNotes;
  if (context.csv) {
    rows = std::make_unique<CsvRowReader>(input);
    std::vector<std::string> header;
    uint64_t headerLine = 0;
    if (!rows->Next(header, headerLine)) {
      if (!rows->ok()) {
        std::fprintf(stderr, "orvane: %s %s\n", context.inputName.c_str(),
                     rows->error().c_str());
      } else {
        std::fprintf(stderr, "orvane: %s has no header row\n",
                     context.inputName.c_str());
      }
      return kExitDataProblem;
    }
    std::string error;
    if (!PlanColumns(header, mapping, options.spellKey, multi, single,
                     context.columns, headerNotes, error)) {
      std::fprintf(stderr, "orvane: %s: %s\n", context.inputName.c_str(),
                   error.c_str());
      return kExitDataProblem;
    }
    // A column under a name the mode does not read is sent and ignored,
    // and a missing field fails every episode: both look like a grouping
    // that worked, so they are stopped here unless the user says otherwise.
    const std::vector<std::string> mismatches =
        HeaderMismatches(context.columns, context.mode, modeFields);
    for (const std::string& line : mismatches) {
      std::fprintf(stderr, "orvane: %s: %s\n", context.inputName.c_str(),
                   line.c_str());
    }
    if (!mismatches.empty() && !options.acceptHeaderMismatch) {
      std::string fields;
      for (const std::string& name : modeFields.names) {
        fields += (fields.empty() ? "" : ", ") + name;
      }
      std::fprintf(
          stderr,
          "orvane: %s: the header does not fit mode %s (its fields: %s), so "
          "nothing was grouped; name the columns with --columns FILE or "
          "--column FROM=TO, or group anyway with --accept-header-mismatch\n",
          context.inputName.c_str(), context.mode.c_str(), fields.c_str());
      return kExitDataProblem;
    }
    if (!KeptColumns(options.keep, context)) return kExitDataProblem;
    source = std::make_unique<CsvSpellSource>(*rows, context, options.unsorted);
  } else {
    auto lines = std::make_unique<JsonLineSource>(input);
    // Each line of a CSV would be answered {} and reported: said once
    // instead, unless the format was asked for.
    const std::string* first =
        options.format.empty() ? lines->First() : nullptr;
    if (first != nullptr && LooksLikeCsvHeader(*first)) {
      std::fprintf(stderr,
                   "orvane: %s: the first line is not JSON but looks like a "
                   "CSV header (\"%s\"), and as JSON lines every line would "
                   "be answered {}; give --format csv (with --mode) to group "
                   "it as CSV, or --format jsonl to send its lines as they "
                   "are\n",
                   context.inputName.c_str(), first->substr(0, 60).c_str());
      return kExitUsage;
    }
    source = std::move(lines);
  }

  // A file appears at its path only once every answer is in it: an
  // interrupt or a failed write leaves what was there before.
  ReplacingFile outputFile;
  FILE* out = stdout;
  if (options.output != "-") {
    std::string error;
    if (!outputFile.Open(options.output, error)) {
      std::fprintf(stderr, "orvane: cannot write %s: %s\n",
                   options.output.c_str(), error.c_str());
      return kExitDataProblem;
    }
    out = outputFile.stream();
  }
  // The first write that fails stops the run: nothing after it would
  // reach the output.
  int writeError = 0;
  auto put = [&](const std::string& text) {
    if (writeError != 0 || text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
      writeError = errno != 0 ? errno : EIO;
    }
  };
  if (out != stdout) {
    // Static, so that it outlives the file however this function ends (the
    // C library ignores the size it is given without a buffer).
    static char outputBuffer[kStreamBuffer];
    std::setvbuf(out, outputBuffer, _IOFBF, sizeof outputBuffer);
  }
  for (const std::string& note : headerNotes) {
    std::fprintf(stderr, "orvane: %s: %s\n", context.inputName.c_str(),
                 note.c_str());
  }
  if (context.csvOut) {
    std::string header;
    std::vector<std::string> names = kCsvOutputHeader;
    names.insert(names.end(), context.extraColumns.begin(),
                 context.extraColumns.end());
    names.insert(names.end(), context.keepNames.begin(),
                 context.keepNames.end());
    AppendCsvRow(header, names);
    put(header);
  }

  const bool showProgress = !options.quiet && isatty(STDERR_FILENO) != 0;
  ProgressMeter progress(showProgress, KnownSize(options.input));
  Summary summary(comparing);
  summary.normalising = options.normaliseCodes;
  uint64_t written = 0;
  // A file that is wrong throughout (CSV sent as JSON lines, a column
  // missing in every row) would bury the summary under a line per spell.
  uint64_t notesShown = 0;
  uint64_t notesHidden = 0;
  auto emit = [&](const SpellJob& job) {
    if (!job.notes.empty()) progress.Finish();
    for (const std::string& note : job.notes) {
      if (options.maxMessages != 0 && notesShown == options.maxMessages) {
        ++notesHidden;
        continue;
      }
      ++notesShown;
      std::fprintf(stderr, "orvane: %s\n", note.c_str());
    }
    put(job.output);
    summary.Add(job);
    progress.Update(++written, source->bytesRead());
  };

  const unsigned threads = std::max(1u, options.threads);
  if (threads == 1) {
    AnswerBuffers buffers;
    SpellJob job;
    while (writeError == 0 && source->Next(job)) {
      WorkSafely(context, job, buffers);
      emit(job);
      job.Reuse();
    }
  } else {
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
      while (filled < kSpellsPerBatch && source->Next(batch->spells[filled])) {
        ++filled;
      }
      more = filled == kSpellsPerBatch && writeError == 0;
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
  progress.Finish();

  bool ok = summary.problems() == 0 && !input.bad();
  if (!source->failure().empty()) {
    std::fprintf(stderr, "orvane: %s: %s; grouping stopped there\n",
                 context.inputName.c_str(), source->failure().c_str());
    ok = false;
  }
  if (rows != nullptr && !rows->ok()) {
    std::fprintf(stderr, "orvane: %s %s\n", context.inputName.c_str(),
                 rows->error().c_str());
    ok = false;
  }
  if (input.bad()) {
    std::fprintf(stderr, "orvane: reading %s failed\n",
                 context.inputName.c_str());
  }
  const std::string outputName =
      options.output == "-" ? "stdout" : options.output;
  if (writeError == 0 && out == stdout &&
      (std::fflush(out) != 0 || std::ferror(out) != 0)) {
    writeError = errno != 0 ? errno : EIO;
  }
  std::string commitError;
  if (writeError == 0 && out != stdout && !outputFile.Commit(commitError)) {
    writeError = -1;
  }
  if (writeError != 0) {
    outputFile.Discard();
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
                   outputName.c_str(), reason.c_str(), outputName.c_str());
    }
    ok = false;
  }
  if (notesHidden != 0) {
    std::fprintf(stderr,
                 "orvane: %llu more messages about input lines were not shown "
                 "(--max-messages N shows N, 0 all)\n",
                 static_cast<unsigned long long>(notesHidden));
  }
  RunFigures figures = summary.Figures();
  figures.command = comparing ? "compare" : "group";
  figures.input = context.inputName;
  figures.mode = options.mode;
  figures.references.push_back({options.reference, fingerprints[0].get()});
  if (comparing) {
    figures.references.push_back({options.newReference, fingerprints[1].get()});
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
  return ok ? kExitOk : kExitDataProblem;
}

}  // namespace orvane::cli
