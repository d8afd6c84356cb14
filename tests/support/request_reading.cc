/*
 * Turns the outcome of two readers of the same request into texts that can be compared as strings.
 * ReadBothWays gives each reader its own request and spell, and DescribeReading writes each pair
 * out through the Add helpers.
 */
#include "tests/support/request_reading.h"

#include <string_view>

namespace orvane::testing {
namespace {

// The length in front keeps neighbours apart: "a" and "b" give `1:a 1:b `, the single text "a 1:b"
// gives `5:a 1:b `.
void AddText(std::string& to, std::string_view text) {
  to += std::to_string(text.size());
  to += ':';
  to += text;
  to += ' ';
}

// Single items come before multi items, so how the two kinds were interleaved does not show.
void AddItems(std::string& to, const DataItems& items) {
  items.single.ForEach([&](const auto& entry) {
    to += "single ";
    AddText(to, entry.first);
    AddText(to, entry.second);
    to += '\n';
  });
  items.multi.ForEach([&](const auto& entry) {
    to += "multi ";
    AddText(to, entry.first);
    to += std::to_string(entry.second.size());
    to += ": ";
    for (const std::string& text : entry.second) AddText(to, text);
    to += '\n';
  });
}

void AddList(std::string& to, std::string_view name,
             const std::optional<std::vector<std::string>>& list) {
  to += name;
  // An absent list must differ from an empty one, which is written as `0: `.
  if (!list) {
    to += " absent\n";
    return;
  }
  to += ' ';
  to += std::to_string(list->size());
  to += ": ";
  for (const std::string& text : *list) AddText(to, text);
  to += '\n';
}

}  // namespace

std::string DescribeReading(bool read, const GroupingRequest& request,
                            const Spell& spell) {
  // What a request that is not read leaves behind is nobody's business.
  if (!read) return "not read\n";
  std::string to = "read\ngroup ";
  AddText(to, request.group);
  to += '\n';
  AddList(to, "ExtraSpellItems", request.extraSpellItems);
  AddList(to, "ExtraEpisodeItems", request.extraEpisodeItems);
  to += "spell\n";
  AddItems(to, spell.items);
  for (const Episode& episode : spell.episodes) {
    // Written even for an episode without items, so that the number of episodes shows.
    to += "episode\n";
    AddItems(to, episode.items);
  }
  return to;
}

Readings ReadBothWays(const char* text, Spell& recycled,
                      const ReadableItemNames* readable) {
  Readings readings;
  recycled.Recycle();
  GroupingRequest quickRequest;
  const bool quick = ReadRequest(text, quickRequest, recycled, readable);
  readings.quick = DescribeReading(quick, quickRequest, recycled);
  // A new spell has no leftovers, so anything that survives Recycle can show only in the quick
  // text, as a difference.
  Spell fresh;
  GroupingRequest plainRequest;
  const bool plain = ReadRequestPlainly(text, plainRequest, fresh, readable);
  readings.plain = DescribeReading(plain, plainRequest, fresh);
  return readings;
}

}  // namespace orvane::testing
