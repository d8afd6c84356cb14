#ifndef ORVANE_BENCH_NATIONAL_DATA_H_
#define ORVANE_BENCH_NATIONAL_DATA_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::bench {

// A small, fully specified pseudo-random generator (splitmix64), so that a
// seed gives the same data with every compiler and standard library.
class Random {
 public:
  explicit Random(uint64_t seed) : state(seed) {}

  uint64_t Next();
  // Uniform in [0, bound); bound must be at least 1.
  uint32_t Below(uint32_t bound);
  // Uniform in [low, high].
  int32_t Between(int32_t low, int32_t high);
  // True with probability `permille` / 1000.
  bool Chance(uint32_t permille);
  // 0, 1, 2, ...: each further step taken with probability `permille` /
  // 1000, never more than `limit`.
  int32_t Geometric(uint32_t permille, int32_t limit);

  template <typename T>
  const T& Pick(const std::vector<T>& values) {
    return values[Below(static_cast<uint32_t>(values.size()))];
  }

 private:
  uint64_t state;
};

// How big the generated reference data set is. The defaults are national
// scale: about 12,000 diagnosis and 10,000 procedure codes, a few thousand
// rule ids over all ten rule types, hundreds of trigger keys per mode and
// 150 service lines.
struct NationalShape {
  uint64_t seed = 20181819;
  int32_t diagnosisCodes = 12000;
  int32_t procedureCodes = 10000;
  int32_t approachCodes = 80;
  int32_t siteCodes = 320;
  int32_t serviceLines = 150;
  int32_t diagnosisLists = 220;
  int32_t procedureLists = 180;
  int32_t gateRules = 320;
  int32_t candidateRules = 2600;
  int32_t apcTriggerKeys = 400;
  int32_t nacTriggerKeys = 200;

  // Share of groups, in permille, placed behind general gates: gates that
  // hold for most episodes ("True", a wide age band, a sex, a broad
  // specialty list, a common diagnosis, or two of these at once). National
  // tables put many groups behind such gates, so the walk evaluates their
  // entries for almost every episode; at 0 every gate asks for rare codes
  // and the walk stops early.
  int32_t generalGatePermille = 0;
  // Groups per trigger key and entries per group, each uniform in
  // [min, max] when max is positive (a min below 1 counts as 1, a max below
  // the min as the min); at 0 the geometric draws (about 1.6 groups of 2.2
  // entries) stay.
  int32_t minGroups = 0;
  int32_t maxGroups = 0;
  int32_t minEntries = 0;
  int32_t maxEntries = 0;
  // Share of entries, in permille, whose rule an earlier trigger key already
  // uses, as national tables share entry rules between keys; every other
  // entry gets a candidate rule that no key uses yet, while one is left.
  // Negative: every entry draws any candidate rule, used or not.
  int32_t sharedEntryPermille = -1;
  // Entry rules as national tables write them: one to three rows, most
  // beginning with a diagnosis or procedure list that fails for most
  // episodes, some with a single-valued test first; every rule type, rows
  // with a threshold of 0 or below, rows on items that episodes may lack
  // ("PURCODE", and "CLASSPAT" and "ADMIMETH", which non-admitted episodes
  // never have) and rows on "ServiceLine", which the walk itself extends.
  // With this or general gates, Lists.csv gains the few lists they read.
  bool realEntryRules = false;
  // Multiplies the gate rules, the candidate rules and the trigger keys of
  // both modes. Codes and lists are drawn before any of them and stay the
  // same at every scale (as do the general shape's service line maps), so
  // spells generated for one scale are valid against all, and a benchmark
  // sees only the tables grow. Values below 1 count as 1.
  int32_t tableScale = 1;
};

// Today's benchmark data: gates mostly ask for rare diagnoses, so the walk
// stops early for most episodes.
NationalShape RareGateShape();
// The shape of national tables as they are: at scale 1 about 400 APC
// trigger keys with 1,000 groups of 1 to 6 entries, 3,000 rule ids with
// 7,300 rows and 320 named lists; 65 % of groups behind general gates, so
// that the walk evaluates over a thousand entry rules for most episodes,
// and half of the entries sharing a rule with an earlier key.
NationalShape GeneralGateShape(int32_t tableScale = 1);

// The six reference files in plain text, and the code pools a spell
// generator draws from. Everything follows from the shape and its seed.
class NationalReferenceData {
 public:
  explicit NationalReferenceData(const NationalShape& shape);

