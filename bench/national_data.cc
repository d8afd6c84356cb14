/*
 * Builds a synthetic set of six reference CSV files in memory from a seeded random stream, and can
 * write them to a folder plain or enciphered or count what they hold. The NationalReferenceData
 * constructor runs a NationalFileWriter through its steps; the writer puts the code pools into the
 * data object and returns each file's text, which lands in plainFiles. Writing and summarising
 * read only those stored texts and draw nothing. Because the steps share one stream and feed each
 * other names, their order is part of the result: an extra draw in one step changes what the draws
 * behind it give.
 */
#include "bench/national_data.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "bench/generated_codes.h"
#include "bench/rule_rows.h"
#include "referencedata/reference_cipher.h"
#include "referencedata/reference_data.h"
#include "referencedata/reference_files.h"

namespace orvane::bench {

// The SplitMix64 step: the state moves on by a fixed odd constant and the rest scrambles a copy of
// it. The state itself is never scrambled, so any seed works, zero included, and equal seeds give
// equal sequences.
uint64_t Random::Next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Scales the top 32 bits of a draw to the range 0 to bound - 1 with a 64-bit product, so nothing
// overflows and no division is needed. With a bound of 1000, a top half of 0x80000000 gives 500. A
// bound of 0 gives 0 and still uses up one draw.
uint32_t Random::Below(uint32_t bound) {
  return static_cast<uint32_t>(((Next() >> 32) * bound) >> 32);
}

// Both ends are included: Between(5, 60) picks among 56 values. `low` must not be above `high`.
int32_t Random::Between(int32_t low, int32_t high) {
  return low +
         static_cast<int32_t>(Below(static_cast<uint32_t>(high - low + 1)));
}

// In thousandths: 0 never holds, 1000 or more always does. One draw is used either way, so
// changing a probability doesn't by itself shift the stream.
bool Random::Chance(uint32_t permille) { return Below(1000) < permille; }

// Counts successes up to the first failure or `limit`. Geometric(350, 2) gives 0 in 65% of calls,
// 1 in 22.75% and 2 in 12.25%. The number of draws varies with the outcome, and none is made once
// the limit is reached.
int32_t Random::Geometric(uint32_t permille, int32_t limit) {
  int32_t count = 0;
  while (count < limit && Chance(permille)) ++count;
  return count;
}

// The width is a minimum: Numbered("G", 7, 4) is "G0007", while a longer number keeps all its
// digits, so large scales still give distinct ids.
std::string Numbered(std::string_view prefix, int32_t number, int width) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*d", width, number);
  return std::string(prefix) + digits;
}

// Letter 0 gives "5AX" and letter 25 gives "5ZX".
std::string PurchaserCode(uint32_t letter) {
  return "5" + std::string(1, static_cast<char>('A' + letter)) + "X";
}

namespace {

// `count` distinct codes of a letter and three digits, in random order.
std::vector<std::string> DrawCodes(Random& random, std::string_view letters,
                                   int32_t count) {
  // Lists all the possible codes first, 1000 per letter, so that the draw below can't repeat one.
  // A count above that number simply gets them all.
  std::vector<std::string> candidates;
  for (char letter : letters) {
    for (int32_t n = 0; n < 1000; ++n) {
      candidates.push_back(Numbered(std::string_view(&letter, 1), n, 3));
    }
  }
  const std::size_t wanted =
      std::min(candidates.size(), static_cast<std::size_t>(count));
  // The front part of a Fisher-Yates shuffle: slot i takes a random one of the candidates not yet
  // placed. Stopping at `wanted` is enough, since the slots behind it are cut off.
  for (std::size_t i = 0; i < wanted; ++i) {
    const std::size_t j =
        i + random.Below(static_cast<uint32_t>(candidates.size() - i));
    std::swap(candidates[i], candidates[j]);
  }
  candidates.resize(wanted);
  return candidates;
}

// `count` distinct values of `pool` (all of it when it is smaller).
std::vector<std::string> Sample(Random& random,
                                const std::vector<std::string>& pool,
                                int32_t count) {
  // Works on a copy, as the pool has to keep its order for later draws. A negative count gives
  // nothing. It is positions that are drawn without repeats, so a code standing twice in the pool
  // can come out twice.
  std::vector<std::string> copy = pool;
  const std::size_t wanted =
      std::min(copy.size(), static_cast<std::size_t>(std::max(count, 0)));
  for (std::size_t i = 0; i < wanted; ++i) {
    const std::size_t j =
        i + random.Below(static_cast<uint32_t>(copy.size() - i));
    std::swap(copy[i], copy[j]);
  }
  copy.resize(wanted);
  return copy;
}

// std::unique drops only equal neighbours, hence the sort before it.
void SortUnique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// A rank for a named list: ties are common, and a few entries carry no
// number (read as -1) or an explicit -1.
std::string Rank(Random& random, int32_t high) {
  // Rolls 0 to 3 give the empty rank (4%), roll 4 the explicit -1 (1%), and the rest a number from
  // 0 to `high`, which takes a second draw.
  const uint32_t roll = random.Below(100);
  if (roll < 4) return "";
  if (roll < 5) return "-1";
  return Number(random.Between(0, high));
}

// General gates per table scale: national tables have a few dozen, shared
// by hundreds of groups.
constexpr int32_t kGeneralGates = 30;

// Drawn with a strong skew towards the front, so that the first few are
// shared by many trigger keys.
const std::string& Skewed(Random& random,
                          const std::vector<std::string>& values) {
  // The inner draw picks an upper end and the outer one an index up to it. With four values the
  // first comes out in about 52% of draws and the last in about 6%. `values` must not be empty.
  // The result refers to the element itself, which TriggerKey relies on when it compares gates by
  // address.
  return values[random.Below(
      random.Below(static_cast<uint32_t>(values.size())) + 1)];
}

// The stream is tested after close(), so that a failed open, a failed write and a failed final
// flush all end in the one error. Binary mode keeps enciphered bytes and line ends as they are.
bool WriteFile(const std::string& path, std::string_view bytes,
               std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

// A folder that already exists is no error, which is why the error code is tested and not the
// return value, which is false in that case.
bool MakeFolder(const std::string& folder, std::string& error) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) {
    error = "cannot create " + folder + ": " + code.message();
    return false;
  }
  return true;
}

