#include "plugin/request_reader.h"

#include <optional>
#include <vector>

#include <rapidjson/reader.h>

#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"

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
  RequestHandler(GroupingRequest& parsed, Spell& read,
                 const ReadableItemNames* names)
      : request(parsed), spell(read), readable(names) {}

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

  Role Expected() const;
  bool Scalar();
  bool Text(std::string_view text);
  bool NameMember(std::string_view name);
  bool Open(Frame frame) {
    frames.push_back(frame);
    return true;
  }
  bool Close() {
    frames.pop_back();
    return true;
  }
  // Where the texts of the open "Texts" array go; such arrays do not nest
  // (a container inside one is passed over).
  std::vector<std::string>* texts = nullptr;

  GroupingRequest& request;
  Spell& spell;
  const ReadableItemNames* readable;
  std::vector<Frame> frames;
  // Set by each member's name for its value.
  Role memberRole = Role::Passed;
  std::string itemName;
  DataItems* items = nullptr;
  bool groupNamed = false;
  bool spellNamed = false;
  bool extraSpellNamed = false;
  bool extraEpisodeNamed = false;
  bool groupFound = false;
  bool spellFound = false;
};

RequestHandler::Role RequestHandler::Expected() const {
  if (frames.empty()) return Role::Root;
  switch (frames.back()) {
    case Frame::Root:
    case Frame::Spell:
    case Frame::Episode:
      return memberRole;
    case Frame::Episodes:
      return Role::Episode;
    case Frame::Texts:
      return Role::Text;
    case Frame::Passed:
      break;
  }
  return Role::Passed;
}

bool RequestHandler::NameMember(std::string_view name) {
  switch (frames.back()) {
    case Frame::Root:
      memberRole = Role::Passed;
      if (name == "Group") {
        if (!groupNamed) memberRole = Role::Group;
        groupNamed = true;
      } else if (name == "Spell") {
        if (!spellNamed) memberRole = Role::Spell;
        spellNamed = true;
      } else if (name == "ExtraSpellItems") {
        if (!extraSpellNamed) memberRole = Role::ExtraSpellItems;
        extraSpellNamed = true;
      } else if (name == "ExtraEpisodeItems") {
        if (!extraEpisodeNamed) memberRole = Role::ExtraEpisodeItems;
        extraEpisodeNamed = true;
      }
      break;
    case Frame::Spell:
      if (IsEpisodesMember(name)) {
        memberRole = Role::Episodes;
        break;
      }
      items = &spell.items;
      [[fallthrough]];
    case Frame::Episode:
      if (readable != nullptr && !readable->Contains(name)) {
        memberRole = Role::Passed;
      } else {
        memberRole = Role::Item;
        itemName.assign(name);
      }
      break;
    default:
      memberRole = Role::Passed;
      break;
  }
  return true;
}

bool RequestHandler::Scalar() {
  switch (Expected()) {
    case Role::Root:
    case Role::Group:
    case Role::Spell:
    case Role::Episodes:
    case Role::Episode:
      return false;
    default:
      return true;
  }
}

bool RequestHandler::Text(std::string_view text) {
  switch (Expected()) {
    case Role::Group:
      request.group.assign(text);
      groupFound = true;
      return true;
    case Role::Item:
      items->SingleFor(itemName).assign(text);
      return true;
    case Role::Text:
      texts->emplace_back(text);
      return true;
    case Role::Root:
    case Role::Spell:
    case Role::Episodes:
    case Role::Episode:
      return false;
    default:
      return true;
  }
}

bool RequestHandler::StartObject() {
  switch (Expected()) {
    case Role::Root:
      return Open(Frame::Root);
    case Role::Spell:
      spellFound = true;
      return Open(Frame::Spell);
    case Role::Episode:
      items = &spell.episodes.emplace_back().items;
      return Open(Frame::Episode);
    case Role::Group:
    case Role::Episodes:
      return false;
    default:
      return Open(Frame::Passed);
  }
}

bool RequestHandler::StartArray() {
  switch (Expected()) {
    case Role::ExtraSpellItems:
      texts = &request.extraSpellItems.emplace();
      return Open(Frame::Texts);
    case Role::ExtraEpisodeItems:
      texts = &request.extraEpisodeItems.emplace();
      return Open(Frame::Texts);
    case Role::Episodes:
      return Open(Frame::Episodes);
    case Role::Item:
      texts = &items->MultiFor(itemName);
      return Open(Frame::Texts);
    case Role::Root:
    case Role::Group:
    case Role::Spell:
    case Role::Episode:
      return false;
    default:
      return Open(Frame::Passed);
  }
}

// Names the modes and the rule evaluator read that the catalogue lacks.
constexpr std::string_view kUncataloguedNames[] = {
    "SpellId", "GateTriggerField", "GateTriggerPos"};

}  // namespace

void ReadableItemNames::Build(const ReferenceData& data) {
  Clear();
  all = false;
  for (const std::string& name : FieldCatalogue::Names()) names.Add(name);
  for (std::string_view name : kUncataloguedNames) names.Add(name);
  for (const auto& [id, rule] : data.rules) {
    for (const RuleDefinition& row : rule) {
      names.Add(row.dataItem);
      // All-of rows look at the earlier coding of their item too.
      if (row.type == RuleType::AllDataItemInList) {
        names.Add(row.dataItem + "Old");
      }
    }
  }
}

void ReadableItemNames::Clear() {
  all = true;
  names.Clear();
}

bool ReadRequest(const char* text, GroupingRequest& request, Spell& spell,
                 const ReadableItemNames* readable) {
  RequestHandler handler(request, spell, readable);
  rapidjson::Reader reader;
  rapidjson::StringStream stream(text);
  // The iterative parser accepts exactly what the default one does, but
  // keeps no call stack per nesting level: a request of a million "[" must
  // not overflow the host's stack.
  const rapidjson::ParseResult result =
      reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
  return !result.IsError() && handler.Complete();
}

}  // namespace orvane
