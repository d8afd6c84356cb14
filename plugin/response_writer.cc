/*
 * Turns a grouped spell into the members of its JSON answer. WriteResponseMembers drives the work:
 * it writes the spell's members, then an object for each episode, into one shared JsonWriter.
 * Items go through WriteItemOfKind, whose field kind comes from lists prepared by
 * KindsOfOutputFields or from a catalogue lookup by name. The outermost object is neither opened
 * nor closed here, so the caller does both.
 */
#include "plugin/response_writer.h"

#include "modes/mode_processor.h"
#include "plugin/request_reader.h"
#include "records/field_catalogue.h"
#include "records/grouping_record.h"

namespace orvane {
namespace {

void WriteItemOfKind(FieldKind kind, std::string_view name,
                     const GroupingRecord& record, JsonWriter& writer) {
  switch (kind) {
    case FieldKind::Single:
      // The key is written only once the item is found; otherwise an absent item would leave a key
      // without a value.
      if (const std::string* text = record.items.FindSingle(name)) {
        WriteKey(writer, name);
        WriteString(writer, *text);
      }
      break;
    case FieldKind::Multi:
      // A list that is found but empty still gives an empty array; only a null result drops the
      // member.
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

// `kinds` those of `names`, or null to ask the catalogue.
void WriteFields(const FieldList& names, const std::vector<FieldKind>* kinds,
                 const GroupingRecord& record, JsonWriter& writer) {
  // Kinds pair with names by position, so a list of another length would run out or mismatch; each
  // name is then looked up instead. Length is all that is compared, so the order must already
  // agree.
  if (kinds == nullptr || kinds->size() != names.size()) {
    for (const std::string& name : names) WriteItem(name, record, writer);
    return;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    WriteItemOfKind((*kinds)[i], names[i], record, writer);
  }
}

void WriteExtraItems(const std::optional<std::vector<std::string>>& names,
                     const GroupingRecord& record, JsonWriter& writer) {
  if (!names) return;
  for (const std::string& name : *names) WriteItem(name, record, writer);
}

std::vector<FieldKind> KindsOf(const FieldList& names) {
  std::vector<FieldKind> kinds;
  kinds.reserve(names.size());
  for (const std::string& name : names) {
    // An Unknown kind is pushed too, which keeps entry i belonging to names[i].
    kinds.push_back(FieldCatalogue::KindOf(name));
  }
  return kinds;
}

}  // namespace

void WriteItem(std::string_view name, const GroupingRecord& record,
               JsonWriter& writer) {
  WriteItemOfKind(FieldCatalogue::KindOf(name), name, record, writer);
}

OutputFieldKinds KindsOfOutputFields(const IModeProcessor& mode) {
  // Spell first, as in the struct: both members have the same type, so a swap would still compile.
  return {KindsOf(mode.OutputSpellFields()),
          KindsOf(mode.OutputEpisodeFields())};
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
    // An error of section "spell" gets no "Section" among the spell's errors, but does among an
    // episode's.
    if (!section.empty() && section != recordKind) {
      WriteKey(writer, "Section");
      WriteString(writer, section);
    }
    writer.EndObject();
  }
  writer.EndArray();
}

void WriteResponseMembers(const Spell& spell, const IModeProcessor* mode,
                          const OutputFieldKindsByMode& kinds,
                          const GroupingRequest& request, JsonWriter& writer) {
  WriteKey(writer, "Success");
  // Success and the output items come from resultRecord, which must be set even when `mode` is
  // null; errors and "Id" come from the spell itself.
  writer.Bool(spell.resultRecord->success);
  WriteErrors(spell, "spell", writer);
  const OutputFieldKinds* modeKinds = nullptr;
  for (const auto& [kindsMode, its] : kinds) {
    // Stays null when no entry matches, which sends WriteFields to the catalogue.
    if (kindsMode == mode) modeKinds = &its;
  }
  static const FieldKind kIdKind = FieldCatalogue::KindOf("Id");
  if (mode != nullptr) {
    WriteItemOfKind(kIdKind, "Id", spell, writer);
    WriteFields(mode->OutputSpellFields(),
                modeKinds != nullptr ? &modeKinds->spell : nullptr,
                *spell.resultRecord, writer);
    WriteExtraItems(request.extraSpellItems, *spell.resultRecord, writer);
  }
  WriteKey(writer, "Episodes");
  writer.StartArray();
  for (const Episode& episode : spell.episodes) {
    writer.StartObject();
    // Unlike the spell's "Id", this one is written without a mode too.
    WriteItemOfKind(kIdKind, "Id", episode, writer);
    WriteKey(writer, "Success");
    writer.Bool(episode.success);
    WriteErrors(episode, "episode", writer);
    if (mode != nullptr) {
      WriteFields(mode->OutputEpisodeFields(),
                  modeKinds != nullptr ? &modeKinds->episode : nullptr, episode,
                  writer);
      WriteExtraItems(request.extraEpisodeItems, episode, writer);
    }
    writer.EndObject();
  }
  writer.EndArray();
}

}  // namespace orvane
