/*
 * Publishes, as one JSON document, the fields each mode reads and writes. WriteSchema wraps the
 * host's buffer and catches what the writing throws, WriteSchemaTo lays out the header and the
 * list of modes, and WriteMode adds four field arrays per mode. Field types and attributes are
 * looked up in FieldCatalogue by name, so the modes supply names alone.
 */
#include "plugin/schema_writer.h"

#include "plugin/json_writer.h"
#include "records/field_catalogue.h"

namespace orvane {
namespace {

// A field the catalogue does not know is still listed, with the type "default", whereas WriteItem
// leaves such a field out of an answer.
std::string_view TypeOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::Single:
      return "string";
    case FieldKind::Multi:
      return "stringarray";
    case FieldKind::Unknown:
      break;
  }
  return "default";
}

void WriteField(JsonWriter& writer, std::string_view name,
                std::string_view type, const FieldAttributes* attributes) {
  writer.StartObject();
  WriteKey(writer, "Name");
  WriteString(writer, name);
  WriteKey(writer, "Type");
  WriteString(writer, type);
  if (attributes != nullptr) {
    // Attributes become members of the same object, after Name and Type, and their values are
    // written as texts: a default of 25 appears as "25".
    for (const auto& [attribute, value] : *attributes) {
      WriteKey(writer, attribute);
      WriteString(writer, value);
    }
  }
  writer.EndObject();
}

// The fixed entries lead every array; only input episode fields carry their
// attributes.
void WriteFieldArray(JsonWriter& writer, std::string_view key,
                     const FieldList& names, bool withErrors,
                     bool withAttributes) {
  WriteKey(writer, key);
  writer.StartArray();
  // These types are given by hand: "errorarray" is one that TypeOf never returns.
  WriteField(writer, "Id", "string", nullptr);
  if (withErrors) WriteField(writer, "Errors", "errorarray", nullptr);
  for (const std::string& name : names) {
    WriteField(writer, name, TypeOf(FieldCatalogue::KindOf(name)),
               withAttributes ? FieldCatalogue::AttributesOf(name) : nullptr);
  }
  writer.EndArray();
}

void WriteMode(JsonWriter& writer, const IModeProcessor& mode) {
  writer.StartObject();
  WriteKey(writer, "Name");
  WriteString(writer, mode.Name());
  WriteKey(writer, "Description");
  WriteString(writer, mode.Description());
  WriteKey(writer, "MaxEpisodes");
  writer.Int(mode.MaxEpisodes());
  WriteKey(writer, "HideSpellOutput");
  writer.Bool(mode.HideSpellOutput());
  // Errors belong to answers, so just the two output arrays ask for that entry.
  WriteFieldArray(writer, "InputSpellFields", mode.InputSpellFields(), false,
                  false);
  WriteFieldArray(writer, "InputEpisodeFields", mode.InputEpisodeFields(),
                  false, true);
  WriteFieldArray(writer, "OutputSpellFields", mode.OutputSpellFields(), true,
                  false);
  WriteFieldArray(writer, "OutputEpisodeFields", mode.OutputEpisodeFields(),
                  true, false);
  writer.EndObject();
}

int WriteSchemaTo(const ModeMap& modes, BoundedOutputBuffer& output) {
  JsonWriter writer(output);
  writer.StartObject();
  WriteKey(writer, "SchemaHeader");
  writer.StartObject();
  WriteKey(writer, "Format");
  WriteString(writer, "SpellEpisode");
  // The version of the schema document's own format, not of the plug-in.
  WriteKey(writer, "Version");
  WriteString(writer, "1.4");
  writer.EndObject();
  WriteKey(writer, "SpellEpisode");
  writer.StartObject();
  WriteKey(writer, "Modes");
  writer.StartArray();
  // The map key sets the order alone; the published name is the mode's own Name().
  for (const auto& [name, mode] : modes) WriteMode(writer, *mode);
  writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  // The count is read once Finish has ended the text. With no buffer it is the text's length, and
  // with a buffer the text fits in, one more for the NUL.
  output.Finish();
  return output.Count();
}

}  // namespace

int WriteSchema(const ModeMap& modes, char* buffer, uint64_t capacity) {
  // Declared outside the try so that the handler can still reach it.
  BoundedOutputBuffer output(buffer, capacity);
  try {
    return WriteSchemaTo(modes, output);
  } catch (...) {
    // Out of memory: no part of a schema is left in the buffer.
    output.Abandon();
    return 0;
  }
}

}  // namespace orvane