// Writes the six files, one step per file in load order. Every step draws
// from the one random stream in that order, so that a seed gives the same
// bytes; what a step draws that a later one needs (service lines, list and
// rule names) it keeps here, and the code pools go to the data itself.
class NationalFileWriter {
 public:
  // Both arguments are kept as references and must outlive the writer. A scale below 1 counts as
  // 1. The extra lists are needed by general gates as well as by real entry rules, so either one
  // turns them on.
  NationalFileWriter(const NationalShape& wanted, NationalReferenceData& pools)
      : shape(wanted),
        data(pools),
        random(wanted.seed),
        scale(std::max(wanted.tableScale, 1)),
        generalLists(wanted.realEntryRules || wanted.generalGatePermille > 0) {}

  // Later steps read what earlier ones leave here. DrawPools fills the code pools, Lists the
  // service lines and list names, RuleDefs the gate and candidate ids, and TriggersAndRules picks
  // from all of those. ValidationLists is const and draws nothing.
  void DrawPools();
  std::string ValidationLists() const;
  std::string Lists();
  std::string RuleDefs();
  std::string TriggersAndRules();
  // "ServiceLineToNPoC.csv" into `npoc`, "ServiceLineToOutputCode.csv" into
  // `output`.
  void ServiceLineMaps(std::string& npoc, std::string& output);

 private:
  void CodeLists(Csv& csv);
  void GeneralLists(Csv& csv);
  void TriggerKey(Csv& triggers, std::string_view category,
                  const std::string& key);
  // The reference may point into usedRules, which grows from call to call, so use it before
  // calling again.
  const std::string& EntryRule(bool general, bool last, std::size_t usedBefore);

  const NationalShape& shape;
  NationalReferenceData& data;
  Random random;
  // Multiplies gates, candidate rules and the APC and NAC trigger keys. Code pools, lists and
  // service lines don't grow with it, so requests drawn from the pools fit the tables of each
  // scale.
  const int32_t scale;
  const bool generalLists;

  // Codes left over after the common ones. Gate lists draw mostly from these, so that a gate
  // seldom meets a common code.
  std::vector<std::string> rareDiagnoses;
  std::vector<std::string> rareProcedures;
  std::vector<std::string> approaches;
  std::vector<std::string> sites;
  std::vector<std::string> lines;
  // List names by purpose, filled while Lists writes the rows and handed to the functions that
  // make rule rows, so that rules name lists that exist.
  ListNames names;
  std::vector<std::string> gates;
  std::vector<std::string> generalGates;
  std::vector<std::string> candidates;
  const std::vector<std::string> catchAll = {"R_ANY", "R_ADULT", "R_CHILD"};
  // Rules that earlier keys use, for entries that share one, and the next
  // candidate no key uses yet.
  std::vector<std::string> usedRules;
  std::size_t unused = 0;
};

