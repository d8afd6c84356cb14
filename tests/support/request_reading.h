#ifndef ORVANE_TESTS_SUPPORT_REQUEST_READING_H_
#define ORVANE_TESTS_SUPPORT_REQUEST_READING_H_

#include <string>

#include "plugin/request_reader.h"
#include "records/grouping_record.h"

namespace orvane::testing {

// Everything a reading of a request gave: whether it was read, the mode,
// the extra item lists, and every item of the spell and of each episode in
// the order they came, written out so that two readings compare as texts
// and a difference shows where. Texts are written with their lengths, so
// that any byte, NUL included, shows.
std::string DescribeReading(bool read, const GroupingRequest& request,
                            const Spell& spell);

struct Readings {
  std::string quick;
  std::string plain;
};

// `text` read by ReadRequest into `recycled` (recycled first, as the
// processor's pool lends a thread's spell from one request to the next) and
// by ReadRequestPlainly into a new spell.
Readings ReadBothWays(const char* text, Spell& recycled,
                      const ReadableItemNames* readable = nullptr);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_REQUEST_READING_H_
