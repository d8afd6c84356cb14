/*
 * Finds, for the columns a plan left unread, the missing field each one probably stands for, and
 * words the lines and rules that tell the user. Judge runs the steps from the surest evidence to
 * the weakest: the key, the resemblances, then the guesses. They share the plan's unread entries,
 * where a filled `field` or a set `leftOut` takes an entry out of the later steps, and `claimed`,
 * which keeps a field from being given away again. Say runs last, as it reports what the others
 * wrote there.
 */
#include <algorithm>
#include <iterator>
#include <map>

#include "tools/io/header_planner.h"

namespace orvane::cli::header_planning {

Planner::Verdict Planner::Judge(Planned& plan) const {
  Verdict verdict;
  const std::size_t keySuggested = JudgeKey(plan, verdict);
  std::vector<std::string> missing;
  for (const std::string& field : mode.names) {
    if (plan.supplied.count(field) == 0) missing.push_back(field);
  }
  // The column suggested as the key is marked as left out, so that no later step also offers it as
  // a field and the user is not given two rules for one column.
  for (Unread& unread : plan.unread) {
    if (unread.columns.front() == keySuggested) unread.leftOut = true;
  }
  std::set<std::string> claimed;
  ResembleInTurn(plan, missing, claimed);
  GuessCodeFamilies(plan, missing, claimed);
  GuessRequiredByStart(plan, claimed, keySuggested);
  GuessByShippedPart(plan, missing, claimed, keySuggested);
  Say(plan, claimed, keySuggested, verdict);
  return verdict;
}

// With the key found, the answer is the column count, which equals no column's position, so later
// comparisons with it simply fail. A missing key does not set `mismatch`; it shows in the line and
// in either a rule or a cleared `mendable`.
std::size_t Planner::JudgeKey(const Planned& plan, Verdict& verdict) const {
  std::size_t keySuggested = headers.size();
  if (!plan.keyFound) {
    keySuggested = KeyLookalike();
    std::string line = "no spell key column \"" + keyColumn +
                       "\" (name it with --spell-key or spell_key=)";
    if (keySuggested != headers.size()) {
      const std::string& name = headers[keySuggested];
      line += "; did you mean \"" + name + "\"? --spell-key " +
              ShellWord(name) + " or --column " +
              ShellWord(name + "=" + keyColumn) + " reads it";
      verdict.rules.push_back(name + "=" + keyColumn);
    } else {
      verdict.mendable = false;
    }
    verdict.lines.push_back(std::move(line));
  }
  return keySuggested;
}

void Planner::ResembleInTurn(Planned& plan,
                             const std::vector<std::string>& missing,
                             std::set<std::string>& claimed) const {
  struct Proposal {
    std::size_t unread = 0;
    std::size_t score = 0;
    std::string rule;
  };
  for (int rule = 0; rule < kResemblances; ++rule) {
    // A column that resembles no field under a rule resembles none when
    // fewer are left, so only those that lost a field try again.
    std::vector<std::size_t> trying;
    for (std::size_t u = 0; u < plan.unread.size(); ++u) {
      if (!plan.unread[u].leftOut && plan.unread[u].field.empty()) {
        trying.push_back(u);
      }
    }
    // Each round ends with fewer columns trying: one that proposes nothing drops out, and each
    // field proposed is given to one column, which drops out too. The losers go round again with
    // those fields claimed, and may then propose another.
    while (!trying.empty()) {
      std::map<std::string, Proposal> best;
      std::vector<std::size_t> proposing;
      for (const std::size_t u : trying) {
        Unread& unread = plan.unread[u];
        Proposal proposal;
        const std::string field =
            Resemble(rule, unread, missing, claimed, proposal.rule);
        if (field.empty()) continue;
        proposing.push_back(u);
        proposal.unread = u;
        proposal.score = LettersInOrder(field, unread.name);
        const auto [entry, added] = best.emplace(field, proposal);
        // `trying` is in the order of the entries and the comparison is strict, so the earlier
        // column keeps the field on a tie. The emplace copied the proposal, which is therefore
        // still whole to be moved here.
        if (!added && proposal.score > entry->second.score) {
          entry->second = std::move(proposal);
        }
      }
      for (auto& [field, proposal] : best) {
        plan.unread[proposal.unread].field = field;
        plan.unread[proposal.unread].rule = std::move(proposal.rule);
        claimed.insert(field);
      }
      trying.clear();
      for (const std::size_t u : proposing) {
        if (plan.unread[u].field.empty()) trying.push_back(u);
      }
    }
    // This has to come before the next resemblance. A family whose field went to a column before
    // it is still without one here, and a weaker rule could read it as something else.
    if (rule == kShipped) Follow(plan, missing);
  }
}

void Planner::GuessCodeFamilies(Planned& plan,
                                const std::vector<std::string>& missing,
                                std::set<std::string>& claimed) const {
  for (Unread& unread : plan.unread) {
    if (!unread.family || unread.leftOut || !unread.field.empty()) continue;
    std::string chosen;
    std::size_t most = 0;
    for (const std::string& field : missing) {
      if (mode.multi.count(field) == 0 || claimed.count(field) != 0) continue;
      const std::size_t score = CommonStart(Letters(field), unread.name);
      // The first free field is taken even at a score of 0, and a later one must beat it. OPERTN
      // shares no first letter with Diagnosis or Procedure, so both score 0 and the one earlier in
      // the mode stays.
      if (chosen.empty() || score > most) {
        chosen = field;
        most = score;
      }
    }
    // With no multi-valued field free, the family stays unread.
    if (chosen.empty()) continue;
    unread.field = chosen;
    unread.rule = FamilyFrom(headers[unread.columns.front()]) + "=" + chosen;
    claimed.insert(chosen);
  }
}

void Planner::GuessRequiredByStart(Planned& plan,
                                   std::set<std::string>& claimed,
                                   std::size_t keySuggested) const {
  for (const std::string& field : mode.required) {
    // Multi-valued fields are passed over here, and families below, as this guess pairs one column
    // with one single-valued field.
    if (plan.supplied.count(field) != 0 || claimed.count(field) != 0 ||
        mode.multi.count(field) != 0) {
      continue;
    }
    const std::string theirs = Letters(field);
    Unread* chosen = nullptr;
    std::size_t most = 0;
    for (Unread& unread : plan.unread) {
      if (unread.family || unread.leftOut || !unread.field.empty() ||
          unread.columns.front() == keySuggested) {
        continue;
      }
      const std::string letters = Letters(unread.name);
      // The length tests are needed because compare stops at the end of a shorter string: two
      // names of the same two letters would pass as equal. PROVIDER3 and PROCODET pass on "pro",
      // and the letters held in order then decide between several such columns.
      if (letters.size() < kLettersThatTell ||
          theirs.size() < kLettersThatTell ||
          letters.compare(0, kLettersThatTell, theirs, 0, kLettersThatTell) !=
              0) {
        continue;
      }
      const std::size_t score = LettersInOrder(field, unread.name);
      if (chosen == nullptr || score > most) {
        chosen = &unread;
        most = score;
      }
    }
    if (chosen != nullptr) {
      chosen->field = field;
      chosen->rule = headers[chosen->columns.front()] + "=" + field;
      claimed.insert(field);
    }
  }
}

void Planner::GuessByShippedPart(Planned& plan,
                                 const std::vector<std::string>& missing,
                                 std::set<std::string>& claimed,
                                 std::size_t keySuggested) const {
  for (Unread& unread : plan.unread) {
    if (unread.family || unread.leftOut || !unread.field.empty() ||
        unread.columns.front() == keySuggested) {
      continue;
    }
    const std::string field = ShippedPart(unread, missing, claimed);
    if (field.empty()) continue;
    // The claim is made at once, so when two columns hold a name for the same field, the earlier
    // entry gets it.
    unread.field = field;
    unread.rule = headers[unread.columns.front()] + "=" + field;
    claimed.insert(field);
  }
}

void Planner::Say(const Planned& plan, const std::set<std::string>& claimed,
                  std::size_t keySuggested, Verdict& verdict) const {
  std::string notRead;
  std::size_t unnamed = 0;
  std::size_t named = 0;
  for (const Unread& unread : plan.unread) {
    // JudgeKey has already spoken of this column.
    if (unread.columns.front() == keySuggested) continue;
    const std::string& first = headers[unread.columns.front()];
    const std::string& last = headers[unread.columns.back()];
    if (unread.field.empty()) {
      // A wide extract's other columns would make a line of thousands.
      if (named == kNotReadNamed) {
        ++unnamed;
        continue;
      }
      // A family counts as one name here, however many columns it has. With 25 entries unread, 20
      // are named and the line ends in "and 5 more".
      ++named;
      notRead += (notRead.empty() ? "\"" : ", \"") + first + "\"";
      if (unread.columns.size() > 1) notRead += " to \"" + last + "\"";
      continue;
    }
    verdict.mismatch = true;
    verdict.rules.push_back(unread.rule);
    std::string line;
    // A family of one column is worded as a column too; its name without the number differs from
    // the header, so "read as" shows it.
    if (unread.columns.size() == 1) {
      line = "column " + std::to_string(unread.columns.front() + 1) + " \"" +
             first + "\"";
      if (unread.name != first) line += " (read as \"" + unread.name + "\")";
      line += " looks like \"" + unread.field +
              "\", which no column supplies; --column " +
              ShellWord(unread.rule) + " reads it";
    } else {
      // For 24 columns from position 4 on, this says "the 24 columns "OPERTN_01" to "OPERTN_24" (5
      // to 28, read as "OPERTN")". Columns numbered alike are not read under their shared name, so
      // that part is dropped for them.
      line = "the " + std::to_string(unread.columns.size()) + " columns \"" +
             first + "\" to \"" + last + "\" (" +
             std::to_string(unread.columns.front() + 1) + " to " +
             std::to_string(unread.columns.back() + 1) +
             (unread.numbered ? std::string()
                              : ", read as \"" + unread.name + "\"") +
             ") look like \"" + unread.field +
             "\", which no column supplies; --column " +
             ShellWord(unread.rule) + " reads them";
    }
    verdict.lines.push_back(std::move(line));
  }
  for (const std::string& field : mode.required) {
    if (plan.supplied.count(field) != 0 || claimed.count(field) != 0) {
      continue;
    }
    // No column resembles the field, so there is no rule to offer, and one such field makes the
    // whole verdict unmendable.
    verdict.mismatch = true;
    verdict.mendable = false;
    verdict.lines.push_back("no column supplies \"" + field +
                            "\", which mode " + mode.mode + " requires");
  }
  if (unnamed > 0) {
    notRead += " and " + std::to_string(unnamed) + " more";
  }
  // Unread columns alone leave `mismatch` as it is, so they do not stop a run.
  if (!notRead.empty()) {
    verdict.lines.push_back("not read, as mode " + mode.mode +
                            " has no field like them: " + notRead);
  }
}

void Planner::Follow(Planned& plan,
                     const std::vector<std::string>& missing) const {
  const bool followable = std::any_of(
      plan.unread.begin(), plan.unread.end(), [&](const Unread& column) {
        return !column.family && mode.multi.count(column.field) != 0;
      });
  if (!followable) return;
  std::set<std::string> followed;
  for (Unread& family : plan.unread) {
    if (!family.family || family.leftOut || !family.field.empty()) continue;
    // The field is already claimed by the single column, which is why Resemble refused it to the
    // family. This test asks for that claim instead: primary_diagnosis at position 3 lets a family
    // starting at 4 follow, but not one starting at 2. `followed` then closes the field to further
    // families.
    auto open = [&](const std::string& field) {
      if (std::find(missing.begin(), missing.end(), field) == missing.end() ||
          mode.multi.count(field) == 0 || followed.count(field) != 0) {
        return false;
      }
      return std::any_of(
          plan.unread.begin(), plan.unread.end(), [&](const Unread& other) {
            return !other.family && other.field == field &&
                   other.columns.front() < family.columns.front();
          });
    };
    std::string reading;
    bool leftOut = false;
    const std::string field = Shipped(family, open, reading, leftOut);
    if (field.empty()) continue;
    family.field = field;
    family.rule = reading;
    followed.insert(field);
  }
}

// The template is defined here because only Follow and Resemble, in this file, use it; a use
// elsewhere would find no definition. A family is looked up by the header of its first column.
template <typename Open>
std::string Planner::Shipped(const Unread& unread, const Open& open,
                             std::string& reading, bool& leftOut) const {
  const std::string& header = headers[unread.columns.front()];
  bool ruled = false;
  for (const ShippedMapping& shipped : mappings) {
    const ColumnMapping::Match match = shipped.mapping.Rename(header);
    if (!match.ruled) continue;
    ruled = true;
    // Leaving out is only noted, as a later mapping may still read the column as an open field.
    // `leftOut` can thus be true beside a field found, and means something to the caller only when
    // the answer is "".
    if (match.name.empty()) {
      leftOut = true;
      continue;
    }
    const std::string field = FieldOf(match.name);
    if (open(field)) {
      reading = match.rule;
      return field;
    }
  }
  // A name in words joined otherwise than the mappings' (CamelCase,
  // spaces) is looked up as they write it, and read by a rule for its
  // own name.
  const std::string words = Underscored(header);
  // The respelt name is tried only when no mapping has a rule for the header as written; a rule
  // that leaves it out, or reads it as a field not open, settles the matter.
  if (ruled || words == header) return std::string();
  for (const ShippedMapping& shipped : mappings) {
    const ColumnMapping::Match match = shipped.mapping.Rename(words);
    if (!match.ruled) continue;
    if (match.name.empty()) {
      leftOut = true;
      continue;
    }
    const std::string field = FieldOf(match.name);
    if (open(field)) {
      // The mapping's own rule is for the respelt name and not for the header, so a rule is built
      // from the header itself.
      reading = (unread.family ? FamilyFrom(header) : header) + "=" + field;
      return field;
    }
  }
  return std::string();
}

std::string Planner::ShippedPart(const Unread& unread,
                                 const std::vector<std::string>& missing,
                                 const std::set<std::string>& claimed) const {
  const std::string& header = headers[unread.columns.front()];
  std::vector<std::string> parts;
  // The bounds keep both parts from being empty. CALC_AGE_YRS gives CALC and AGE_YRS, then
  // CALC_AGE and YRS. Every part is tried under one mapping before the next mapping is asked.
  for (std::size_t i = 1; i + 1 < header.size(); ++i) {
    if (header[i] != '_' && header[i] != ' ') continue;
    parts.push_back(header.substr(0, i));
    parts.push_back(header.substr(i + 1));
  }
  for (const ShippedMapping& shipped : mappings) {
    for (const std::string& part : parts) {
      const ColumnMapping::Match match = shipped.mapping.Rename(part);
      if (!match.ruled || match.name.empty()) continue;
      const std::string field = FieldOf(match.name);
      if (mode.single.count(field) != 0 && field != keyColumn &&
          claimed.count(field) == 0 &&
          std::find(missing.begin(), missing.end(), field) != missing.end()) {
        return field;
      }
    }
  }
  // Or a required field's whole name as a word of its own, of three
  // letters at least (CALC_AGE_YRS, PatientSexCode): PAGE_NO has no word
  // AGE, and the length keeps ID and NO, parts of many names, out.
  const std::string words = Underscored(header) + "_";
  std::size_t start = 0;
  // The separator added at the end lets the last word be cut like the others, as the loop stops
  // when it finds no further one.
  for (std::size_t cut = words.find('_'); cut != std::string::npos;
       start = cut + 1, cut = words.find('_', start)) {
    const std::string word = words.substr(start, cut - start);
    for (const std::string& field : mode.required) {
      if (field.size() >= kLettersThatTell && SameFolded(word, field) &&
          mode.single.count(field) != 0 && field != keyColumn &&
          claimed.count(field) == 0 &&
          std::find(missing.begin(), missing.end(), field) != missing.end()) {
        return field;
      }
    }
  }
  return std::string();
}

std::string Planner::Resemble(int rule, Unread& unread,
                              const std::vector<std::string>& missing,
                              const std::set<std::string>& claimed,
                              std::string& reading) const {
  const std::string& header = headers[unread.columns.front()];
  // A family can only fill a multi-valued field, while a single column may fill either kind.
  auto open = [&](const std::string& field) {
    return std::find(missing.begin(), missing.end(), field) != missing.end() &&
           claimed.count(field) == 0 &&
           (!unread.family || mode.multi.count(field) != 0);
  };
  auto ruleFor = [&](const std::string& field) {
    return (unread.family ? FamilyFrom(header) : header) + "=" + field;
  };
  if (rule == kShipped) {
    bool leftOut = false;
    const std::string field = Shipped(unread, open, reading, leftOut);
    // The mark is kept only when no field was found. Once set, it bars the column from the later
    // resemblances and guesses, so a column that a shipped mapping drops is not guessed at.
    if (field.empty()) unread.leftOut = leftOut;
    return field;
  }
  std::vector<std::string> candidates;
  for (const std::string& field : missing) {
    if (open(field)) candidates.push_back(field);
  }
  std::string found;
  const std::string letters = Letters(unread.name);
  if (rule == kSpelt) {
    found = Misspelt(unread.name, candidates);
  } else if (rule == kAffix) {
    // One name's letters begin or end the other's: DIAG_4 and Diagnosis,
    // SEX_CODE and SEX, STARTAGE and Age. The longest such field wins.
    std::size_t best = 0;
    for (const std::string& field : candidates) {
      const std::string theirs = Letters(field);
      const std::size_t shorter = std::min(letters.size(), theirs.size());
      // The shorter name's length is the strength of the match. For STARTAGE, a field Age scores 3
      // and a field Start would score 5 and win; on a tie the earlier field stays.
      if (shorter < kLettersThatTell || shorter <= best) continue;
      if (StartsWith(letters, theirs) || StartsWith(theirs, letters) ||
          EndsWith(letters, theirs)) {
        best = shorter;
        found = field;
      }
    }
  } else {
    // An abbreviation: the name starts as the field does and holds all
    // its letters in order, or all but one (admission_method and
    // ADMIMETH, main_specialty and MAINSPEF). The field missing fewest
    // wins, the first in the schema's order on a tie.
    std::size_t fewest = 2;
    for (const std::string& field : candidates) {
      const std::string theirs = Letters(field);
      if (theirs.size() < kLettersInOrder || letters.empty() ||
          letters[0] != theirs[0]) {
        continue;
      }
      // Starting from 2, only a loss of 0 or 1 is accepted. ADMIMETH has all its 8 letters in
      // admission_method, so 0 are lost; main_specialty holds 7 of the 8 in MAINSPEF, so 1 is.
      const std::size_t lost = theirs.size() - LettersInOrder(field, letters);
      if (lost < fewest) {
        fewest = lost;
        found = field;
      }
    }
  }
  if (!found.empty()) reading = ruleFor(found);
  return found;
}

bool Planner::IsFieldName(const std::string& header) const {
  return std::any_of(all.begin(), all.end(), [&](const std::string& field) {
    return SameFolded(field, header);
  });
}

bool Planner::ShippedElsewhere(const std::string& header) const {
  return std::any_of(
      mappings.begin(), mappings.end(), [&](const ShippedMapping& shipped) {
        const ColumnMapping::Match match = shipped.mapping.Rename(header);
        // A rule that leaves the column out counts too, since its empty name is not the key's.
        return match.ruled && !SameFolded(match.name, keyColumn);
      });
}

std::size_t Planner::KeyLookalike() const {
  const std::size_t count = headers.size();
  // The evidence weakens from here down, and the first step to find a column ends the search: a
  // shipped mapping, a misspelling, the key's stem, then an identifier's ending.
  for (const ShippedMapping& shipped : mappings) {
    for (std::size_t i = 0; i < count; ++i) {
      ColumnMapping::Match match = shipped.mapping.Rename(headers[i]);
      // "Attendance Ref" as the mappings write it.
      if (!match.ruled) match = shipped.mapping.Rename(Underscored(headers[i]));
      if (match.ruled && SameFolded(match.name, keyColumn)) return i;
    }
  }
  const std::string spelt = Misspelt(keyColumn, headers);
  if (!spelt.empty()) {
    return static_cast<std::size_t>(
        std::find(headers.begin(), headers.end(), spelt) - headers.begin());
  }
  // The key's letters without a closing "id", "key" or "no" ("spell" of
  // SpellId) within a column's: HOSP_SPELL_NO, SPELL_KEY.
  std::string stem = Letters(keyColumn);
  for (std::string_view end : kIdentifierEnds) {
    // At most one ending is cut, and never the whole name. SpellId gives "spell", whose 5 letters
    // are enough to search with; PatNo gives "pat", whose 3 are not, and the search goes on to the
    // last step.
    if (EndsWith(stem, end) && stem.size() > end.size()) {
      stem.resize(stem.size() - end.size());
      break;
    }
  }
  if (stem.size() >= kKeyStemThatTells) {
    for (std::size_t i = 0; i < count; ++i) {
      if (Letters(headers[i]).find(stem) != std::string::npos) return i;
    }
  }
  // Else the one column named as an identifier (ATTEND_ID, ATTENDKEY)
  // that is neither a field nor read as another name by a shipped
  // mapping.
  std::size_t found = count;
  std::size_t matching = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string letters = Letters(headers[i]);
    const bool named = std::any_of(
        std::begin(kIdentifierEnds), std::end(kIdentifierEnds),
        [&](std::string_view end) {
          // At least two letters must stand before the ending, so a column named just ID, or PID,
          // is not taken for the key.
          return letters.size() >= end.size() + 2 && EndsWith(letters, end);
        });
    if (!named || IsFieldName(headers[i]) || ShippedElsewhere(headers[i])) {
      continue;
    }
    found = i;
    ++matching;
  }
  // Two such columns, say ATTEND_ID and PERSON_ID, give no reason to prefer either, so none is
  // suggested.
  return matching == 1 ? found : count;
}

}  // namespace orvane::cli::header_planning