// Codes. A tenth of the diagnoses carry a fifth character, as real
// classifications do, so lengths vary.
void NationalFileWriter::DrawPools() {
  data.allDiagnoses =
      DrawCodes(random, "ABCDEFGHIJKLMNOPQRSTVWXYZ", shape.diagnosisCodes);
  // The first four characters already differ between codes, so an added digit can't make two of
  // them equal.
  for (std::string& code : data.allDiagnoses) {
    if (random.Chance(100))
      code.push_back(static_cast<char>('0' + random.Below(10)));
  }
  // The codes are in random order already, so the first 3000 are a random choice. A shape with no
  // more than 3000 diagnoses has no rare ones.
  const std::size_t commonCount =
      std::min<std::size_t>(3000, data.allDiagnoses.size());
  data.commonDiagnoses.assign(
      data.allDiagnoses.begin(),
      data.allDiagnoses.begin() + static_cast<std::ptrdiff_t>(commonCount));
  rareDiagnoses.assign(
      data.allDiagnoses.begin() + static_cast<std::ptrdiff_t>(commonCount),
      data.allDiagnoses.end());

  // shape.procedureCodes is the total, so the approach and site codes come off it. Y and Z are
  // left out of the letters because those two pools use them, which keeps the three apart.
  data.allProcedures =
      DrawCodes(random, "ABCDEFGHJKLMNPQRSTVWX",
                shape.procedureCodes - shape.approachCodes - shape.siteCodes);
  const std::size_t commonProcedureCount =
      std::min<std::size_t>(1500, data.allProcedures.size());
  data.commonProcedures.assign(
      data.allProcedures.begin(),
      data.allProcedures.begin() +
          static_cast<std::ptrdiff_t>(commonProcedureCount));
  rareProcedures.assign(data.allProcedures.begin() +
                            static_cast<std::ptrdiff_t>(commonProcedureCount),
                        data.allProcedures.end());
  approaches = DrawCodes(random, "Y", shape.approachCodes);
  sites = DrawCodes(random, "Z", shape.siteCodes);
  data.approachSiteCodes = approaches;
  data.approachSiteCodes.insert(data.approachSiteCodes.end(), sites.begin(),
                                sites.end());

  // Climbs in steps of 1 to 15, so the codes are distinct and rising. It stops at 90 codes or at
  // 1000, whichever comes first.
  for (int32_t n = 100; n < 1000 && data.specialties.size() < 90;
       n += 1 + static_cast<int32_t>(random.Below(15))) {
    data.specialties.push_back(Number(n));
  }
  data.treatmentSpecialties = data.specialties;
  // The extra codes can hit one already there, so after SortUnique the pool holds between 90 and
  // 110 codes if the loop above reached its 90.
  for (int32_t n = 0; n < 20; ++n) {
    data.treatmentSpecialties.push_back(
        Numbered("", 100 + static_cast<int32_t>(random.Below(900)), 3));
  }
  SortUnique(data.treatmentSpecialties);
  data.admissionMethods = {"11", "12", "13", "21", "22", "23",
                           "24", "25", "28", "2A", "2B", "2C",
                           "2D", "31", "32", "81", "82", "83"};
  data.patientClasses = {"1", "2", "3", "4", "5", "8", "9"};
  for (int32_t n = 1; n <= 40; ++n)
    data.wardSecurities.push_back(Numbered("W", n, 2));
  data.attendances = {"0", "2", "3", "4", "5", "6", "7"};
  for (int32_t n = 1; n <= 17; ++n)
    data.referralSources.push_back(Numbered("", n, 2));
  data.referralSources.insert(data.referralSources.end(), {"92", "93", "97"});
}

// "ValidationLists.csv".
std::string NationalFileWriter::ValidationLists() const {
  Csv csv;
  // Takes the values by copy, so sorting leaves the pools in their drawn order. The order is that
  // of text: age "10" comes before "2".
  auto list = [&csv](std::string_view name, std::vector<std::string> values) {
    SortUnique(values);
    for (const std::string& value : values) csv.Row({name, value});
  };
  std::vector<std::string> ages;
  for (int32_t age = 0; age <= 120; ++age) ages.push_back(Number(age));
  list("ADMIMETH", data.admissionMethods);
  list("Age", ages);
  list("SEX", {"0", "1", "2", "9"});
  list("MAINSPEF", data.specialties);
  list("CLASSPAT", data.patientClasses);
  list("TRETSPEF", data.treatmentSpecialties);
  std::vector<std::string> opcs = data.allProcedures;
  opcs.insert(opcs.end(), data.approachSiteCodes.begin(),
              data.approachSiteCodes.end());
  list("OPCS", opcs);
  list("ICD", data.allDiagnoses);
  list("WardSec", data.wardSecurities);
  list("ATTENDED", data.attendances);
  list("REFSOURC", data.referralSources);
  // A member of a local object isn't moved by a plain return, so without std::move the whole text
  // would be copied.
  return std::move(csv.text);
}

