#include "plugin/request_reader.h"


#include "records/field_catalogue.h"
#include "records/grouping_record.h"
#include "referencedata/reference_data.h"

namespace orvane {
namespace {

constexpr std::string_view kEpisodesPrefix = "Episodes";

std::string_view TextOf(const rapidjson::Value& value) {
  return std::string_view(value.GetString(), value.GetStringLength());
}

// A text replaces an earlier value of the same name; an array appends its
// texts. Other values are not stored: a number is not a text.
void ReadItem(const rapidjson::Value::Member& member, DataItems& items,
              const ReadableItemNames* readable) {
  const std::string_view name = TextOf(member.name);
  if (member.value.IsString()) {
    if (readable != nullptr && !readable->Contains(name)) return;
    items.SingleFor(name).assign(TextOf(member.value));
  } else if (member.value.IsArray()) {
    if (readable != nullptr && !readable->Contains(name)) return;
    auto& list = items.MultiFor(name);
    list.reserve(list.size() + member.value.Size());
    for (const auto& element : member.value.GetArray()) {
      if (element.IsString()) list.emplace_back(TextOf(element));
    }
  }
}

bool IsEpisodesMember(std::string_view name) {
  return name.substr(0, kEpisodesPrefix.size()) == kEpisodesPrefix;
}

bool EpisodesReadable(const rapidjson::Value& spellObject) {
  for (const auto& member : spellObject.GetObject()) {
    if (!IsEpisodesMember(TextOf(member.name))) continue;
    if (!member.value.IsArray()) return false;
    for (const auto& element : member.value.GetArray()) {
      if (!element.IsObject()) return false;
    }
  }
  return true;
}

const rapidjson::Value* ArrayMember(const rapidjson::Value& object,
                                    const char* name) {
  auto it = object.FindMember(name);
  return it != object.MemberEnd() && it->value.IsArray() ? &it->value : nullptr;
}

std::size_t CountEpisodes(const rapidjson::Value& spellObject) {
  std::size_t count = 0;
  for (const auto& member : spellObject.GetObject()) {
    if (IsEpisodesMember(TextOf(member.name))) count += member.value.Size();
  }
  return count;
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

bool ReadRequest(const rapidjson::Document& document, GroupingRequest& request,
                 Spell& spell, const ReadableItemNames* readable) {
  if (!document.IsObject()) return false;
  auto group = document.FindMember("Group");
  if (group == document.MemberEnd() || !group->value.IsString()) return false;
  auto spellMember = document.FindMember("Spell");
  if (spellMember == document.MemberEnd() || !spellMember->value.IsObject()) {
    return false;
  }
  const rapidjson::Value& spellObject = spellMember->value;
  if (!EpisodesReadable(spellObject)) return false;

  request.group = TextOf(group->value);
  request.extraSpellItems = ArrayMember(document, "ExtraSpellItems");
  request.extraEpisodeItems = ArrayMember(document, "ExtraEpisodeItems");

  // Episodes are only added here, before any mode runs, and the list is
  // never resized afterwards.
  spell.episodes.reserve(CountEpisodes(spellObject));
  for (const auto& member : spellObject.GetObject()) {
    if (IsEpisodesMember(TextOf(member.name))) {
      for (const auto& element : member.value.GetArray()) {
        Episode& episode = spell.episodes.emplace_back();
        for (const auto& item : element.GetObject()) {
          ReadItem(item, episode.items, readable);
        }
      }
    } else {
      ReadItem(member, spell.items, readable);
    }
  }
  return true;
}

}  // namespace orvane
