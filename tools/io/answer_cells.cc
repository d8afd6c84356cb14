// The cells of the CSV rows an answer is written as.

#include "tools/io/answer_cells.h"

#include <algorithm>

#include <rapidjson/document.h>

#include "tools/io/json_text.h"

namespace orvane::cli {

// Turns one JSON answer into CSV rows, one for each row of the spell it belongs to. A row is built
// in three runs: the fixed cells named here, the extra episode items, then the kept input columns.
// Only position ties a fixed cell to its name, so a name added here needs its cell at the same
// place in WriteCsvRows. An answer with no CSV input behind it gets its rows from AnsweredSpell
// first, sized by AnsweredEpisodes.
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

namespace {

// A missing or non-boolean member gives an empty cell, so an absent result can be told from
// "false".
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
    // Elements that are not strings are skipped: ["A", 3, "B"] gives "A B".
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
    // An error with Value "X1" and Index "2" reads: Field: Message (value "X1", index 2).
    text += TextOf(error, "Field") + ": " + TextOf(error, "Message");
    std::vector<std::string> details;
    const std::string value = TextOf(error, "Value");
    const std::string index = TextOf(error, "Index");
    const std::string section = TextOf(error, "Section");
    if (!value.empty()) details.push_back("value \"" + value + "\"");
    if (!index.empty()) details.push_back("index " + index);
    if (!section.empty()) details.push_back("section " + section);
    // The first detail opens the bracket and later ones follow a comma; with no details neither
    // bracket is written.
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

}  // namespace

void WriteCsvRows(const CsvAnswerLayout& context, const JsonValue& answer,
                  const CsvSpell& spell, std::string& out) {
  const JsonValue* episodes = Member(answer, "Episodes");
  const rapidjson::SizeType answered =
      episodes != nullptr && episodes->IsArray() ? episodes->Size() : 0;
  // An object without members stands for an episode the answer lacks. It is const, like the
  // array's elements, so the conditional below yields a reference; a rapidjson value cannot be
  // copied.
  const JsonValue none(rapidjson::kObjectType);
  // One row per episode sent, even if the answer lacks some.
  for (std::size_t i = 0; i < spell.rows.size(); ++i) {
    // Rows and episodes are paired by position, not by "Id". With three rows and two episodes the
    // third row uses `none`; episodes beyond the last row are not written.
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
      // The value's own type picks the form, so a list such as ["A", "B"] becomes "A B" in one
      // cell.
      cells.push_back(value != nullptr && value->IsArray()
                          ? JoinedTexts(episode, item.c_str())
                          : TextOf(episode, item.c_str()));
    }
    const std::vector<std::string>& row = spell.rows[i];
    for (std::size_t column : context.keep) {
      // A short input row still fills its place: keeping columns 0 and 5 of a three-cell row gives
      // its first cell and an empty one, so later cells stay under their headers.
      cells.push_back(column < row.size() ? row[column] : std::string());
    }
    AppendCsvRow(out, cells);
  }
}

uint64_t AnsweredEpisodes(const JsonValue& answer) {
  const JsonValue* episodes = Member(answer, "Episodes");
  return episodes != nullptr && episodes->IsArray() ? episodes->Size() : 0;
}

CsvSpell AnsweredSpell(const JsonValue& answer) {
  CsvSpell spell;
  spell.id = TextOf(answer, "Id");
  // The rows are left empty, since only their number counts here; any kept column would come out
  // blank. With no episodes the maximum is 1, which leaves a row for the spell's own errors.
  spell.rows.resize(std::max<uint64_t>(1, AnsweredEpisodes(answer)));
  return spell;
}

}  // namespace orvane::cli
