/*
 * Turns a grouped spell into the members of the JSON answer. WriteResponseMembers works from the
 * top down: the spell's success and errors, the items the mode and the request name, then an
 * object for each episode. Items pass through WriteItem, where the field's kind decides between a
 * text and an array. All of it goes to one JsonWriter in call order, so a key must be followed at
 * once by its value.
 */
#include "plugin/response_writer.h"

#include "modes/mode_processor.h"
#include "plugin/request_reader.h"
#include "records/field_catalogue.h"
#include "records/grouping_record.h"

namespace orvane {
namespace {

void WriteFields(const FieldList& names, const GroupingRecord& record,
                 JsonWriter& writer) {
  for (const std::string& name : names) WriteItem(name, record, writer);
}

void WriteExtraItems(const std::optional<std::vector<std::string>>& names,
                     const GroupingRecord& record, JsonWriter& writer) {
  if (!names) return;
  for (const std::string& name : *names) WriteItem(name, record, writer);
}

}  // namespace

void WriteItem(std::string_view name, const GroupingRecord& record,
               JsonWriter& writer) {
  switch (FieldCatalogue::KindOf(name)) {
    case FieldKind::Single:
      // The lookup comes before the key, since a key once written must get a value.
      if (const std::string* text = record.items.FindSingle(name)) {
        WriteKey(writer, name);
        WriteString(writer, *text);
      }
      break;
    case FieldKind::Multi:
      // An item present with no texts still comes out as an empty array.
      if (const auto* texts = record.items.FindMulti(name)) {
        WriteKey(writer, name);
        writer.StartArray();
        for (const std::string& text : *texts) WriteString(writer, text);
        writer.EndArray();
      }
      break;
    case FieldKind::Unknown:
      break;
  }
}

void WriteErrors(const GroupingRecord& record, std::string_view recordKind,
                 JsonWriter& writer) {
  if (record.errors.empty()) return;
  WriteKey(writer, "Errors");
  writer.StartArray();
  for (const GroupingError& error : record.errors) {
    writer.StartObject();
    WriteKey(writer, "Field");
    WriteString(writer, error.field);
    WriteKey(writer, "Message");
    WriteString(writer, MessageText(error));
    WriteKey(writer, "Value");
    WriteString(writer, ShownValue(error));
    WriteKey(writer, "Index");
    WriteString(writer, ShownIndex(error));
    const std::string_view section = SectionText(error.section);
    // In an episode's list, an error whose section text is "spell" gets the member and one with
    // "episode" does not.
    if (!section.empty() && section != recordKind) {
      WriteKey(writer, "Section");
      WriteString(writer, section);
    }
    writer.EndObject();
  }
  writer.EndArray();
}

void WriteResponseMembers(const Spell& spell, const IModeProcessor* mode,
                          const GroupingRequest& request, JsonWriter& writer) {
  WriteKey(writer, "Success");
  // Read through resultRecord, which must not be null; a recycled spell's points at the spell
  // itself.
  writer.Bool(spell.resultRecord->success);
  WriteErrors(spell, "spell", writer);
  if (mode != nullptr) {
    WriteItem("Id", spell, writer);
    WriteFields(mode->OutputSpellFields(), *spell.resultRecord, writer);
    WriteExtraItems(request.extraSpellItems, *spell.resultRecord, writer);
  }
  WriteKey(writer, "Episodes");
  writer.StartArray();
  // Episodes are listed with no mode too; read_round pairs them with frame rows by position and
  // turns down an answer with another count.
  for (const Episode& episode : spell.episodes) {
    writer.StartObject();
    WriteItem("Id", episode, writer);
    WriteKey(writer, "Success");
    writer.Bool(episode.success);
    WriteErrors(episode, "episode", writer);
    if (mode != nullptr) {
      WriteFields(mode->OutputEpisodeFields(), episode, writer);
      WriteExtraItems(request.extraEpisodeItems, episode, writer);
    }
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace orvane