// "Lists.csv".
std::string NationalFileWriter::Lists() {
  Csv csv;
  for (const std::string& code : approaches) csv.Row({kApproachList, code, ""});
  for (const std::string& code : sites) csv.Row({kSiteList, code, ""});
  for (const std::string& code : data.allProcedures) {
    csv.Row({kProcedureHierarchyList, code, Rank(random, 2000)});
  }
  // Six lines share a number: n = 0 gives "01A", 5 gives "01F", 6 gives "02A" and 13 gives "03B".
  for (int32_t n = 0; n < shape.serviceLines; ++n) {
    lines.push_back(Numbered("", n / 6 + 1, 2) +
                    static_cast<char>('A' + n % 6));
  }
  // Each line stands in both dominance lists, but with ranks drawn separately, so its standing
  // within an episode says nothing of its standing within a spell. With ranks only up to 60, ties
  // are frequent.
  for (const std::string& line : lines) {
    csv.Row({kEpisodeDominanceList, line, Rank(random, 60)});
  }
  for (const std::string& line : lines) {
    csv.Row({kSpellDominanceList, line, Rank(random, 60)});
  }
  CodeLists(csv);
  // Comes last so that turning these lists on leaves the rows written above as they were.
  if (generalLists) GeneralLists(csv);
  // The same code can be drawn for several lists. The repeats go only now, after CodeLists has
  // sampled gateProcedures with them in place, which favours codes that stand in more lists there.
  SortUnique(data.gateDiagnoses);
  SortUnique(data.gateProcedures);
  return std::move(csv.text);
}

// The lists that gates and entry rules test codes against.
void NationalFileWriter::CodeLists(Csv& csv) {
  for (int32_t n = 1; n <= shape.diagnosisLists; ++n) {
    const std::string name = Numbered("DX", n, 4);
    names.diagnosis.push_back(name);
    const int32_t size = random.Between(5, 60);
    for (int32_t k = 0; k < size; ++k) {
      // 99 in 100 codes are rare ones. Draws are independent, so a list may name a code twice.
      const std::string& code = random.Chance(990)
                                    ? random.Pick(rareDiagnoses)
                                    : random.Pick(data.commonDiagnoses);
      data.gateDiagnoses.push_back(code);
      csv.Row({name, code, ""});
    }
  }
  for (int32_t n = 1; n <= shape.procedureLists; ++n) {
    const std::string name = Numbered("PX", n, 4);
    names.procedure.push_back(name);
    const int32_t size = random.Between(3, 40);
    for (int32_t k = 0; k < size; ++k) {
      const std::string& code = random.Chance(980)
                                    ? random.Pick(rareProcedures)
                                    : random.Pick(data.commonProcedures);
      data.gateProcedures.push_back(code);
      csv.Row({name, code, ""});
    }
  }
  // Level lists for the nested rule types: procedures of level 1, then
  // approach and site codes of levels 2 and 3 (and a few without a level).
  for (int32_t n = 1; n <= 40; ++n) {
    const std::string name = Numbered("PL", n, 4);
    names.levels.push_back(name);
    // Level 1 codes come from those the procedure lists above already use, so this loop has to
    // follow theirs.
    for (const std::string& code :
         Sample(random, data.gateProcedures, random.Between(5, 20))) {
      csv.Row({name, code, "1"});
    }
    for (const std::string& code :
         Sample(random, data.approachSiteCodes, random.Between(6, 18))) {
      // One code in twenty has an empty level; the others are split between 2 and 3.
      csv.Row(
          {name, code, random.Chance(50) ? "" : Number(random.Between(2, 3))});
    }
  }
  for (int32_t n = 1; n <= 30; ++n) {
    const std::string name = Numbered("WD", n, 4);
    names.weights.push_back(name);
    const int32_t size = random.Between(20, 80);
    for (int32_t k = 0; k < size; ++k) {
      const std::string& code = random.Chance(500)
                                    ? random.Pick(data.commonDiagnoses)
                                    : random.Pick(rareDiagnoses);
      csv.Row({name, code, Number(random.Between(1, 5))});
    }
  }
  for (int32_t n = 1; n <= 60; ++n) {
    const std::string name = Numbered("SP", n, 4);
    names.specialty.push_back(name);
    for (const std::string& code :
         Sample(random, data.treatmentSpecialties, random.Between(1, 12))) {
      csv.Row({name, code, ""});
    }
  }
  for (int32_t age = 0; age <= 120; ++age) {
    const std::string text = Number(age);
    // The lists overlap on purpose: age 17 is in AG_CHILD and AG_ALL, age 70 in AG_ADULT, AG_OLDER
    // and AG_ALL.
    csv.Row({age < 18 ? "AG_CHILD" : "AG_ADULT", text, ""});
    if (age >= 65) csv.Row({"AG_OLDER", text, ""});
    csv.Row({"AG_ALL", text, ""});
  }
  csv.Row({"SX_F", "2", ""});
  csv.Row({"SX_M", "1", ""});
}

