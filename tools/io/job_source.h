#ifndef ORVANE_TOOLS_IO_JOB_SOURCE_H_
#define ORVANE_TOOLS_IO_JOB_SOURCE_H_

#include <cstdint>
#include <string>

#include "tools/io/spell_input.h"

namespace orvane::cli {

// Where the jobs come from: JSON lines or CSV spells.
class JobSource {
 public:
  virtual ~JobSource() = default;
  virtual bool Next(InputSpell& job) = 0;
  virtual uint64_t bytesRead() const = 0;
  // Why the source stopped before the input's end, if it did.
  virtual const std::string& failure() const {
    static const std::string none;
    return none;
  }
  // What may be missing from the answers although the source read to the
  // end, if anything.
  virtual std::string incomplete() const { return std::string(); }
};

// "INPUT line N: ", the start of a note on one line of the input.
inline std::string Where(const InputContext& context, uint64_t line) {
  return context.inputName + " line " + std::to_string(line) + ": ";
}

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_JOB_SOURCE_H_
