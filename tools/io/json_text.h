#ifndef ORVANE_TOOLS_IO_JSON_TEXT_H_
#define ORVANE_TOOLS_IO_JSON_TEXT_H_

#include <algorithm>
#include <string>
#include <vector>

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

// The member `name` of an object, or null.
inline const JsonValue* Member(const JsonValue& object, const char* name) {
  if (!object.IsObject()) return nullptr;
  auto member = object.FindMember(name);
  return member == object.MemberEnd() ? nullptr : &member->value;
}

// The text member `name`, or "" when it is absent or not a text.
inline std::string TextOf(const JsonValue& object, const char* name) {
  const JsonValue* value = Member(object, name);
  if (value == nullptr || !value->IsString()) return std::string();
  return std::string(value->GetString(), value->GetStringLength());
}

// A scalar as a person reads it: a text as it is, "none" for null, true or
// false, the number; "?" for anything else.
inline std::string ScalarText(const JsonValue& value) {
  if (value.IsString()) {
    return std::string(value.GetString(), value.GetStringLength());
  }
  if (value.IsNull()) return "none";
  if (value.IsBool()) return value.GetBool() ? "true" : "false";
  if (value.IsInt64()) return std::to_string(value.GetInt64());
  if (value.IsUint64()) return std::to_string(value.GetUint64());
  return "?";
}

// "Field: Message" of each of an answer record's errors, each once, in the
// order the answer gives them.
inline std::vector<std::string> ErrorKeys(const JsonValue& record) {
  std::vector<std::string> keys;
  const JsonValue* errors = Member(record, "Errors");
  if (errors == nullptr || !errors->IsArray()) return keys;
  for (const JsonValue& error : errors->GetArray()) {
    std::string key = TextOf(error, "Field") + ": " + TextOf(error, "Message");
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

}  // namespace orvane::cli

#endif  // ORVANE_TOOLS_IO_JSON_TEXT_H_
