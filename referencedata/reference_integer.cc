#include <boost/lexical_cast.hpp>

#include "referencedata/reference_file_loaders.h"

namespace orvane {

std::optional<int32_t> ParseReferenceInteger(std::string_view text) {
  // Up to nine digits after an optional sign read the same in every locale
  // and cannot overflow; anything else goes to lexical_cast, which also
  // knows the global locale's digit grouping.
  const std::size_t signs = !text.empty() && (text[0] == '-' || text[0] == '+');
  if (text.size() > signs && text.size() - signs <= 9) {
    int32_t magnitude = 0;
    std::size_t at = signs;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      magnitude = magnitude * 10 + (text[at] - '0');
    }
    if (at == text.size()) return text[0] == '-' ? -magnitude : magnitude;
  }
  int32_t value = 0;
  if (!boost::conversion::try_lexical_convert(text.data(), text.size(),
                                              value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace orvane