  // (file name without ".enc", plain text), in load order.
  const std::vector<std::pair<std::string, std::string>>& files() const {
    return plainFiles;
  }

  // Writes the six files enciphered with the build's reference data key
  // (padded with quote characters to whole blocks) into `folder`, which is
  // created when missing. False, with `error` set, when a file cannot be
  // written.
  bool WriteEnciphered(const std::string& folder, std::string& error) const;
  // The same files in plain text, as "NAME.csv".
  bool WritePlain(const std::string& folder, std::string& error) const;

  // What the files hold, counted as the loaders read them.
  struct Summary {
    int64_t triggerKeys = 0;
    // Consecutive rows of one key that share a gate.
    int64_t groups = 0;
    // Rows with a service line; the loader skips the others.
    int64_t triggerRows = 0;
    int64_t ruleIds = 0;
    int64_t ruleRows = 0;
    int64_t namedLists = 0;
  };
  // For the "Default" rows of one category ("APC", "NAC"): its keys, groups
  // and rows, the rules they name as gates and entries, those rules' rows
  // and the lists the rows read. For an empty category: the rows of every
  // category and type, and every rule and list of the files.
  Summary Summarise(std::string_view category) const;

  // Code pools for spells. Diagnoses and procedures are split into the
  // common codes that most episodes carry and the codes the gate rules ask
  // for, so that a realistic minority of episodes reaches service lines.
  std::vector<std::string> commonDiagnoses;
  std::vector<std::string> allDiagnoses;
  std::vector<std::string> gateDiagnoses;
  std::vector<std::string> allProcedures;
  std::vector<std::string> commonProcedures;
  std::vector<std::string> gateProcedures;
  std::vector<std::string> approachSiteCodes;
  std::vector<std::string> specialties;
  std::vector<std::string> treatmentSpecialties;
  std::vector<std::string> admissionMethods;
  std::vector<std::string> patientClasses;
  std::vector<std::string> wardSecurities;
  std::vector<std::string> attendances;
  std::vector<std::string> referralSources;

 private:
  std::vector<std::pair<std::string, std::string>> plainFiles;
};

// What a generated spell stream holds besides admitted patient care.
struct SpellMix {
  uint64_t seed = 7;
  // Share of non-admitted ("NAC") requests, in permille.
  uint32_t nacPermille = 0;
  // Share of episodes with a validation fault, in permille.
  uint32_t faultPermille = 30;
  // Share of episodes, in permille, without "PURCODE": neither mode
  // validates it, so an episode may lack it, and entry rules that read it
  // then report it missing.
  uint32_t missingItemPermille = 0;
  // Whether episodes carry the administrative fields hosts send along
  // (dates, practice, postcode, ...), which the plug-in passes over. Without
  // them a request is about 330 bytes rather than 850: the JSON floor is
  // smaller, and grouping weighs more against it.
  bool administrativeFields = true;
};

// The spell mix the benchmarks pair with each preset: the default for
// RareGateShape(); for GeneralGateShape() 2 % of episodes also lack
// "PURCODE", so that the walk reaches the missing-item errors.
SpellMix RareGateMix();
SpellMix GeneralGateMix();

// The presets by the names command lines and reports give them, "rare" and
// "general", in that order.
const std::vector<std::string>& PresetNames();
// Sets `shape` and `mix` to the preset `name` at `tableScale`; false,
// touching neither, for a name not in PresetNames().
bool FindPreset(std::string_view name, int32_t tableScale, NationalShape& shape,
                SpellMix& mix);

// Writes one grouping request per call: most spells have one episode (mean
// about 1.2, at most 10), each episode 1 to 20 diagnoses (mean about 5) and
// 0 to 12 procedures (mean about 2), plus the administrative fields a host
// sends along, which the plug-in stores but does not read.
class SpellGenerator {
 public:
  // `data` must outlive the generator.
  SpellGenerator(const NationalReferenceData& data, const SpellMix& mix);

  // The next request as one line of JSON (no newline).
  std::string Next();

 private:
  void AppendEpisode(std::string& out, bool nac, bool firstOfSpell);

  const NationalReferenceData& data;
  SpellMix mix;
  Random random;
  uint64_t spellNumber = 0;
};

}  // namespace orvane::bench

#endif  // ORVANE_BENCH_NATIONAL_DATA_H_