// Broad lists, each holding most of its codes, for gates that hold for most
// episodes, and the small lists real entry rules read.
void NationalFileWriter::GeneralLists(Csv& csv) {
  for (int32_t n = 1; n <= 3; ++n) {
    const std::string name = Numbered("SPW", n, 4);
    names.broadSpecialty.push_back(name);
    const auto size = static_cast<int32_t>(data.treatmentSpecialties.size());
    // Between 60% and 90% of the pool, in whole numbers: 104 codes give a size from 62 to 93.
    for (const std::string& code :
         Sample(random, data.treatmentSpecialties,
                random.Between(size * 6 / 10, size * 9 / 10))) {
      csv.Row({name, code, ""});
    }
  }
  names.commonDiagnosis.push_back("DXW0001");
  // With the full 3000 common codes this holds two in three of them.
  for (const std::string& code : Sample(random, data.commonDiagnoses, 2000)) {
    csv.Row({"DXW0001", code, ""});
  }
  // Writes `count` lists of `low` to `high` codes each and records their names in `into`. Sample
  // caps the size, so a pool smaller than `low` goes in whole.
  auto smallList = [&](std::string_view prefix, int32_t count,
                       const std::vector<std::string>& pool, int32_t low,
                       int32_t high, std::vector<std::string>& into) {
    for (int32_t n = 1; n <= count; ++n) {
      const std::string name = Numbered(prefix, n, 4);
      into.push_back(name);
      for (const std::string& code :
           Sample(random, pool, random.Between(low, high))) {
        csv.Row({name, code, ""});
      }
    }
  };
  smallList("SL", 2, lines, 20, 40, names.serviceLine);
  std::vector<std::string> purchasers;
  for (uint32_t letter = 0; letter < 26; ++letter) {
    purchasers.push_back(PurchaserCode(letter));
  }
  smallList("PU", 2, purchasers, 8, 15, names.purchaser);
  smallList("CP", 2, data.patientClasses, 1, 3, names.patientClass);
  smallList("AM", 2, data.admissionMethods, 3, 8, names.admissionMethod);
}

// "RuleDefs.csv": gates, candidate rules and three catch-alls that groups
// often end with.
std::string NationalFileWriter::RuleDefs() {
  Csv rules;
  for (int32_t n = 1; n <= shape.gateRules * scale; ++n) {
    const std::string id = Numbered("G", n, 4);
    gates.push_back(id);
    GateRow(random, rules, id, names);
    // One gate in five gets a second row under the same id, which tests the age. The braces also
    // fix the order in which the row's values are worked out, TypeName before Below, so the stream
    // is used the same way everywhere.
    if (random.Chance(200)) {
      rules.Row({id, TypeName(random, "DataItemInList"), "Age", "1", "1", "0",
                 kAgeLists[random.Below(4)]});
    }
  }
  if (shape.generalGatePermille > 0) {
    // The id counts from 1 but GeneralGateRows gets n from 0. Scale 4 gives 120 of these gates.
    for (int32_t n = 0; n < kGeneralGates * scale; ++n) {
      const std::string id = Numbered("GG", n + 1, 4);
      generalGates.push_back(id);
      GeneralGateRows(random, rules, id, n, names);
    }
  }
  for (int32_t n = 1; n <= shape.candidateRules * scale; ++n) {
    const std::string id = Numbered("R", n, 5);
    candidates.push_back(id);
    if (shape.realEntryRules) {
      EntryRuleRows(random, rules, names, id);
      continue;
    }
    // One to three rows: 65% of candidates have one, about 23% two and about 12% three.
    const int32_t rows = 1 + random.Geometric(350, 2);
    for (int32_t k = 0; k < rows; ++k) CandidateRow(random, rules, id, names);
  }
  // These ids must match `catchAll`. TriggerKey also names R_ANY as a gate.
  rules.Row({"R_ANY", "True", "", "", "", "", ""});
  rules.Row({"R_ADULT", "DataItemInList", "Age", "1", "1", "0", "AG_ADULT"});
  rules.Row({"R_CHILD", "DataItemInList", "Age", "1", "1", "0", "AG_CHILD"});
  return std::move(rules.text);
}

