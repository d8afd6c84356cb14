/*
 * Tells whether a text is exactly one JSON object with no white space between tokens, without
 * building a value from it. A recursive descent parser moves one shared position forward through
 * the text; Value picks a method by the next character, and Object and Array call back into it. A
 * method that answers false may have moved the position already, so failure ends the whole parse.
 */
#include "fuzz/json_syntax.h"

#include <cstddef>

namespace orvane::fuzzing {
namespace {

// Answers nest a handful of levels deep; anything deeper is not an answer.
constexpr int kMaxDepth = 32;

class CompactJsonParser {
 public:
  explicit CompactJsonParser(std::string_view text) : input(text) {}

  // The last test refuses text after the closing brace.
  bool WholeObject() {
    return Peek() == '{' && Value(0) && position == input.size();
  }

 private:
  // The 0 given at the end matches no character the grammar asks for, so callers can look ahead
  // without a bounds check.
  char Peek() const { return position < input.size() ? input[position] : 0; }
  bool AtEnd() const { return position >= input.size(); }
  bool Take(char expected) {
    if (AtEnd() || input[position] != expected) return false;
    ++position;
    return true;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // The outer object has depth 0, so a value at depth 32 passes and one at 33 fails, which bounds
  // the recursion.
  bool Value(int depth) {
    if (depth > kMaxDepth || AtEnd()) return false;
    switch (Peek()) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    Take('{');
    if (Take('}')) return true;
    do {
      // After a comma another member must follow: in {"a":1,} String meets the brace and fails.
      if (!String() || !Take(':') || !Value(depth + 1)) return false;
    } while (Take(','));
    return Take('}');
  }

  bool Array(int depth) {
    Take('[');
    if (Take(']')) return true;
    do {
      if (!Value(depth + 1)) return false;
    } while (Take(','));
    return Take(']');
  }

  bool String() {
    if (!Take('"')) return false;
    while (!AtEnd()) {
      // Unsigned, so that bytes from 0x80 up do not count as control characters.
      const unsigned char c = static_cast<unsigned char>(input[position++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (AtEnd()) return false;
      const char escape = input[position++];
      if (escape == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (AtEnd() || !IsHex(input[position++])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escape) ==
                 std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool Literal(std::string_view word) {
    if (input.substr(position, word.size()) != word) return false;
    position += word.size();
    return true;
  }

  bool Digits() {
    const std::size_t start = position;
    while (IsDigit(Peek())) ++position;
    return position > start;
  }

  bool Number() {
    Take('-');
    // A leading 0 must stand alone: 0.5 goes on to the fraction, 01 is refused.
    if (Take('0')) {
      if (IsDigit(Peek())) return false;
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++position;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view input;
  std::size_t position = 0;
};

}  // namespace

bool IsCompactJsonObject(std::string_view text) {
  return CompactJsonParser(text).WholeObject();
}

}  // namespace orvane::fuzzing
