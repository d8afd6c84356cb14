#include "modes/dominance.h"

#include <algorithm>

#include "records/grouping_record.h"

namespace orvane {
namespace {

// Keeps the first code of strictly greater rank than `best`.
void RankCodes(const NamedList& ranks, const std::vector<std::string>& codes,
               int32_t& best, GroupingRecord& record) {
  for (const std::string& code : codes) {
    auto it = ranks.find(code);
    if (it != ranks.end() && it->second > best) {
      record.items.SingleFor("DominantServiceLine") = code;
      best = it->second;
    }
  }
}

}  // namespace

bool SelectEpisodeDominantServiceLine(const NamedList* ranks,
                                      Episode& episode) {
  if (ranks == nullptr) return false;
  int32_t best = -1;
  if (const auto* codes = episode.items.FindMulti("ServiceLine")) {
    RankCodes(*ranks, *codes, best, episode);
  }
  return best >= 0;
}

bool SelectSpellDominantServiceLine(const NamedList* ranks, Spell& spell) {
  if (ranks == nullptr || spell.episodes.empty()) return false;
  int32_t best = -1;
  for (const Episode& episode : spell.episodes) {
    const std::string* csNum = episode.items.FindSingle("CSNum");
    if (csNum != nullptr && !csNum->empty() && csNum->back() == '=') continue;
    const auto* codes = episode.items.FindMulti("ServiceLine");
    if (codes == nullptr) continue;
    RankCodes(*ranks, *codes, best, spell);
  }
  return best >= 0;
}

bool SetDominantNpoc(const ServiceLineMap* serviceLineToNpoc,
                     GroupingRecord& record) {
  if (serviceLineToNpoc == nullptr) return false;
  const std::string& dominant = record.items.SingleFor("DominantServiceLine");
  auto it = serviceLineToNpoc->find(dominant);
  if (it != serviceLineToNpoc->end()) {
    record.items.SingleFor("DominantNpoc") = it->second;
  }
  return true;
}

bool MapDominantServiceLine(const ServiceLineMap* serviceLineToOutputCode,
                            GroupingRecord& record) {
  if (serviceLineToOutputCode == nullptr) return false;
  std::string& dominant = record.items.SingleFor("DominantServiceLine");
  auto it = serviceLineToOutputCode->find(dominant);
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
  std::sort(codes.begin(), codes.end());
  return true;
}

}  // namespace orvane
