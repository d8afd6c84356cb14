/*
 * Converts integer texts the inline short path leaves over, reporting failure without throwing.
 */
#include <boost/lexical_cast.hpp>

#include "referencedata/reference_file_loaders.h"

namespace orvane {

std::optional<int32_t> ParseLongReferenceInteger(std::string_view text) {
  int32_t value = 0;
  // 2147483647 converts; 2147483648 overflows and fails, as empty text does.
  if (!boost::conversion::try_lexical_convert(text.data(), text.size(),
                                              value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace orvane
