/*
 * Ranks service line codes and translates the winner. Both selections share RankCodes, which
 * carries the best rank so far in `best`, and write "DominantServiceLine"; the programme and
 * output code steps then look that item up. Ranking and the programme lookup need the original
 * codes, so a caller has to run them before the steps that replace codes by output codes. A failed
 * lookup leaves the value already in the record.
 */
#include "modes/dominance.h"

#include <algorithm>

#include "records/grouping_record.h"
#include "rules/grouping_observer.h"

namespace orvane {
namespace {

// Keeps the first code of strictly greater rank than `best`.
void RankCodes(const NamedList& ranks, const std::vector<std::string>& codes,
               int32_t& best, GroupingRecord& record,
               GroupingObserver* observer, const char* level,
               std::size_t episode) {
  for (const std::string& code : codes) {
    auto it = ranks.find(code);
    // `best` belongs to the caller and survives between calls: after an episode that reached 5, a
    // later episode's code of rank 5 does not lead, and one of rank 6 does.
    const bool leads = it != ranks.end() && it->second > best;
    if (observer != nullptr) {
      observer->DominanceCandidate(level, episode, code,
                                   it == ranks.end() ? nullptr : &it->second,
                                   leads);
    }
    if (leads) {
      record.items.SingleFor("DominantServiceLine") = code;
      best = it->second;
    }
  }
}

}  // namespace

bool SelectEpisodeDominantServiceLine(const NamedList* ranks, Episode& episode,
                                      GroupingObserver* observer) {
  if (ranks == nullptr) return false;
  int32_t best = -1;
  // Looked up without creating, so an episode lacking the item still lacks it afterwards.
  if (const auto* codes = episode.items.FindMulti("ServiceLine")) {
    RankCodes(*ranks, *codes, best, episode, observer, "episode", 0);
  }
  return best >= 0;
}

bool SelectSpellDominantServiceLine(const NamedList* ranks, Spell& spell,
                                    GroupingObserver* observer) {
  if (ranks == nullptr || spell.episodes.empty()) return false;
  int32_t best = -1;
  for (std::size_t index = 0; index < spell.episodes.size(); ++index) {
    const Episode& episode = spell.episodes[index];
    const std::string* csNum = episode.items.FindSingle("CSNum");
    // The emptiness test has to come first, since back() on an empty string is undefined.
    if (csNum != nullptr && !csNum->empty() && csNum->back() == '=') {
      if (observer != nullptr) {
        observer->DominanceEpisodeSkipped(index, "its CSNum ends in \"=\"");
      }
      continue;
    }
    const auto* codes = episode.items.FindMulti("ServiceLine");
    if (codes == nullptr) {
      if (observer != nullptr) {
        observer->DominanceEpisodeSkipped(index, "it has no service lines");
      }
      continue;
    }
    RankCodes(*ranks, *codes, best, spell, observer, "spell", index);
  }
  return best >= 0;
}

bool SetDominantNpoc(const ServiceLineMap* serviceLineToNpoc,
                     GroupingRecord& record, GroupingObserver* observer) {
  if (serviceLineToNpoc == nullptr) return false;
  // Creates an empty item when no dominant line was chosen; the lookup then runs with the empty
  // string.
  const std::string& dominant = record.items.SingleFor("DominantServiceLine");
  auto it = serviceLineToNpoc->find(dominant);
  if (observer != nullptr) {
    observer->ProgrammeOfCare(
        record, dominant,
        it == serviceLineToNpoc->end() ? nullptr : &it->second);
  }
  if (it != serviceLineToNpoc->end()) {
    record.items.SingleFor("DominantNpoc") = it->second;
  }
  return true;
}

bool MapDominantServiceLine(const ServiceLineMap* serviceLineToOutputCode,
                            GroupingRecord& record,
                            GroupingObserver* observer) {
  if (serviceLineToOutputCode == nullptr) return false;
  // A reference into the record, so the assignment below changes the item itself. The observer is
  // called before that and still sees the original code.
  std::string& dominant = record.items.SingleFor("DominantServiceLine");
  auto it = serviceLineToOutputCode->find(dominant);
  if (observer != nullptr) {
    observer->OutputCode(
        record, dominant,
        it == serviceLineToOutputCode->end() ? nullptr : &it->second);
  }
  if (it != serviceLineToOutputCode->end()) dominant = it->second;
  return true;
}

bool FinaliseServiceLines(const ServiceLineMap* serviceLineToOutputCode,
                          Episode& episode) {
  if (serviceLineToOutputCode == nullptr) return false;
  auto& codes = episode.items.MultiFor("ServiceLine");
  for (std::string& code : codes) {
    auto it = serviceLineToOutputCode->find(code);
    if (it != serviceLineToOutputCode->end()) code = it->second;
  }
  // Sorting has to follow the mapping, because the order is that of the output codes. std::string
  // compares bytes as unsigned, so non-ASCII bytes come after ASCII ones.
  std::sort(codes.begin(), codes.end());
  return true;
}

}  // namespace orvane
