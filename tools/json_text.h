#ifndef ORVANE_TOOLS_JSON_TEXT_H_
#define ORVANE_TOOLS_JSON_TEXT_H_

#include <string>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "plugin/json_allocator.h"

namespace orvane::cli {

// The text the tools write JSON into, over the throwing allocator: running
// out of memory ends one spell or command with std::bad_alloc, not the
// process.
using JsonText =
    rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ThrowingJsonAllocator>;
using JsonTextWriter =
    rapidjson::Writer<JsonText, rapidjson::UTF8<>, rapidjson::UTF8<>,
                      ThrowingJsonAllocator>;

// `value` written compactly.
inline std::string CompactJson(const JsonValue& value) {
  JsonText text;
  JsonTextWriter writer(text);
  value.Accept(writer);
  return std::string(text.GetString(), text.GetSize());
}

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_JSON_TEXT_H_
