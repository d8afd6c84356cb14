#include "plugin/request_reader.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <rapidjson/reader.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "modes/apc_processor.h"
#include "plugin/json_allocator.h"
#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"
#include "rules/rule_evaluator.h"

namespace orvane {
namespace {

constexpr std::string_view kEpisodesPrefix = "Episodes";

bool IsEpisodesMember(std::string_view name) {
  return name.substr(0, kEpisodesPrefix.size()) == kEpisodesPrefix;
}

// Reads the request as the parser meets it, with no document in between:
// building one and copying its members into the items cost more than the
// grouping. What it reads, member by member:
//
// - The root's first "Group" must be a text and its first "Spell" an
//   object; its first "ExtraSpellItems" and "ExtraEpisodeItems", when
//   arrays, give their texts. Later members of those names, and all others,
//   are passed over.
// - In the spell, members whose names begin with "Episodes" must be arrays
//   of objects, each an episode; the others are the spell's items.
// - An item's text replaces an earlier value of the same name, an array
//   appends its texts (only those, and only its own), and other values are
//   not stored: a number is not a text.
//
// A request of any other shape is no grouping request: the handler stops
// the parse, and the whole request is answered "{}" as a malformed one is.
class RequestHandler
    : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RequestHandler> {
 public:
  // `depthLimit` containers may be open at once; one more stops the parse
  // and marks it too deep. 0 for no limit.
  RequestHandler(GroupingRequest& parsed, Spell& read,
                 const ReadableItemNames* names, std::size_t depthLimit)
      : request(parsed), spell(read), readable(names), limit(depthLimit) {}

  bool TooDeep() const { return tooDeep; }

  // Whether the parse ended with a request of the shape above.
  bool Complete() const { return groupFound && spellFound; }

  bool Default() { return Scalar(); }
  bool String(const char* text, rapidjson::SizeType length, bool) {
    return Text(std::string_view(text, length));
  }
  bool Key(const char* text, rapidjson::SizeType length, bool) {
    return NameMember(std::string_view(text, length));
  }
  bool StartObject();
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray();
  bool EndArray(rapidjson::SizeType) { return Close(); }

 private:
  // The containers open around the parser's position.
  enum class Frame { Root, Spell, Episodes, Episode, Texts, Passed };
  // What the next value is.
  enum class Role {
    Root,
    Group,
    Spell,
    ExtraSpellItems,
    ExtraEpisodeItems,
    Episodes,
    Episode,
    Item,
    Text,
    Passed
  };

  bool Scalar();
  bool Text(std::string_view text);
  bool NameMember(std::string_view name);
  // What the elements of an array in `frame` are.
  static Role ElementsOf(Frame frame) {
    if (frame == Frame::Texts) return Role::Text;
    if (frame == Frame::Episodes) return Role::Episode;
    return Role::Passed;
  }
  bool Open(Frame frame) {
    if (limit != 0 && frames.size() == limit) {
      tooDeep = true;
      return false;
    }
    frames.push_back(frame);
    // Inside an object each member's name sets the role of its value.
    next = ElementsOf(frame);
    return true;
  }
  bool Close() {
    frames.pop_back();
    next = frames.empty() ? Role::Passed : ElementsOf(frames.back());
    return true;
  }
  // Where the texts of the open "Texts" array go; such arrays do not nest
  // (a container inside one is passed over).
  std::vector<std::string>* texts = nullptr;

  GroupingRequest& request;
  Spell& spell;
  const ReadableItemNames* readable;
  // Requests nest a few levels deep: the frames of all but the deepest stay
  // in the handler, without an allocation per request.
  boost::container::small_vector<Frame, 16> frames;
  // What the next value is. Kept up to date as names and containers come,
  // so that each value costs a comparison or two: most are an episode's
  // texts.
  Role next = Role::Root;
  // The name of the item whose value comes next: held here because the
  // parser's text lives only as long as its call. Names are short, so the
  // copy has a fixed size, with a string for any longer one.
  static constexpr std::size_t kShortName = 32;
  char shortName[kShortName] = {};
  std::size_t nameLength = 0;
  std::string longName;
  std::string_view ItemName() const {
    return nameLength <= kShortName ? std::string_view(shortName, nameLength)
                                    : std::string_view(longName);
  }
  DataItems* items = nullptr;
  bool groupNamed = false;
  bool spellNamed = false;
  bool extraSpellNamed = false;
  bool extraEpisodeNamed = false;
  bool groupFound = false;
  bool spellFound = false;
  std::size_t limit;
  bool tooDeep = false;
};

// NameMember and Text run for every name and text of a request: out of
// line, saving and restoring registers took a third of each call.
inline __attribute__((always_inline)) bool RequestHandler::NameMember(
    std::string_view name) {
  const Frame frame = frames.back();
  if (frame == Frame::Episode || frame == Frame::Spell) {
    if (frame == Frame::Spell) {
      if (IsEpisodesMember(name)) {
        next = Role::Episodes;
        return true;
      }
      items = &spell.items;
    }
    if (readable != nullptr && !readable->Contains(name)) {
      next = Role::Passed;
    } else {
      next = Role::Item;
      nameLength = name.size();
      if (nameLength <= kShortName) {
        // The whole fixed size, a copy of known length with no call: the
        // request's copy has room behind its end for it (kTextPadding).
        std::memcpy(shortName, name.data(), kShortName);
      } else {
        longName.assign(name);
      }
    }
    return true;
  }
  next = Role::Passed;
  if (frame != Frame::Root) return true;
  if (name == "Group") {
    if (!groupNamed) next = Role::Group;
    groupNamed = true;
  } else if (name == "Spell") {
    if (!spellNamed) next = Role::Spell;
    spellNamed = true;
  } else if (name == "ExtraSpellItems") {
    if (!extraSpellNamed) next = Role::ExtraSpellItems;
    extraSpellNamed = true;
  } else if (name == "ExtraEpisodeItems") {
    if (!extraEpisodeNamed) next = Role::ExtraEpisodeItems;
    extraEpisodeNamed = true;
  }
  return true;
}

// Where a request has a fixed shape, another value stops the parse.
bool RequestHandler::Scalar() {
  return next != Role::Root && next != Role::Group && next != Role::Spell &&
         next != Role::Episodes && next != Role::Episode;
}

inline __attribute__((always_inline)) bool RequestHandler::Text(
    std::string_view text) {
  if (next == Role::Text) {
    texts->emplace_back(text);
    return true;
  }
  if (next == Role::Item) {
    items->SetSingle(ItemName(), text);
    return true;
  }
  if (next == Role::Group) {
    request.group.assign(text);
    groupFound = true;
    return true;
  }
  return Scalar();
}

bool RequestHandler::StartObject() {
  if (next == Role::Episode) {
    items = &spell.episodes.emplace_back().items;
    return Open(Frame::Episode);
  }
  if (next == Role::Root) return Open(Frame::Root);
  if (next == Role::Spell) {
    spellFound = true;
    return Open(Frame::Spell);
  }
  if (next == Role::Group || next == Role::Episodes) return false;
  return Open(Frame::Passed);
}

bool RequestHandler::StartArray() {
  if (next == Role::Item) {
    texts = &items->MultiFor(ItemName());
    // Room for most lists of codes at once, rather than growing by halves.
    if (texts->capacity() < 8) texts->reserve(8);
    return Open(Frame::Texts);
  }
  if (next == Role::Episodes) {
    // Room for most spells' episodes at once: an episode moved on growth
    // moves all its items.
    if (spell.episodes.capacity() < 4) spell.episodes.reserve(4);
    return Open(Frame::Episodes);
  }
  if (next == Role::ExtraSpellItems) {
    texts = &request.extraSpellItems.emplace();
    return Open(Frame::Texts);
  }
  if (next == Role::ExtraEpisodeItems) {
    texts = &request.extraEpisodeItems.emplace();
    return Open(Frame::Texts);
  }
  if (next == Role::Root || next == Role::Group || next == Role::Spell ||
      next == Role::Episode) {
    return false;
  }
  return Open(Frame::Passed);
}

}  // namespace

void ReadableItemNames::Build(const ReferenceData& data) {
  Clear();
  bool complete = true;
  auto add = [&](std::string_view name) {
    complete = names.Add(name) != NameIndex::kAbsent && complete;
  };
  for (const std::string& name : FieldCatalogue::Names()) add(name);
  // Names the modes and the rule evaluator read whatever the catalogue and
  // the rules name.
  add(kEpisodeSpellIdItem);
  for (std::string_view name : RuleEvaluator::kFixedItemNames) add(name);
  for (std::size_t slot = 0; slot < data.ruleItemNames().size(); ++slot) {
    const std::string& name = data.ruleItemNames()[slot];
    add(name);
    // All-of rows look at the earlier coding of their item too.
    if (data.ruleItemReadsOld()[slot]) add(EarlierCodingOf(name));
  }
  // Rules reading more names than the index holds: keep every item.
  all = !complete;
}

void ReadableItemNames::Clear() {
  all = true;
  names.Clear();
}

// Requests nest a few levels deep. The recursive parser is the faster, but
// it takes call stack for every level, and a request of a million "[" must
// not overflow the host's stack: past this depth the request is read again
// from the start by the iterative parser, which accepts exactly the same
// texts and reports the same events, with no call stack per level.
constexpr std::size_t kRecursiveDepth = 64;

namespace {

// Requests this long or shorter are copied for parsing onto the stack.
constexpr std::size_t kStackCopy = 4096;
// Bytes kept behind the copy's end, so that a name can be read as a block
// of RequestHandler's fixed name size wherever it stands, and a text
// scanned sixteen bytes at a time up to its NUL.
constexpr std::size_t kTextPadding = 32;

// The JSON library keeps the lengths of texts in 32 bits: a longer text
// would be read as the remainder of its length. A request no longer than
// that cannot hold a longer text; a longer request is not read, and is
// answered as a malformed one.
constexpr std::size_t kLongestRequest =
    std::numeric_limits<rapidjson::SizeType>::max();

// The request, NUL included, and kTextPadding NULs behind it.
class PaddedCopy {
 public:
  PaddedCopy(const char* text, std::size_t length) {
    if (length + 1 > kStackCopy) {
      onHeap = std::make_unique<char[]>(length + 1 + kTextPadding);
      copy = onHeap.get();
    }
    std::memcpy(copy, text, length + 1);
    std::memset(copy + length + 1, 0, kTextPadding);
  }
  PaddedCopy(const PaddedCopy&) = delete;
  PaddedCopy& operator=(const PaddedCopy&) = delete;

