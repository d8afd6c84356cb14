#ifndef ORVANE_FUZZ_JSON_SYNTAX_H_
#define ORVANE_FUZZ_JSON_SYNTAX_H_

#include <string_view>

namespace orvane::fuzzing {

// True when `text` is exactly one JSON object written compactly: no
// whitespace between tokens, every control byte inside a string escaped,
// numbers, literals and escapes as the JSON grammar spells them. Bytes from
// 0x20 up are accepted in strings as they are, because answers echo request
// bytes unchanged and requests need not be valid UTF-8.
//
// Written independently of the JSON library the plug-in uses, so that it
// checks that library's writer rather than agreeing with it.
bool IsCompactJsonObject(std::string_view text);

}  // namespace orvane::fuzzing

#endif  // ORVANE_FUZZ_JSON_SYNTAX_H_
