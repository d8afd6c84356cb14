#ifndef ORVANE_TOOLS_IO_CODE_NORMALISER_H_
#define ORVANE_TOOLS_IO_CODE_NORMALISER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "plugin/json_allocator.h"

namespace orvane::cli {

// What `group --normalise-codes` does before a spell is sent: the values of
// the fields a mode reads (its input episode fields, "Id" aside) lose their
// leading and trailing blanks, and those of fields the schema marks
// "uppercase" have their ASCII letters upper-cased. The plug-in compares
// codes byte for byte, so " d1 " would otherwise be invalid where "D1" is
// valid.
class CodeNormaliser {
 public:
  void AddField(const std::string& mode, const std::string& field,
                bool upperCase);
  // Field name to whether it is upper-cased; null for a mode without fields.
  const std::map<std::string, bool>* FieldsOf(const std::string& mode) const;

  // True when `value` changed.
  static bool Normalise(std::string& value, bool upperCase);

  // The episodes' values of a request text, in its "Group"'s fields. The
  // text is rewritten only when a value changed; a text that is not a
  // request is left as it is. Counts each changed value under its field.
  void NormaliseRequest(std::string& request,
                        std::map<std::string, uint64_t>& changed) const;

 private:
  std::map<std::string, std::map<std::string, bool>> modes;
};

// What a run without --normalise-codes tells of it: the module answers a
// spell's normalised request too, and the errors that go away are those
// the option would mend.
//
// Whether an answer's episodes hold an "is invalid" error.
bool HasInvalidValues(const JsonValue& answer);
// "Field: Message" of each episode's errors, once per episode.
std::vector<std::string> EpisodeErrorKeys(const JsonValue& answer);
// "Field: Message" of each error of an episode of `answer` that the same
// episode of `normalised` (the answer to the normalised request) lacks,
// once per episode; nothing when the two have different episodes.
std::vector<std::string> ErrorsMended(const JsonValue& answer,
                                      const JsonValue& normalised);
// The line that says so of one "Field: is invalid" key, with the episodes
// that have the error and those the option would mend; "" for another key.
std::string NormalisableLine(const std::string& key, uint64_t episodes,
                             uint64_t mended);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_CODE_NORMALISER_H_