  char* data() { return copy; }

 private:
  char onStack[kStackCopy + kTextPadding];
  std::unique_ptr<char[]> onHeap;
  char* copy = onStack;
};

// One reading of the whole request by the JSON library's parser;
// `depthLimit` as for RequestHandler. The parser reads a copy of the text
// in place: it then decodes each text where it stands instead of copying
// it onto its own stack, which costs more than the copy of the whole
// request.
template <unsigned kFlags>
bool ReadWith(const char* text, std::size_t length, GroupingRequest& request,
              Spell& spell, const ReadableItemNames* readable,
              std::size_t depthLimit, bool& tooDeep) {
  PaddedCopy copy(text, length);
  RequestHandler handler(request, spell, readable, depthLimit);
  JsonReader reader;
  rapidjson::InsituStringStream stream(copy.data());
  const rapidjson::ParseResult result =
      reader.Parse<kFlags | rapidjson::kParseInsituFlag>(stream, handler);
  tooDeep = handler.TooDeep();
  return !result.IsError() && handler.Complete();
}

void Empty(GroupingRequest& request, Spell& spell) {
  request = GroupingRequest();
  spell.items = DataItems();
  spell.episodes.clear();
}

bool ReadPlainly(const char* text, std::size_t length, GroupingRequest& request,
                 Spell& spell, const ReadableItemNames* readable) {
  bool tooDeep = false;
  const bool read = ReadWith<rapidjson::kParseDefaultFlags>(
      text, length, request, spell, readable, kRecursiveDepth, tooDeep);
  if (!tooDeep) return read;
  Empty(request, spell);
  return ReadWith<rapidjson::kParseIterativeFlag>(text, length, request, spell,
                                                  readable, 0, tooDeep);
}

// What the quick reader made of a request.
enum class QuickOutcome {
  // The whole text is JSON, and the handler took every event.
  kRead,
  // The handler refused an event: the text is no grouping request.
  kRefused,
  // Something the quick reader leaves to the JSON library's parser.
  kUnsure
};

char* SkipSpace(char* at) {
  while (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t') ++at;
  return at;
}

// The first byte from `at` on that ends a text's plain run: its closing
// quote, a backslash, or a control byte (the NUL at the request's end
// among them). Reads up to 15 bytes past that byte, which the padding
// behind the copy's NUL allows.
char* EndOfPlainRun(char* at) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lastControl = _mm_set1_epi8(0x1f);
  for (;; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i ends =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                  _mm_cmpeq_epi8(bytes, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes));
    const int mask = _mm_movemask_epi8(ends);
    if (mask != 0) return at + __builtin_ctz(static_cast<unsigned>(mask));
  }
#else
  for (;; ++at) {
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"' || byte == '\\' || byte < 0x20) return at;
  }
#endif
}

// The value of the four hexadecimal digits at `at`, or -1.
int Hex4(const char* at) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const char digit = at[i];
    value <<= 4;
    if (digit >= '0' && digit <= '9') {
      value += digit - '0';
    } else if (digit >= 'A' && digit <= 'F') {
      value += digit - 'A' + 10;
    } else if (digit >= 'a' && digit <= 'f') {
      value += digit - 'a' + 10;
    } else {
      return -1;
    }
  }
  return value;
}

