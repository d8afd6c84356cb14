#ifndef ORVANE_TOOLS_COMPARE_COMPARE_ANSWERS_H_
#define ORVANE_TOOLS_COMPARE_COMPARE_ANSWERS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/json_allocator.h"

namespace orvane::cli {

// One spell's answer with one of the two folders.
struct AnswerSide {
  // As the plug-in wrote it, and parsed.
  const std::string* text = nullptr;
  const JsonValue* answer = nullptr;
  // False when the text is not JSON (`answer` is then an empty object).
  bool valid = true;
  // What the summary counts as the spell's (see GroupFigures).
  std::string_view dominant;
  std::string_view programme;
};

// What changed for one spell, for the summary.
struct AnswerChange {
  bool changed = false;
  uint64_t episodesChanged = 0;
  std::vector<std::string> serviceLinesGained;
  std::vector<std::string> serviceLinesLost;
  // "Field: Message".
  std::vector<std::string> errorsGained;
  std::vector<std::string> errorsLost;

  void Clear();
};

// Compares the two answers of one spell at a time, keeping the room of its
// lists and its writer from one spell to the next: a worker keeps one.
class AnswerComparer {
 public:
  AnswerComparer();
  ~AnswerComparer();
  AnswerComparer(const AnswerComparer&) = delete;
  AnswerComparer& operator=(const AnswerComparer&) = delete;
  AnswerComparer(AnswerComparer&&) noexcept;
  AnswerComparer& operator=(AnswerComparer&&) noexcept;

  // When the two answers differ in any byte, fills `change` and appends to
  // `out` one JSON line with both answers and what differs in them; appends
  // nothing when they are the same.
  void Compare(uint64_t line, const AnswerSide& before, const AnswerSide& after,
               AnswerChange& change, std::string& out);

 private:
  struct Room;
  std::unique_ptr<Room> room;
};

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_COMPARE_COMPARE_ANSWERS_H_