// "TriggerAndRulesToHrg.csv". Gates are drawn with a strong skew, so many
// trigger keys share the popular ones.
std::string NationalFileWriter::TriggersAndRules() {
  Csv triggers;
  // Summarise drops the first row unread and finds the columns by position, so this row must stay
  // and its order must match the rows below.
  triggers.Row({"Category", "TriggerType", "TriggerKey", "RuleId",
                "ServiceLine", "Unused", "GateRuleId", "Auxiliary"});
  for (int32_t n = 1; n <= shape.apcTriggerKeys * scale; ++n) {
    TriggerKey(triggers, "APC", Numbered("A", n, 4));
  }
  for (int32_t n = 1; n <= shape.nacTriggerKeys * scale; ++n) {
    TriggerKey(triggers, "NAC", Numbered("N", n, 4));
  }
  // Categories that no grouping mode reads, as the national file has them.
  for (int32_t n = 1; n <= 60; ++n) {
    // Of the 60 rows, 20 are "URad" and 40 "Core". Half have the type "Default", so it is the
    // category that keeps them out of the APC and NAC counts.
    const char* category = n % 3 == 0 ? "URad" : "Core";
    const char* type = n % 2 == 0 ? "Combination" : "Default";
    triggers.Row({category, type, Numbered("C", n, 4), random.Pick(candidates),
                  random.Pick(lines), "", random.Pick(gates), ""});
  }
  return std::move(triggers.text);
}

// The groups of one trigger key, each a gate and its entries.
void NationalFileWriter::TriggerKey(Csv& triggers, std::string_view category,
                                    const std::string& key) {
  // Minimums below 1 count as 1, and a maximum below its minimum is raised to it, so Between gets
  // a valid range and a key has at least one group with one entry. A maximum of 0 or less selects
  // the geometric draw instead: 1 to 4 groups, 1 to 6 entries.
  const int32_t fewestGroups = std::max(shape.minGroups, 1);
  const int32_t fewestEntries = std::max(shape.minEntries, 1);
  const std::string& home = random.Pick(lines);
  const int32_t groups =
      shape.maxGroups > 0
          ? random.Between(fewestGroups,
                           std::max(fewestGroups, shape.maxGroups))
          : 1 + random.Geometric(400, 3);
  // Taken before this key adds rules of its own, so that a shared rule is one from an earlier key.
  // If ten rules are in use here, the entries of this key share among those ten only.
  const std::size_t usedBefore = usedRules.size();
  const std::string* previousGate = nullptr;
  for (int32_t g = 0; g < groups; ++g) {
    const bool general =
        shape.generalGatePermille > 0 &&
        random.Chance(static_cast<uint32_t>(shape.generalGatePermille));
    const std::vector<std::string>& pool = general ? generalGates : gates;
    // Comparing addresses is enough to tell gates apart: both pools are complete by now, so
    // elements don't move, and ids within them are unique. Redraws stop after eight, so a pool
    // with a single gate doesn't loop forever and a repeat can still slip through.
    const std::string* gate = &Skewed(random, pool);
    // The loader joins consecutive rows with the same gate into one group;
    // drawn group counts are meant as the loader counts them.
    for (int32_t again = 0;
         shape.maxGroups > 0 && again < 8 && gate == previousGate; ++again) {
      gate = &Skewed(random, pool);
    }
    previousGate = gate;
    const int32_t entries =
        shape.maxEntries > 0
            ? random.Between(fewestEntries,
                             std::max(fewestEntries, shape.maxEntries))
            : 1 + random.Geometric(550, 5);
    for (int32_t e = 0; e < entries; ++e) {
      const std::string& rule =
          EntryRule(general, e + 1 == entries, usedBefore);
      // At least seven entries in ten go to the key's home line, so the groups of a key mostly
      // lead to the same line.
      const std::string& line = random.Chance(700) ? home : random.Pick(lines);
      triggers.Row(
          {category, "Default", key, rule, line, "", *gate,
           Numbered("AUX", static_cast<int32_t>(random.Below(100)), 2)});
    }
  }
  // A row without a service line is skipped by the loader.
  if (random.Chance(10)) {
    triggers.Row({category, "Default", key, "R_ANY", "", "", "R_ANY", ""});
  }
}