// Writes `codepoint` in UTF-8 at `to`, as the JSON library does (a lone
// low surrogate too, in three bytes), and returns the end.
char* PutUtf8(char* to, unsigned codepoint) {
  const auto byte = [](unsigned value) { return static_cast<char>(value); };
  if (codepoint < 0x80) {
    *to++ = byte(codepoint);
  } else if (codepoint < 0x800) {
    *to++ = byte(0xC0 | (codepoint >> 6));
    *to++ = byte(0x80 | (codepoint & 0x3F));
  } else if (codepoint < 0x10000) {
    *to++ = byte(0xE0 | (codepoint >> 12));
    *to++ = byte(0x80 | ((codepoint >> 6) & 0x3F));
    *to++ = byte(0x80 | (codepoint & 0x3F));
  } else {
    *to++ = byte(0xF0 | (codepoint >> 18));
    *to++ = byte(0x80 | ((codepoint >> 12) & 0x3F));
    *to++ = byte(0x80 | ((codepoint >> 6) & 0x3F));
    *to++ = byte(0x80 | (codepoint & 0x3F));
  }
  return to;
}

// Reads the request as the JSON library's parser reads it, for requests
// whose numbers are of forms that parser always accepts (nearly every
// request), and tells RequestHandler the same events in the same order. Where
// it meets anything else (a number of many digits, any error of syntax, a bad
// escape) it gives up, and the library's parser reads the
// request from the start: that parser alone decides what it accepts. It
// nests without call stack. A text is decoded in the padded copy, where it
// stands, as the library's parser decodes it in place: every byte from
// 0x20 up but the quote and the backslash as it is (UTF-8 is not
// validated), the escapes of JSON, and a \u escape as UTF-8, a high
// surrogate only with a low one after it.
class QuickReader {
 public:
  QuickReader(char* text, RequestHandler& events) : at(text), handler(events) {}

