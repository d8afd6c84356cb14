#ifndef ORVANE_TOOLS_IO_SPELL_INPUT_H_
#define ORVANE_TOOLS_IO_SPELL_INPUT_H_

#include <cstdint>
#include <fstream>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "plugin/json_allocator.h"
#include "tools/io/code_normaliser.h"
#include "tools/io/header_check.h"
#include "tools/io/json_text.h"
#include "tools/io/spell_csv.h"

namespace orvane::cli {

// How a file of spells is read and turned into requests: what `group` and
// `explain` share, so that both send every line the same request.
struct InputOptions {
  std::string mode;
  std::string input = "-";
  // Empty: decided by the input's name.
  std::string format;
  std::string spellKey = "SpellId";
  // CSV: a file of FROM=TO rules naming the header's columns, and rules
  // given one by one (these win over the file's).
  std::string columnsFile;
  std::vector<std::string> columnRules;
  // CSV: group although the header has columns the mode has no field for,
  // or lacks fields it requires.
  bool acceptHeaderMismatch = false;
  // CSV: gather the rows of each spell key wherever they are, rather than
  // taking consecutive rows as one spell.
  bool unsorted = false;
  // Trim the blanks of the values of a mode's fields, and upper-case those
  // the schema marks "uppercase", before sending.
  bool normaliseCodes = false;
  // CSV: episode items asked of the plug-in for each spell.
  std::vector<std::string> extraItems;
  // Messages about input lines beyond this many are only counted; 0 shows
  // them all.
  uint64_t maxMessages = 100;
};

// What the requests are made from, once the input has been opened.
struct InputContext {
  std::string mode;
  bool csv = false;
  std::vector<CsvColumn> columns;
  // "stdin" or the file's name, for messages.
  std::string inputName;
  // Null unless --normalise-codes.
  const CodeNormaliser* normaliser = nullptr;
  // CSV: the episode items asked of the plug-in for every spell, each once.
  std::vector<std::string> extraItems;
};

// One spell as read: a JSON line, or the rows of a CSV spell.
struct InputSpell {
  // The input line, or the first line of a CSV spell.
  uint64_t line = 0;
  // The JSON line as read.
  std::string text;
  CsvSpell spell;
  // Lines for stderr, in input order.
  std::vector<std::string> notes;
  // Counts towards exit code 1.
  bool problem = false;
  // The line's shape has been read: whether it is JSON, and its episodes.
  bool shapeRead = false;
  uint64_t episodesRead = 0;
  // With --normalise-codes: the values changed, by field.
  std::map<std::string, uint64_t> normalised;

  // Ready for the next spell, keeping the room of its strings and lists.
  void ReuseInput();
};

class JobSource;

// The spells of one input and the request each is sent as. Opened in two
// steps: the input before the plug-in is prepared (a file that cannot be
// read is said before the reference data is loaded), then the header,
// checked against the prepared plug-in's schema.
class SpellInput {
 public:
  SpellInput();
  ~SpellInput();
  SpellInput(const SpellInput&) = delete;
  SpellInput& operator=(const SpellInput&) = delete;

  // Decides the format and reads the column rules. An exit code other than
  // 0 (with the reason on stderr) when it cannot go on.
  int Open(const InputOptions& options);
  // Opens the input file (or takes standard input).
  int OpenFile();
  // Reads the CSV header and checks it against the mode's fields of
  // `schema` (the plug-in's schema document), or looks at the first JSON
  // line. An exit code other than 0 when nothing is to be grouped.
  int Start(const std::string& schema);

  // The next spell; false at the input's end, and when the input cannot be
  // read further (a read that fails, no memory for the next line or, with
  // --unsorted, for the keys): Failures() then says why.
  bool Next(InputSpell& spell);
  // The request `spell` is sent as: its own text, or one made in
  // `scratch`. Notes about a line that cannot be read as a request are
  // added to it; a JSON line read without --mode is not looked at, since
  // the plug-in's answer tells most (see ReadShape).
  const std::string& Request(InputSpell& spell, std::string& scratch) const;
  // Whether the line is JSON (a note when not) and the episodes it sends,
  // unless Request has read that already.
  void ReadShape(InputSpell& spell) const;
  // For a spell the plug-in answered as no request ({}): its shape, and a
  // note unless one already says why.
  void NoteUnanswered(InputSpell& spell) const;

  const InputContext& context() const { return where; }
  // Lines about the header for stderr (columns without a name).
  const std::vector<std::string>& headerNotes() const { return notes; }
  // The normaliser of every mode's fields, from the schema.
  const CodeNormaliser& codeNormaliser() const { return normaliser; }
  uint64_t bytesRead() const;
  uint64_t knownSize() const;
  // What went wrong with the input, for the end of the run; empty when
  // nothing did.
  std::vector<std::string> Failures() const;

 private:
  InputOptions options;
  InputContext where;
  ColumnMapping mapping;
  CodeNormaliser normaliser;
  std::vector<char> inputBuffer;
  std::ifstream file;
  std::istream* input = nullptr;
  std::unique_ptr<CsvRowReader> rows;
  std::unique_ptr<JobSource> source;
  std::vector<std::string> notes;
  // Why the input could not be read to its end, with the system's reason.
  std::string readFailure;
};

// Messages about single input lines, of which only the first `limit` are
// shown (all with 0) and the rest counted.
class LineMessages {
 public:
  explicit LineMessages(uint64_t most) : limit(most) {}
  // False when the note was only counted.
  bool Say(const std::string& note);
  // The count of those not shown, if any.
  void Finish() const;

 private:
  uint64_t limit;
  uint64_t shown = 0;
  uint64_t hidden = 0;
};

// The input episode fields of `modeName` with the shapes of every mode's
// input fields, and every mode's fields for `normaliser`.
void SchemaFieldShapes(const std::string& schema, const std::string& modeName,
                       ModeFields& modeFields, CodeNormaliser& normaliser);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_SPELL_INPUT_H_
