#include "plugin/request_reader.h"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <rapidjson/reader.h>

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

bool RequestHandler::NameMember(std::string_view name) {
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

bool RequestHandler::Text(std::string_view text) {
  if (next == Role::Text) {
    texts->emplace_back(text);
    return true;
  }
  if (next == Role::Item) {
    SetText(items->SingleFor(ItemName()), text);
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
// of RequestHandler's fixed name size wherever it stands.
constexpr std::size_t kTextPadding = 32;

// One reading of the whole request; `depthLimit` as for RequestHandler.
// The parser reads a copy of the text in place: it then decodes each text
// where it stands instead of copying it onto its own stack, which costs
// more than the copy of the whole request.
template <unsigned kFlags>
bool ReadWith(const char* text, GroupingRequest& request, Spell& spell,
              const ReadableItemNames* readable, std::size_t depthLimit,
              bool& tooDeep) {
  const std::size_t length = std::strlen(text) + 1;
  char onStack[kStackCopy + kTextPadding];
  std::unique_ptr<char[]> onHeap;
  char* copy = onStack;
  if (length > kStackCopy) {
    onHeap = std::make_unique<char[]>(length + kTextPadding);
    copy = onHeap.get();
  }
  std::memcpy(copy, text, length);
  std::memset(copy + length, 0, kTextPadding);
  RequestHandler handler(request, spell, readable, depthLimit);
  JsonReader reader;
  rapidjson::InsituStringStream stream(copy);
  const rapidjson::ParseResult result =
      reader.Parse<kFlags | rapidjson::kParseInsituFlag>(stream, handler);
  tooDeep = handler.TooDeep();
  return !result.IsError() && handler.Complete();
}

}  // namespace

bool ReadRequest(const char* text, GroupingRequest& request, Spell& spell,
                 const ReadableItemNames* readable) {
  bool tooDeep = false;
  const bool read = ReadWith<rapidjson::kParseDefaultFlags>(
      text, request, spell, readable, kRecursiveDepth, tooDeep);
  if (!tooDeep) return read;
  request = GroupingRequest();
  spell.items = DataItems();
  spell.episodes.clear();
  return ReadWith<rapidjson::kParseIterativeFlag>(text, request, spell,
                                                  readable, 0, tooDeep);
}

}  // namespace orvane
