/*
 * Builds data errors and turns them back into what a reader is shown. The message number chosen at
 * building steers the reading: with kOwnText the text is itself the message, so value and index
 * are shown empty, while with the other numbers the text is the value complained of. Views of an
 * error's text or index point into that error, which must outlive them unchanged.
 */
#include "records/grouping_error.h"

namespace orvane {

GroupingError GroupingError::ValueError(std::string_view field,
                                        std::string_view text,
                                        int32_t messageNumber,
                                        ErrorSection section) {
  GroupingError error;
  error.field.assign(field);
  error.text.assign(text);
  error.messageNumber = messageNumber;
  error.section = section;
  return error;
}

GroupingError GroupingError::PositionError(std::string_view field,
                                           std::string_view text,
                                           int32_t position,
                                           int32_t messageNumber) {
  GroupingError error;
  error.field.assign(field);
  error.text.assign(text);
  // The position is written as given, without shifting its base: 3 becomes "3".
  error.index = std::to_string(position);
  error.messageNumber = messageNumber;
  error.section = ErrorSection::Episode;
  return error;
}

GroupingError GroupingError::MessageError(std::string_view field,
                                          std::string_view message) {
  GroupingError error;
  error.field.assign(field);
  error.text.assign(message);
  error.messageNumber = kOwnText;
  error.section = ErrorSection::Episode;
  return error;
}

std::string_view MessageText(const GroupingError& error) {
  switch (error.messageNumber) {
    case kOwnText:
      return error.text;
    case kIsBlank:
      return "is blank";
    case kIsInvalid:
      return "is invalid";
    // The number is a plain integer, so a value outside MessageNumber can arrive here; it yields
    // an empty message.
    default:
      return {};
  }
}

std::string_view ShownValue(const GroupingError& error) {
  return error.messageNumber == kOwnText ? std::string_view() : error.text;
}

std::string_view ShownIndex(const GroupingError& error) {
  return error.messageNumber == kOwnText ? std::string_view() : error.index;
}

std::string_view SectionText(ErrorSection section) {
  // Any value other than Spell reads as "episode".
  return section == ErrorSection::Spell ? "spell" : "episode";
}

}  // namespace orvane
