// The summary of `orvane compare`, readable or as JSON.

#include <algorithm>

#include <rapidjson/prettywriter.h>

#include "tools/io/json_text.h"
#include "tools/io/run_figures.h"
#include "tools/io/shown_text.h"

namespace orvane::cli {
namespace {

// %llu takes exactly unsigned long long, while uint64_t is unsigned long on some platforms, so a
// count is cast here before it reaches fprintf.
unsigned long long Shown(uint64_t value) {
  return static_cast<unsigned long long>(value);
}

// An empty key would leave nothing after the count, so the readable lines say (none); the JSON
// writes its keys through Text instead.
std::string Named(const std::string& key) {
  return key.empty() ? "(none)" : ShownText(key);
}

// The moves between two different values, largest first.
std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> Changes(
    const Moves& moves, bool unchangedToo) {
  std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> sorted;
  for (const auto& move : moves) {
    // A pair with the same value on both sides stands for spells that kept it. PrintMoves leaves
    // those out; MovesArray asks for them with unchangedToo.
    if (unchangedToo || move.first.first != move.first.second) {
      sorted.push_back(move);
    }
  }
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

uint64_t Total(const Counts& counts) {
  uint64_t total = 0;
  for (const auto& entry : counts) total += entry.second;
  return total;
}

// The heading carries the sum of the counts, not the number of keys: counts of 3 and 2 print 5
// above two lines. With no counts the heading is still printed, with 0.
void PrintCounts(std::FILE* out, const char* title, const Counts& counts) {
  std::fprintf(out, "orvane: %s: %llu\n", title, Shown(Total(counts)));
  for (const auto& [key, count] : Largest(counts)) {
    std::fprintf(out, "  %8llu  %s\n", Shown(count), Named(key).c_str());
  }
}

void PrintMoves(std::FILE* out, const char* title, const Moves& moves) {
  const auto changes = Changes(moves, false);
  uint64_t total = 0;
  // Summed after the unchanged pairs are dropped: with A to A 10, A to B 3 and B to A 1, the
  // heading says 4 and the lines below show 3, then 1.
  for (const auto& change : changes) total += change.second;
  std::fprintf(out, "orvane: spells whose %s moved, old -> new: %llu\n", title,
               Shown(total));
  for (const auto& [move, count] : changes) {
    std::fprintf(out, "  %8llu  %s -> %s\n", Shown(count),
                 Named(move.first).c_str(), Named(move.second).c_str());
  }
}

using Writer =
    rapidjson::PrettyWriter<JsonText, rapidjson::UTF8<>, rapidjson::UTF8<>,
                            ThrowingJsonAllocator>;

// Texts from outside (file names, codes, error fields) as every summary
// shows them: a JSON document of valid UTF-8, without control bytes.
void Text(Writer& writer, const std::string& text) {
  const std::string shown = ShownText(text);
  writer.String(shown.data(), static_cast<rapidjson::SizeType>(shown.size()));
}

void Number(Writer& writer, const char* key, uint64_t value) {
  writer.Key(key);
  writer.Uint64(value);
}

// A string written where the object expects a name becomes that name, so Text can stand in for Key
// here; the count has to follow at once to be its value.
void CountsObject(Writer& writer, const char* key, const Counts& counts) {
  writer.Key(key);
  writer.StartObject();
  for (const auto& [name, count] : Largest(counts)) {
    Text(writer, name);
    writer.Uint64(count);
  }
  writer.EndObject();
}

// Unlike the printed moves, these include the unchanged pairs, with Old equal to New, so the
// Spells of one array add up to every move counted.
void MovesArray(Writer& writer, const char* key, const Moves& moves) {
  writer.Key(key);
  writer.StartArray();
  for (const auto& [move, count] : Changes(moves, true)) {
    writer.StartObject();
    writer.Key("Old");
    Text(writer, move.first);
    writer.Key("New");
    Text(writer, move.second);
    Number(writer, "Spells", count);
    writer.EndObject();
  }
  writer.EndArray();
}

void GroupObject(Writer& writer, const char* key, const GroupFigures& group) {
  writer.Key(key);
  writer.StartObject();
  Number(writer, "Answers", group.answers);
  Number(writer, "EpisodesWithErrors", group.episodesWithErrors);
  CountsObject(writer, "EpisodeErrors", group.episodeErrors);
  CountsObject(writer, "SpellErrors", group.spellErrors);
  CountsObject(writer, "DominantServiceLines", group.dominant);
  CountsObject(writer, "DominantNpocs", group.programmes);
  writer.EndObject();
}

}  // namespace

// Sorts a copy, and stably, so that equal counts keep their order in Counts: if that yields a 2, b
// 5, c 2, the result is b, a, c.
std::vector<std::pair<std::string, uint64_t>> Largest(const Counts& counts) {
  std::vector<std::pair<std::string, uint64_t>> sorted(counts.begin(),
                                                       counts.end());
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

// figures.groups must not be empty: its first entry is taken as the old side and its last as the
// new. The JSON branch returns before the readable one, so only one form is written.
void PrintCompareSummary(const RunFigures& figures, bool json, std::FILE* out) {
  const CompareFigures& compare = figures.compare;
  const GroupFigures& old = figures.groups.front();
  if (json) {
    JsonText text;
    Writer writer(text);
    writer.StartObject();
    writer.Key("Partial");
    writer.Bool(!figures.stopped.empty());
    writer.Key("Stopped");
    Text(writer, figures.stopped);
    writer.Key("Input");
    Text(writer, figures.input);
    writer.Key("References");
    writer.StartArray();
    for (const ReferenceVersion& reference : figures.references) {
      writer.StartObject();
      writer.Key("Folder");
      Text(writer, reference.folder);
      writer.Key("Fingerprint");
      Text(writer, reference.fingerprint);
      writer.EndObject();
    }
    writer.EndArray();
    Number(writer, "Spells", old.spells);
    Number(writer, "Episodes", old.episodes);
    Number(writer, "Problems", old.problems);
    Number(writer, "Compared", compare.compared);
    // Derived rather than counted, here and in the readable form: 100 compared and 7 changed give
    // 93. The subtraction is unsigned, so changed must not exceed compared.
    Number(writer, "Unchanged", compare.compared - compare.changed);
    Number(writer, "Changed", compare.changed);
    Number(writer, "EpisodesChanged", compare.episodesChanged);
    MovesArray(writer, "DominantServiceLineMoves", compare.serviceLineMoves);
    MovesArray(writer, "DominantNpocMoves", compare.programmeMoves);
    CountsObject(writer, "ServiceLinesGained", compare.serviceLinesGained);
    CountsObject(writer, "ServiceLinesLost", compare.serviceLinesLost);
    CountsObject(writer, "ErrorsGained", compare.errorsGained);
    CountsObject(writer, "ErrorsLost", compare.errorsLost);
    GroupObject(writer, "Old", old);
    GroupObject(writer, "New", figures.groups.back());
    writer.EndObject();
    // The document is built whole in memory and reaches the output only here, after its root
    // object is closed.
    std::fprintf(out, "%s\n", text.GetString());
    return;
  }
  if (!figures.stopped.empty()) {
    std::fprintf(out,
                 "orvane: partial: %s; the figures below count only what "
                 "was read before the run stopped\n",
                 ShownText(figures.stopped).c_str());
  }
  const char* sides[] = {"old", "new"};
  // Bounded by two as well as by the list, since there are just two labels in sides; the JSON
  // lists every reference.
  for (std::size_t i = 0; i < figures.references.size() && i < 2; ++i) {
    std::fprintf(out, "orvane: %s reference data %s, %s\n", sides[i],
                 ShownText(figures.references[i].folder).c_str(),
                 figures.references[i].fingerprint.c_str());
  }
  std::fprintf(out,
               "orvane: %llu spells and %llu episodes read, %llu with "
               "problems (reported above)\n",
               Shown(old.spells), Shown(old.episodes), Shown(old.problems));
  std::fprintf(out,
               "orvane: %llu spells compared: %llu unchanged, %llu changed "
               "(%llu episodes)\n",
               Shown(compare.compared),
               Shown(compare.compared - compare.changed),
               Shown(compare.changed), Shown(compare.episodesChanged));
  // The errors and dominant counts of each side, which GroupObject writes, are in the JSON alone;
  // the readable form ends with what differs between the sides.
  PrintMoves(out, "dominant service line", compare.serviceLineMoves);
  PrintMoves(out, "dominant programme of care", compare.programmeMoves);
  PrintCounts(out, "service lines gained by episodes",
              compare.serviceLinesGained);
  PrintCounts(out, "service lines lost by episodes", compare.serviceLinesLost);
  PrintCounts(out, "errors gained", compare.errorsGained);
  PrintCounts(out, "errors lost", compare.errorsLost);
}

}  // namespace orvane::cli