  QuickOutcome Read();

 private:
  // Reads the text that starts at the quote at `at`, and passes it on.
  template <bool kKey>
  QuickOutcome Text() {
    char* start = at + 1;
    char* end = EndOfPlainRun(start);
    if (*end == '"') {
      at = end + 1;
    } else if (*end != '\\' || !Unescape(end)) {
      return QuickOutcome::kUnsure;
    }
    const auto length = static_cast<rapidjson::SizeType>(end - start);
    const bool taken = kKey ? handler.Key(start, length, false)
                            : handler.String(start, length, false);
    return taken ? QuickOutcome::kRead : QuickOutcome::kRefused;
  }
  // Decodes the rest of a text from its first escape at `end`, leaving
  // `end` at the end of the decoded text and `at` past the closing quote;
  // false where the library's parser must decide.
  bool Unescape(char*& end) {
    char* to = end;
    char* from = end;
    for (;;) {
      if (*from == '"') break;
      if (*from != '\\') return false;
      const char escape = from[1];
      const char* simple = std::strchr("\"\\/bfnrt", escape);
      if (escape != '\0' && simple != nullptr) {
        static constexpr char kDecoded[] = "\"\\/\b\f\n\r\t";
        *to++ = kDecoded[simple - "\"\\/bfnrt"];
        from += 2;
      } else if (escape == 'u') {
        const int first = Hex4(from + 2);
        if (first < 0) return false;
        unsigned codepoint = static_cast<unsigned>(first);
        from += 6;
        if (codepoint >= 0xD800 && codepoint <= 0xDBFF) {
          if (from[0] != '\\' || from[1] != 'u') return false;
          const int second = Hex4(from + 2);
          if (second < 0xDC00 || second > 0xDFFF) return false;
          codepoint = (((codepoint - 0xD800) << 10) |
                       (static_cast<unsigned>(second) - 0xDC00)) +
                      0x10000;
          from += 6;
        }
        to = PutUtf8(to, codepoint);
      } else {
        return false;
      }
      char* run = EndOfPlainRun(from);
      std::memmove(to, from, static_cast<std::size_t>(run - from));
      to += run - from;
      from = run;
    }
    end = to;
    at = from + 1;
    return true;
  }
  // Reads a member's name and its colon, up to the value.
  QuickOutcome Name() {
    if (*at != '"') return QuickOutcome::kUnsure;
    const QuickOutcome name = Text<true>();
    if (name != QuickOutcome::kRead) return name;
    at = SkipSpace(at);
    if (*at != ':') return QuickOutcome::kUnsure;
    at = SkipSpace(at + 1);
    return QuickOutcome::kRead;
  }
  // Passes over a number that the library's parser always accepts: at
  // most 18 digits before any fraction (so no integer overflows into a
  // double), any fraction, and an exponent of at most two digits (it
  // refuses only exponents past 308). Any other number is left to it.
  bool PlainNumber() {
    char* end = at + (*at == '-' ? 1 : 0);
    const char* digits = end;
    if (*end == '0') {
      // A digit after a leading 0 ends the number there, and then the
      // text is no JSON: left to the library's parser to say so.
      ++end;
    } else if (*end >= '1' && *end <= '9') {
      while (*end >= '0' && *end <= '9') ++end;
      if (end - digits > 18) return false;
    } else {
      return false;
    }
    if (*end == '.') {
      ++end;
      if (*end < '0' || *end > '9') return false;
      while (*end >= '0' && *end <= '9') ++end;
    }
    if (*end == 'e' || *end == 'E') {
      ++end;
      if (*end == '+' || *end == '-') ++end;
      const char* exponent = end;
      while (*end >= '0' && *end <= '9') ++end;
      if (end == exponent || end - exponent > 2) return false;
    }
    at = end;
    return true;
  }
  bool Word(const char* word, std::size_t length) {
    // The padding lets a word be compared whole near the NUL.
    if (std::memcmp(at, word, length) != 0) return false;
    at += length;
    return true;
  }

