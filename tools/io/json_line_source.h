#ifndef ORVANE_TOOLS_IO_JSON_LINE_SOURCE_H_
#define ORVANE_TOOLS_IO_JSON_LINE_SOURCE_H_

#include <cstdint>
#include <istream>
#include <string>

#include "tools/io/job_source.h"
#include "tools/io/spell_input.h"

namespace orvane::cli {

class JsonLineSource final : public JobSource {
 public:
  explicit JsonLineSource(std::istream& in) : input(in) {}

  // The first line, read ahead of grouping, without a byte order mark;
  // null for an empty input.
  const std::string* First() {
    if (!peeked) {
      peeked = true;
      havePeek = static_cast<bool>(std::getline(input, peek));
      peekEnded = !input.eof();
      // An editor's byte order mark is not part of the JSON text, and
      // RapidJSON refuses it: the first spell would be answered {}.
      if (havePeek && peek.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        peek.erase(0, 3);
        consumed += 3;
      }
    }
    return havePeek ? &peek : nullptr;
  }

  bool Next(InputSpell& job) override {
    if (!peeked) First();
    if (havePeek) {
      havePeek = false;
      job.text = std::move(peek);
      job.line = ++lineNumber;
      consumed += job.text.size() + (peekEnded ? 1 : 0);
      return true;
    }
    if (!std::getline(input, job.text)) return false;
    job.line = ++lineNumber;
    consumed += job.text.size() + (input.eof() ? 0 : 1);
    return true;
  }
  uint64_t bytesRead() const override { return consumed; }

 private:
  std::istream& input;
  uint64_t lineNumber = 0;
  uint64_t consumed = 0;
  bool peeked = false;
  bool havePeek = false;
  bool peekEnded = false;
  std::string peek;
};

// Reads the shape of a JSON line: a note when it is not JSON, and the
// episodes it sends. True when, with --mode, it is a spell object alone
// that is to be sent wrapped as a request of that mode.
bool ScanRequestLine(const InputContext& context, InputSpell& job);

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_JSON_LINE_SOURCE_H_
