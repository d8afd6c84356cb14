#ifndef ORVANE_RECORDS_GROUPING_ERROR_H_
#define ORVANE_RECORDS_GROUPING_ERROR_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// Which record an error concerns.
enum class ErrorSection : int32_t { Episode = 0, Spell = 1 };

// The message numbers of errors: the error's own text is the message, or
// the value "is blank", or it "is invalid". Hosts see the numbers' texts.
enum MessageNumber : int32_t { kOwnText = 1, kIsBlank = 2, kIsInvalid = 3 };

// One reported data error; messageNumber is one of MessageNumber.
struct GroupingError {
  std::string field;
  std::string text;
  std::string index;
  int32_t messageNumber = kOwnText;
  ErrorSection section = ErrorSection::Episode;

  // Back to a new error's state, keeping the room its texts had.
  void Recycle() {
    field.clear();
    text.clear();
    index.clear();
    messageNumber = kOwnText;
    section = ErrorSection::Episode;
  }

  // `index` empty.
  static GroupingError ValueError(std::string_view field, std::string_view text,
                                  int32_t messageNumber, ErrorSection section);
  // `index` the decimal position; section Episode.
  static GroupingError PositionError(std::string_view field,
                                     std::string_view text, int32_t position,
                                     int32_t messageNumber);
  // `text` the message, number 1, `index` empty, section Episode.
  static GroupingError MessageError(std::string_view field,
                                    std::string_view message);
};

// The message: the error's own text for number 1, else the number's text.
std::string_view MessageText(const GroupingError& error);
// The value and index a reader is shown: empty for message errors.
std::string_view ShownValue(const GroupingError& error);
std::string_view ShownIndex(const GroupingError& error);
// "episode" or "spell".
std::string_view SectionText(ErrorSection section);

}  // namespace orvane

#endif  // ORVANE_RECORDS_GROUPING_ERROR_H_
