#ifndef ORVANE_PLUGIN_RESPONSE_WRITER_H_
#define ORVANE_PLUGIN_RESPONSE_WRITER_H_

#include <string_view>
#include <utility>
#include <vector>

#include "plugin/json_writer.h"
#include "records/field_catalogue.h"

namespace orvane {

class IModeProcessor;
struct GroupingRecord;
struct GroupingRequest;
struct Spell;

// Writes one item of `record` as a member of the open object, shaped by the
// field's kind in the catalogue; nothing for unknown fields or absent items.
void WriteItem(std::string_view name, const GroupingRecord& record,
               JsonWriter& writer);

// The catalogue's kind of each of a mode's output fields, in the order of
// its lists: found once, when the mode is registered, rather than in the
// catalogue for every record of every answer.
struct OutputFieldKinds {
  std::vector<FieldKind> spell;
  std::vector<FieldKind> episode;
};
OutputFieldKinds KindsOfOutputFields(const IModeProcessor& mode);

// The kinds of the modes registered, by mode.
using OutputFieldKindsByMode =
    std::vector<std::pair<const IModeProcessor*, OutputFieldKinds>>;

// Writes "Errors" with the record's errors, or nothing when it has none.
// "Section" is written only where it differs from `recordKind`.
void WriteErrors(const GroupingRecord& record, std::string_view recordKind,
                 JsonWriter& writer);

// Writes the members of the answer into the open outermost object. `mode` is
// the mode that ran and succeeded, or null; only then are output and extra
// items written. The kinds of its output fields are taken from `kinds`
// where it holds them for `mode`, and from the catalogue otherwise.
void WriteResponseMembers(const Spell& spell, const IModeProcessor* mode,
                          const OutputFieldKindsByMode& kinds,
                          const GroupingRequest& request, JsonWriter& writer);

}  // namespace orvane

#endif  // ORVANE_PLUGIN_RESPONSE_WRITER_H_
