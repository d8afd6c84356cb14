#include "plugin/request_reader.h"

#include "records/grouping_record.h"

namespace orvane {
namespace {

constexpr std::string_view kEpisodesPrefix = "Episodes";

std::string_view TextOf(const rapidjson::Value& value) {
  return std::string_view(value.GetString(), value.GetStringLength());
}

// A text replaces an earlier value of the same name; an array appends its
// texts. Other values are not stored: a number is not a text.
void ReadItem(const rapidjson::Value::Member& member, DataItems& items) {
  const std::string_view name = TextOf(member.name);
  if (member.value.IsString()) {
    items.SingleFor(name).assign(TextOf(member.value));
  } else if (member.value.IsArray()) {
    auto& list = items.MultiFor(name);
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

}  // namespace

bool ReadRequest(const rapidjson::Document& document, GroupingRequest& request,
                 Spell& spell) {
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
          ReadItem(item, episode.items);
        }
      }
    } else {
      ReadItem(member, spell.items);
    }
  }
  return true;
}

}  // namespace orvane
