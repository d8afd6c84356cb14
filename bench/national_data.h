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
};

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
};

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
