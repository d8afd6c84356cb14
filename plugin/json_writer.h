#ifndef ORVANE_PLUGIN_JSON_WRITER_H_
#define ORVANE_PLUGIN_JSON_WRITER_H_

#include <string_view>

#include <rapidjson/writer.h>

#include "plugin/bounded_output_buffer.h"

namespace orvane {

// The compact writer every answer is written with, straight into the host's
// buffer.
using JsonWriter = rapidjson::Writer<BoundedOutputBuffer>;

inline void WriteKey(JsonWriter& writer, std::string_view key) {
  writer.Key(key.data(), static_cast<rapidjson::SizeType>(key.size()));
}

inline void WriteString(JsonWriter& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

}  // namespace orvane

#endif  // ORVANE_PLUGIN_JSON_WRITER_H_