// The rule of an entry: a catch-all now and then at the end of a group,
// else (by the shape) any candidate, one an earlier key uses, or the next
// one no key uses yet.
const std::string& NationalFileWriter::EntryRule(bool general, bool last,
                                                 std::size_t usedBefore) {
  // A catch-all behind a gate that holds for most episodes would give most
  // of them that line.
  if (!general && last && random.Chance(500)) return random.Pick(catchAll);
  // A negative share turns the bookkeeping off: any candidate may come up and usedRules stays
  // empty.
  if (shape.sharedEntryPermille < 0) return random.Pick(candidates);
  // The first key has nothing to share and makes no draw here. With a share of 500, about half of
  // the entries that reach this point reuse a rule.
  if (usedBefore > 0 &&
      random.Chance(static_cast<uint32_t>(shape.sharedEntryPermille))) {
    return usedRules[random.Below(static_cast<uint32_t>(usedBefore))];
  }
  // Hands candidates out in order, each once, and records them for later keys. When they run out,
  // any candidate will do.
  if (unused < candidates.size()) {
    usedRules.push_back(candidates[unused]);
    return candidates[unused++];
  }
  return random.Pick(candidates);
}

// The two service line maps; a few lines lack an entry, so both the found
// and the not-found paths run. The general shape draws them apart from the
// rules, so that they too stay the same at every scale.
void NationalFileWriter::ServiceLineMaps(std::string& npoc,
                                         std::string& output) {
  // The rules and triggers take more draws at a larger scale, which leaves the shared stream at a
  // different point. A stream seeded from the shape's seed alone doesn't depend on that.
  Random ownStream(shape.seed ^ 0x5E41CE11E5ull);
  Random& maps = generalLists ? ownStream : random;
  Csv npocRows;
  Csv outputRows;
  for (const std::string& line : lines) {
    if (!maps.Chance(30)) {
      npocRows.Row(
          {line, std::string(1, static_cast<char>('A' + maps.Below(6))) +
                     Numbered("", 1 + static_cast<int32_t>(maps.Below(8)), 2)});
    }
    // About 3% of lines go without this row, decided separately from the map above, so a line can
    // be missing from one, both or neither. The "NCB" row is written for all lines.
    if (!maps.Chance(30)) outputRows.Row({line, "SSL" + line});
    outputRows.Row({"NCB" + line, "NCBPS" + line});
  }
  npoc = std::move(npocRows.text);
  output = std::move(outputRows.text);
}

}  // namespace

NationalReferenceData::NationalReferenceData(const NationalShape& shape) {
  // The writer fills the pools of this object through the reference and is dropped at the end;
  // what stays is the pools and the texts. Separate statements keep the steps in order.
  NationalFileWriter writer(shape, *this);
  writer.DrawPools();
  plainFiles.emplace_back("ValidationLists.csv", writer.ValidationLists());
  plainFiles.emplace_back("Lists.csv", writer.Lists());
  plainFiles.emplace_back("RuleDefs.csv", writer.RuleDefs());
  plainFiles.emplace_back("TriggerAndRulesToHrg.csv",
                          writer.TriggersAndRules());
  std::string npoc;
  std::string output;
  writer.ServiceLineMaps(npoc, output);
  plainFiles.emplace_back("ServiceLineToNPoC.csv", std::move(npoc));
  plainFiles.emplace_back("ServiceLineToOutputCode.csv", std::move(output));
}

bool NationalReferenceData::WriteEnciphered(const std::string& folder,
                                            std::string& error) const {
  // Stops at the first failure with `error` set; files written before it stay in the folder.
  if (!MakeFolder(folder, error)) return false;
  for (const auto& [name, text] : plainFiles) {
    if (!WriteFile(folder + "/" + name + ".enc",
                   EncipherReferenceText(text, ReferenceDataKey()), error)) {
      return false;
    }
  }
  return true;
}

namespace {

// Calls `record` with the fields of every line of `text`, a file as the
// generator writes it: no quotes, no empty lines.
template <typename Record>
void ForEachRecord(std::string_view text, Record&& record) {
  // The fields are views into `text` and the vector is reused for the next line, so a callback may
  // keep the views while the text lives, but not the vector.
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    // The two std::min calls let a last line without a line end through as a full record.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    fields.clear();
    // A trailing comma yields a last empty field, so "R_ANY,True,,,,," counts as seven fields.
    for (;;) {
      const std::size_t comma = line.find(',');
      fields.push_back(line.substr(0, comma));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    record(fields);
  }
}

}  // namespace