  char* at;
  RequestHandler& handler;
  // Whether each open container is an object (or an array).
  boost::container::small_vector<bool, 16> objects;
};

QuickOutcome QuickReader::Read() {
  constexpr QuickOutcome kRead = QuickOutcome::kRead;
  constexpr QuickOutcome kRefused = QuickOutcome::kRefused;
  constexpr QuickOutcome kUnsure = QuickOutcome::kUnsure;
  at = SkipSpace(at);
  for (;;) {
    // A value starts at `at`. Texts, the most of them, are read where
    // they follow a name or a comma, below.
    if (*at == '"') {
      if (const QuickOutcome text = Text<false>(); text != kRead) return text;
    } else if (*at == '[') {
      if (!handler.StartArray()) return kRefused;
      at = SkipSpace(at + 1);
      if (*at != ']') {
        objects.push_back(false);
        continue;
      }
      ++at;
      if (!handler.EndArray(0)) return kRefused;
    } else if (*at == '{') {
      if (!handler.StartObject()) return kRefused;
      at = SkipSpace(at + 1);
      if (*at != '}') {
        objects.push_back(true);
        if (const QuickOutcome name = Name(); name != kRead) return name;
        continue;
      }
      ++at;
      if (!handler.EndObject(0)) return kRefused;
    } else {
      const bool passed = *at == 't'   ? Word("true", 4)
                          : *at == 'f' ? Word("false", 5)
                          : *at == 'n' ? Word("null", 4)
                                       : PlainNumber();
      if (!passed) return kUnsure;
      if (!handler.Default()) return kRefused;
    }
    // A value ended before `at`: what follows it in its container, the
    // ends of the containers it closes, and the texts that follow.
    for (;;) {
      at = SkipSpace(at);
      if (objects.empty()) return *at == '\0' ? kRead : kUnsure;
      const bool inObject = objects.back();
      if (*at == ',') {
        at = SkipSpace(at + 1);
        if (inObject) {
          if (const QuickOutcome name = Name(); name != kRead) return name;
        }
        if (*at != '"') break;
        if (const QuickOutcome text = Text<false>(); text != kRead) return text;
        continue;
      }
      if (*at != (inObject ? '}' : ']')) return kUnsure;
      ++at;
      objects.pop_back();
      if (!(inObject ? handler.EndObject(0) : handler.EndArray(0))) {
        return kRefused;
      }
    }
  }
}

}  // namespace

bool ReadRequest(const char* text, GroupingRequest& request, Spell& spell,
                 const ReadableItemNames* readable) {
  const std::size_t length = std::strlen(text);
  if (length > kLongestRequest) return false;
  {
    PaddedCopy copy(text, length);
    RequestHandler handler(request, spell, readable, 0);
    switch (QuickReader(copy.data(), handler).Read()) {
      case QuickOutcome::kRead:
        return handler.Complete();
      case QuickOutcome::kRefused:
        return false;
      case QuickOutcome::kUnsure:
        break;
    }
  }
  Empty(request, spell);
  return ReadPlainly(text, length, request, spell, readable);
}

bool ReadRequestPlainly(const char* text, GroupingRequest& request,
                        Spell& spell, const ReadableItemNames* readable) {
  const std::size_t length = std::strlen(text);
  if (length > kLongestRequest) return false;
  return ReadPlainly(text, length, request, spell, readable);
}

}  // namespace orvane
