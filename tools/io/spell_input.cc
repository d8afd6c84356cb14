// Reading a file of spells and turning each into the request it is sent
// as: the one piece of code behind `group` and `explain`.

#include "tools/io/spell_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "tools/cli/commands.h"
#include "tools/io/csv_spell_source.h"
#include "tools/io/job_source.h"
#include "tools/io/json_line_source.h"
#include "tools/io/shown_text.h"

namespace orvane::cli {

namespace {

// The cells of the mode's fields, as --normalise-codes asks.
void NormaliseRows(const InputContext& context, InputSpell& job) {
  // `fields` maps a field's name to the flag Normalise is given with each cell of that field; a
  // mode without such a map leaves the rows as they were read.
  const std::map<std::string, bool>* fields =
      context.normaliser->FieldsOf(context.mode);
  if (fields == nullptr) return;
  for (std::vector<std::string>& row : job.spell.rows) {
    // A row may be shorter or longer than the header. With 3 columns, a row of 5 cells has its
    // first 3 looked at, and a row of 2 cells has both.
    const std::size_t cells = std::min(row.size(), context.columns.size());
    for (std::size_t i = 0; i < cells; ++i) {
      const CsvColumn& column = context.columns[i];
      if (column.role != CsvColumn::Role::Single &&
          column.role != CsvColumn::Role::Multi) {
        continue;
      }
      // For a Multi column `name` is the field and not the header's text, so Diagnosis_01 and
      // Diagnosis_02 are both looked up, and counted, as Diagnosis.
      auto found = fields->find(column.name);
      if (found != fields->end() &&
          CodeNormaliser::Normalise(row[i], found->second)) {
        // The entry is made at the first change, so a field whose values all stayed as they were
        // does not appear in the map.
        ++job.normalised[column.name];
      }
    }
  }
}

// A first line that cannot begin a JSON object and holds commas: a CSV
// header, almost surely, sent without --format csv.
bool LooksLikeCsvHeader(const std::string& line) {
  // A carriage return counts as blank here, so a line holding nothing but its "\r" has no start
  // and is not taken for a header.
  const std::size_t start = line.find_first_not_of(" \t\r");
  return start != std::string::npos && line[start] != '{' &&
         line.find(',') != std::string::npos;
}

}  // namespace

// Strings and lists are emptied rather than replaced, so that one InputSpell can serve many spells
// with few allocations. A JSON text within the bound keeps its old content too: whoever fills the
// spell next has to assign `text`, not append to it.
void InputSpell::ReuseInput() {
  // Room kept for the next spell is bounded: an odd long line must not
  // hold its memory for the rest of the run.
  constexpr std::size_t kKeptRoom = 64 * 1024;
  // Swapping with an empty string gives the memory back, which clear() does not do: after a line
  // of 100 KB the next spell starts with no room, after one of 10 KB with the room it had.
  if (text.capacity() > kKeptRoom) std::string().swap(text);
  line = 0;
  // The rows' text keeps its room; the rows themselves were let go where
  // they were made (see WorkSafely).
  if (spell.text.capacity() > kKeptRoom) std::string().swap(spell.text);
  spell.text.clear();
  spell.id.clear();
  constexpr std::size_t kKeptRows = 1024;
  if (spell.lines.capacity() > kKeptRows) {
    spell.rows = {};
    spell.lines = {};
  }
  spell.rows.clear();
  spell.lines.clear();
  notes.clear();
  problem = false;
  // Left true, this would make ReadShape skip the next line and leave its episodes at 0.
  shapeRead = false;
  episodesRead = 0;
  normalised.clear();
}

SpellInput::SpellInput() = default;
// Both are defined here and not in the header, where JobSource is only declared: destroying the
// unique_ptr that holds one needs the complete type.
SpellInput::~SpellInput() = default;

// Comes first: OpenFile, Start and Next all rely on the options and the context filled in here.
// The input itself is not touched yet; the only file read is the one of column rules.
int SpellInput::Open(const InputOptions& given) {
  options = given;
  std::string format = options.format;
  if (format.empty()) {
    const std::string suffix = ".csv";
    const std::string& name = options.input;
    // The length is compared first, since the subtraction would wrap around for a name shorter
    // than the suffix, such as "-". The match is by exact case: "a.csv" is read as CSV, "A.CSV" as
    // JSON lines.
    const bool named =
        name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    format = named ? "csv" : "jsonl";
  }
  where.csv = format == "csv";
  where.mode = options.mode;
  where.inputName = options.input == "-" ? "stdin" : options.input;
  // Repeats are dropped and the order of first mention stays: A, B, A becomes A, B.
  for (const std::string& item : options.extraItems) {
    if (std::find(where.extraItems.begin(), where.extraItems.end(), item) ==
        where.extraItems.end()) {
      where.extraItems.push_back(item);
    }
  }
  // JSON lines may go without a mode, because each can carry its own "Group"; a CSV row has no
  // place for one.
  if (where.csv && where.mode.empty()) {
    std::fprintf(stderr,
                 "orvane: CSV input needs --mode APC (admitted patient care) "
                 "or --mode NAC (non-admitted patient care): its rows do not "
                 "say how to group them\n");
    return kExitUsage;
  }
  if (where.csv) {
    std::string error;
    if (!options.columnsFile.empty() &&
        !mapping.Load(options.columnsFile, error)) {
      std::fprintf(stderr, "orvane: %s\n", ShownText(error).c_str());
      return kExitDataProblem;
    }
    // Added after the file's rules. A malformed rule here is a mistake in the command and ends
    // with the usage code, whereas a rules file that fails to load counts as a data problem.
    for (const std::string& rule : options.columnRules) {
      if (!mapping.Add(rule, error)) {
        std::fprintf(stderr, "orvane: --column %s\n", ShownText(error).c_str());
        return kExitUsage;
      }
    }
  }
  return kExitOk;
}

int SpellInput::OpenFile() {
  if (options.input == "-") {
    // `input` owns nothing: it points at std::cin or at the member `file`, and the rest of the
    // class reads through it without caring which.
    input = &std::cin;
    return kExitOk;
  }
  // Large buffers make few system calls for a file of a million spells.
  inputBuffer.resize(std::size_t{1} << 20);
  // The buffer has to be set before open() to be sure of taking effect. The stream goes on using
  // this memory, so `inputBuffer` must not be resized later, and it is declared ahead of `file` so
  // that it is destroyed after it.
  file.rdbuf()->pubsetbuf(inputBuffer.data(),
                          static_cast<std::streamsize>(inputBuffer.size()));
  // A folder opens, and fails only when read: after the module had been
  // prepared, with nothing to show for it.
  struct stat status {};
  // When stat itself fails nothing is said here; open() below then fails or succeeds on its own
  // account.
  if (stat(options.input.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fprintf(stderr, "orvane: cannot read %s: %s\n",
                 ShownText(options.input).c_str(), std::strerror(EISDIR));
    return kExitDataProblem;
  }
  // Cleared so that a value left by an earlier call is not reported as the reason; if open() fails
  // without setting it, EIO stands in.
  errno = 0;
  file.open(options.input, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "orvane: cannot read %s: %s\n",
                 ShownText(options.input).c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    return kExitDataProblem;
  }
  input = &file;
  return kExitOk;
}

// Needs `input` from OpenFile. The schema is read first for both formats, since the normaliser is
// filled from it even when only JSON lines are sent.
int SpellInput::Start(const std::string& schema) {
  ModeFields modeFields;
  SchemaFieldShapes(schema, where.mode, modeFields, normaliser);
  // The pointer stays null otherwise, which is how Request knows to leave values alone. It points
  // into this object.
  if (options.normaliseCodes) where.normaliser = &normaliser;
  if (!where.csv) {
    auto lines = std::make_unique<JsonLineSource>(*input);
    // Each line of a CSV would be answered {} and reported: said once
    // instead, unless the format was asked for.
    const std::string* first =
        options.format.empty() ? lines->First() : nullptr;
    // `first` is null whenever --format was given, so an explicit jsonl gets past this check with
    // any first line.
    if (first != nullptr && LooksLikeCsvHeader(*first)) {
      std::fprintf(stderr,
                   "orvane: %s: the first line is not JSON but looks like a "
                   "CSV header (\"%s\"), and as JSON lines every line would "
                   "be answered {}; give --format csv (with --mode APC or "
                   "--mode NAC) to group it as CSV, or --format jsonl to send "
                   "its lines as they are\n",
                   ShownText(where.inputName).c_str(),
                   ShownText(first->substr(0, 60)).c_str());
      return kExitUsage;
    }
    source = std::move(lines);
    return kExitOk;
  }
  const std::vector<std::string>& known = modeFields.modes;
  // A schema that could not be parsed lists no modes, so it stops here as well, with "it lists
  // none" in the message.
  if (std::find(known.begin(), known.end(), where.mode) == known.end() &&
      !options.acceptHeaderMismatch) {
    std::string offered;
    for (const std::string& name : known) {
      // Modes APC and NAC give "--mode APC or --mode NAC".
      offered += (offered.empty() ? "--mode " : " or --mode ") + name;
    }
    // Every spell would come back with the plug-in's unknown-method error.
    std::fprintf(stderr,
                 "orvane: CSV input needs a mode the plug-in has, %s: it has "
                 "no mode \"%s\" (--accept-header-mismatch sends its spells "
                 "all the same)\n",
                 offered.empty() ? "and it lists none" : offered.c_str(),
                 where.mode.c_str());
    return kExitUsage;
  }
  rows = std::make_unique<CsvRowReader>(*input);
  std::vector<std::string> header;
  uint64_t headerLine = 0;
  // False can mean a reader that failed or an input with no rows; ok() tells the two apart.
  if (!rows->Next(header, headerLine)) {
    if (!rows->ok()) {
      std::fprintf(stderr, "orvane: %s\n",
                   ShownText(where.inputName + " " + rows->error()).c_str());
    } else {
      std::fprintf(stderr, "orvane: %s has no header row\n",
                   ShownText(where.inputName).c_str());
    }
    return kExitDataProblem;
  }
  HeaderPlan plan =
      CheckHeader(header, mapping, options.spellKey, modeFields,
                  ShippedMappings(), options.acceptHeaderMismatch);
  notes = std::move(plan.notes);
  // A column under a name the mode does not read is sent and ignored, and
  // a missing field fails every episode: both look like a grouping that
  // worked, so they are stopped here unless the user says otherwise. What
  // resembles no field is only named.
  for (const std::string& line : plan.lines) {
    std::fprintf(stderr, "orvane: %s\n",
                 ShownText(where.inputName + ": " + line).c_str());
  }
  if (!plan.error.empty()) {
    // With lines present the user has already been told above, so the error is printed only when
    // it would otherwise go unsaid.
    if (plan.lines.empty()) {
      std::fprintf(stderr, "orvane: %s\n",
                   ShownText(where.inputName + ": " + plan.error).c_str());
    }
    return kExitDataProblem;
  }
  // No message of its own: the plan's lines were printed before this.
  if (plan.mismatch && !options.acceptHeaderMismatch) return kExitDataProblem;
  where.columns = std::move(plan.columns);
  // Made last, once `where` has its columns. The source works on `rows`, which is declared before
  // it and so outlives it.
  source = CsvSpellSourceOf(*rows, where, options.unsorted);
  return kExitOk;
}

// A failure is final: once `readFailure` is set, every later call returns false without touching
// the source.
bool SpellInput::Next(InputSpell& spell) {
  if (!readFailure.empty()) return false;
  try {
    // Reset before each read, so that the reason given below cannot be one left over from earlier
    // work.
    errno = 0;
    if (source->Next(spell)) return true;
    // The stream keeps no reason of its own; the call that failed left it.
    if (input->bad()) {
      readFailure = "reading " + where.inputName + " failed" +
                    (errno != 0 ? std::string(": ") + std::strerror(errno)
                                : std::string());
    }
  } catch (const std::bad_alloc&) {
    // The half-read spell gives its memory back before the message is built, since building it
    // allocates too.
    std::string().swap(spell.text);
    spell.spell = CsvSpell();
    readFailure = "ran out of memory reading " + where.inputName;
    if (options.unsorted) {
      readFailure +=
          " (--unsorted keeps every spell key in memory, with where each of "
          "its rows is: give the run more memory, or sort the input by the "
          "spell key and group it without --unsorted)";
    }
  }
  return false;
}

// The result refers to `job.text` or to `scratch`, so it holds only until either is changed. `job`
// is altered on the way: its rows are split and normalised, and its shape, notes and counts are
// filled in.
const std::string& SpellInput::Request(InputSpell& job,
                                       std::string& scratch) const {
  scratch.clear();
  if (where.csv) {
    // Lines without rows mean the reader kept only the text. The split is left until now so that
    // it runs on the caller's thread, and it has to come before normalising, which works on cells.
    if (job.spell.rows.empty() && !job.spell.lines.empty()) {
      SplitCsvRows(job.spell.text, job.spell.rows);
    }
    if (where.normaliser != nullptr) NormaliseRows(where, job);
    job.shapeRead = true;
    job.episodesRead = job.spell.rows.size();
    scratch =
        BuildCsvRequest(where.mode, where.columns, job.spell, where.extraItems);
    return scratch;
  }
  bool wrapped = false;
  // Tested ahead of the scan, so such a line is neither wrapped nor normalised and goes out as it
  // was read. Marking its shape as read keeps ReadShape from scanning it later; its episodes stay
  // at 0.
  if (job.text.find('\0') != std::string::npos) {
    job.notes.push_back(Where(where, job.line) +
                        "holds a NUL byte, where the text the plug-in reads "
                        "ends; answered as the plug-in answers it");
    job.problem = true;
    job.shapeRead = true;
  } else if (!where.mode.empty() && ScanRequestLine(where, job)) {
    // A spell object alone is wrapped: with mode APC, {"Id":"K1"} is sent as
    // {"Group":"APC","Spell":{"Id":"K1"}}.
    scratch = "{\"Group\":\"" + where.mode + "\",\"Spell\":" + job.text + "}";
    wrapped = true;
  }
  if (where.normaliser != nullptr && !job.problem) {
    // Normalising edits its text in place, so an unwrapped line is copied first and `job.text`
    // stays as read.
    if (!wrapped) scratch = job.text;
    where.normaliser->NormaliseRequest(scratch, job.normalised);
    return scratch;
  }
  // Both arms are strings that outlive the call, so this returns a reference to one of them and
  // copies nothing.
  return wrapped ? scratch : job.text;
}

void SpellInput::ReadShape(InputSpell& job) const {
  // The scan's result matters only for wrapping in Request; here its effect on `job` is what is
  // wanted.
  if (!job.shapeRead) ScanRequestLine(where, job);
}

void SpellInput::NoteUnanswered(InputSpell& job) const {
  // Has to run before the test below: the scan may itself find the problem and note it, and a
  // second note would then say less.
  ReadShape(job);
  if (!job.problem) {
    job.notes.push_back(
        Where(where, job.line) +
        "not a grouping request: it needs a \"Group\" text and a \"Spell\" "
        "object (with --mode a line may be a spell object alone); "
        "answered {}");
    job.problem = true;
  }
}

uint64_t SpellInput::bytesRead() const {
  return source != nullptr ? source->bytesRead() : 0;
}

// 0 stands for a size that is not known, as for a pipe or a terminal. Standard input redirected
// from a regular file does have one.
uint64_t SpellInput::knownSize() const {
  struct stat status {};
  const int result = options.input == "-"
                         ? fstat(STDIN_FILENO, &status)
                         : stat(options.input.c_str(), &status);
  if (result != 0 || !S_ISREG(status.st_mode)) return 0;
  return static_cast<uint64_t>(status.st_size);
}

// May be called after any step: `source`, `rows` and `input` are each tested, since a run that
// stopped early has not set them all.
std::vector<std::string> SpellInput::Failures() const {
  std::vector<std::string> failures;
  if (source != nullptr && !source->failure().empty()) {
    failures.push_back(where.inputName + ": " + source->failure() +
                       "; grouping stopped there");
  }
  if (rows != nullptr && !rows->ok()) {
    failures.push_back(where.inputName + " " + rows->error());
  }
  if (source != nullptr && !source->incomplete().empty()) {
    failures.push_back(where.inputName + ": " + source->incomplete());
  }
  // The recorded reason wins over the bare state of the stream, so one failed read is not reported
  // twice.
  if (!readFailure.empty()) {
    failures.push_back(readFailure);
  } else if (input != nullptr && input->bad()) {
    failures.push_back("reading " + where.inputName + " failed");
  }
  return failures;
}

bool LineMessages::Say(const std::string& note) {
  // The limit of 0 is tested first, as it means no limit. With a limit of 2, five notes leave
  // `shown` at 2 and `hidden` at 3.
  if (limit != 0 && shown == limit) {
    ++hidden;
    return false;
  }
  ++shown;
  // Notes quote keys, cells and names from the input.
  std::fprintf(stderr, "orvane: %s\n", ShownText(note).c_str());
  return true;
}

void LineMessages::Finish() const {
  if (hidden == 0) return;
  std::fprintf(stderr,
               "orvane: %llu more messages about input lines were not shown "
               "(--max-messages N shows N, 0 all)\n",
               static_cast<unsigned long long>(hidden));
}

// Shapes are gathered over all modes, but names and required fields only from `modeName`. A schema
// that does not parse, or has no list of modes, leaves everything but the mode's name as it was
// passed in.
void SchemaFieldShapes(const std::string& schema, const std::string& modeName,
                       ModeFields& modeFields, CodeNormaliser& normaliser) {
  modeFields.mode = modeName;
  std::set<std::string>& multi = modeFields.multi;
  std::set<std::string>& single = modeFields.single;
  JsonDocument document;
  document.Parse(schema.c_str(), schema.size());
  const JsonValue* spellEpisode =
      document.HasParseError() ? nullptr : Member(document, "SpellEpisode");
  const JsonValue* modes =
      spellEpisode != nullptr ? Member(*spellEpisode, "Modes") : nullptr;
  if (modes == nullptr || !modes->IsArray()) return;
  for (const JsonValue& mode : modes->GetArray()) {
    modeFields.modes.push_back(TextOf(mode, "Name"));
    const bool chosen = TextOf(mode, "Name") == modeName;
    // Spell fields add only to the shapes; the rest of the loop is for episode fields.
    for (const char* list : {"InputSpellFields", "InputEpisodeFields"}) {
      const JsonValue* fields = Member(mode, list);
      if (fields == nullptr || !fields->IsArray()) continue;
      for (const JsonValue& field : fields->GetArray()) {
        const std::string name = TextOf(field, "Name");
        const std::string type = TextOf(field, "Type");
        if (type == "stringarray") multi.insert(name);
        if (type == "string") single.insert(name);
        // Compared as a std::string, because == on two char pointers would compare addresses and
        // not text.
        if (std::string(list) != "InputEpisodeFields") continue;
        // An identifier is not a code.
        if (name != "Id") {
          // Done for each mode, ahead of the test for the chosen one, since JSON lines may name
          // different groups in one input.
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

}  // namespace orvane::cli