NationalReferenceData::Summary NationalReferenceData::Summarise(
    std::string_view category) const {
  // The views point into plainFiles, so the maps and sets below can hold them without copying. An
  // unknown name gives an empty text, hence no records.
  auto file = [this](std::string_view name) -> std::string_view {
    for (const auto& [fileName, text] : plainFiles) {
      if (fileName == name) return text;
    }
    return {};
  };
  std::map<std::string_view, int64_t> ruleRows;
  std::map<std::string_view, std::set<std::string_view>> ruleLists;
  // Collects, for each rule id, its number of rows and the distinct names in their last field, so
  // that the trigger rows can be followed to the lists they lead to.
  ForEachRecord(file("RuleDefs.csv"), [&](const auto& fields) {
    if (fields.size() != 7 || fields[0].empty()) return;
    ++ruleRows[fields[0]];
    if (!fields[6].empty()) ruleLists[fields[0]].insert(fields[6]);
  });

  Summary summary;
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>>
      keys;
  std::set<std::string_view> rules;
  std::tuple<std::string_view, std::string_view, std::string_view> lastKey;
  std::string_view lastGate;
  bool header = true;
  ForEachRecord(file("TriggerAndRulesToHrg.csv"), [&](const auto& fields) {
    // std::exchange comes first in the test so that the header flag is cleared by the first row
    // whatever its length.
    if (std::exchange(header, false) || fields.size() < 8) return;
    if (fields[4].empty()) return;
    // An empty category counts the rows of all categories and types, a named one only its
    // "Default" rows.
    if (!category.empty() &&
        (fields[0] != category || fields[1] != "Default")) {
      return;
    }
    ++summary.triggerRows;
    const auto key = std::make_tuple(fields[0], fields[1], fields[2]);
    // A group is a run of rows with the same key and gate. For one key, the gates G1, G1, G2, G1
    // make three groups. Rows skipped above don't touch lastKey or lastGate, so they don't split a
    // run.
    if (keys.insert(key).second || key != lastKey || fields[6] != lastGate) {
      ++summary.groups;
    }
    lastKey = key;
    lastGate = fields[6];
    // Gates are rules too, so both columns count towards the rules a category uses.
    rules.insert(fields[3]);
    rules.insert(fields[6]);
  });
  summary.triggerKeys = static_cast<int64_t>(keys.size());

  std::set<std::string_view> lists;
  // The whole set counts everything defined, used or not. A category counts only rules its rows
  // name and lists those rules name. Rules shared by APC and NAC count in both, so the two don't
  // add up to the whole.
  if (category.empty()) {
    summary.ruleIds = static_cast<int64_t>(ruleRows.size());
    for (const auto& [id, rows] : ruleRows) summary.ruleRows += rows;
    ForEachRecord(file("Lists.csv"),
                  [&](const auto& fields) { lists.insert(fields[0]); });
  } else {
    for (std::string_view id : rules) {
      auto rows = ruleRows.find(id);
      if (rows == ruleRows.end()) continue;
      ++summary.ruleIds;
      summary.ruleRows += rows->second;
      auto read = ruleLists.find(id);
      if (read != ruleLists.end()) {
        lists.insert(read->second.begin(), read->second.end());
      }
    }
  }
  summary.namedLists = static_cast<int64_t>(lists.size());
  return summary;
}

// The names lack the ".enc" ending, so plain and enciphered files can share a folder.
bool NationalReferenceData::WritePlain(const std::string& folder,
                                       std::string& error) const {
  if (!MakeFolder(folder, error)) return false;
  for (const auto& [name, text] : plainFiles) {
    if (!WriteFile(folder + "/" + name, text, error)) return false;
  }
  return true;
}

NationalShape RareGateShape() { return NationalShape(); }

NationalShape GeneralGateShape(int32_t tableScale) {
  NationalShape shape;
  // With the extra lists of the general shape, about 320 named lists.
  shape.diagnosisLists = 95;
  shape.procedureLists = 70;
  // Maximums above zero switch TriggerKey to even draws of 1 to 4 groups and 1 to 6 entries, on
  // average 2.5 and 3.5, so nearly nine entries a key. They also turn on the redraw of repeated
  // gates.
  shape.generalGatePermille = 650;
  shape.minGroups = 1;
  shape.maxGroups = 4;
  shape.minEntries = 1;
  shape.maxEntries = 6;
  shape.sharedEntryPermille = 500;
  shape.realEntryRules = true;
  shape.tableScale = tableScale;
  return shape;
}

SpellMix RareGateMix() { return SpellMix(); }

SpellMix GeneralGateMix() {
  SpellMix mix;
  mix.missingItemPermille = 20;
  return mix;
}

// FindPreset matches by position, so the order here has to agree with its branches.
const std::vector<std::string>& PresetNames() {
  static const std::vector<std::string> kNames = {"rare", "general"};
  return kNames;
}

// An unknown name returns false and leaves `shape` and `mix` untouched.
bool FindPreset(std::string_view name, int32_t tableScale, NationalShape& shape,
                SpellMix& mix) {
  if (name == PresetNames()[0]) {
    shape = RareGateShape();
    shape.tableScale = tableScale;
    mix = RareGateMix();
    return true;
  }
  if (name == PresetNames()[1]) {
    shape = GeneralGateShape(tableScale);
    mix = GeneralGateMix();
    return true;
  }
  return false;
}

}  // namespace orvane::bench
