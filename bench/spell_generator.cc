// Drawing spells against generated reference data, written as the JSON
// requests a host sends.
#include <cstdio>

#include "bench/generated_codes.h"
#include "bench/national_data.h"

namespace orvane::bench {

namespace {

// Escapes just what JSON requires: the quote, the backslash and control characters. Bytes from
// 0x80 up pass through unchanged, so UTF-8 text stays as it was.
void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x",
                    static_cast<unsigned>(c));
      out.append(escaped);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Writes one JSON object into a string it does not own. The braces follow the writer's lifetime,
// so the nesting of C++ scopes is the nesting of the JSON. While an inner writer on the same
// string is alive, nothing may be written through the outer one, or its members land inside the
// inner object.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& output) : out(output) {
    out.push_back('{');
  }
  ~ObjectWriter() { out.push_back('}'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void Text(std::string_view name, std::string_view value) {
    Key(name);
    AppendJsonString(out, value);
  }
  void List(std::string_view name, const std::vector<std::string>& values) {
    Key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendJsonString(out, values[i]);
    }
    out.push_back(']');
  }
  // Leaves the object waiting for a value: the caller must append exactly one before the next Key,
  // Text or List. The comma goes in front of each member but the first, so no trailing comma has
  // to be taken back.
  void Key(std::string_view name) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
  }

 private:
  std::string& out;
  bool first = true;
};

// The day stops at 28, so the date exists whichever month is drawn. Each call draws on its own, so
// two dates of one episode stand in no set order.
std::string Date(Random& random) {
  char text[16];
  std::snprintf(text, sizeof text, "2018-%02d-%02d", random.Between(4, 12),
                random.Between(1, 28));
  return text;
}

// The codes and values of one episode, drawn before it is written.
struct EpisodeValues {
  std::vector<std::string> diagnoses;
  std::vector<std::string> procedures;
  std::string sex;
  std::string age;
  std::string mainSpecialty;
  std::string procodet;
};

// Draws all values before any is written, so that DrawFault can change them in between. Every draw
// advances the one shared generator: adding, removing or reordering a draw changes all requests
// that follow for the same seed.
EpisodeValues DrawEpisode(Random& random, const NationalReferenceData& data,
                          bool nac) {
  EpisodeValues values;
  // Only the APC count has 1 added to its draw. A NAC episode takes the drawn count as it is, so
  // later code must cope with an empty list.
  const int32_t diagnosisCount =
      nac ? random.Geometric(400, 3) : 1 + random.Geometric(800, 19);
  // The second chance applies to what the first leaves over. For the first diagnosis 30 in 1000
  // are gate codes, 850 of the other 970 (about 825) are common ones and about 145 come from the
  // full list.
  for (int32_t k = 0; k < diagnosisCount; ++k) {
    const uint32_t gatePermille = k == 0 ? 30 : 15;
    if (random.Chance(gatePermille)) {
      values.diagnoses.push_back(random.Pick(data.gateDiagnoses));
    } else if (random.Chance(850)) {
      values.diagnoses.push_back(random.Pick(data.commonDiagnoses));
    } else {
      values.diagnoses.push_back(random.Pick(data.allDiagnoses));
    }
  }
  // Procedures are often followed by approach and site codes, which the
  // nested and trigger-relative rules look at.
  std::vector<std::string>& procedures = values.procedures;
  const int32_t procedureCount =
      random.Geometric(nac ? 300 : 667, nac ? 4 : 12);
  // Tests the size rather than counting passes, because one pass may add two codes. In 1000 passes
  // about 50 start with a gate procedure, 760 with a common one and 190 with one from the full
  // list.
  while (static_cast<int32_t>(procedures.size()) < procedureCount) {
    if (random.Chance(50)) {
      procedures.push_back(random.Pick(data.gateProcedures));
    } else if (random.Chance(800)) {
      procedures.push_back(random.Pick(data.commonProcedures));
    } else {
      procedures.push_back(random.Pick(data.allProcedures));
    }
    // The size is tested again so that the extra code cannot exceed the count. With a count of 2,
    // a first procedure followed by an approach or site code ends the loop; with a count of 1 no
    // such code is added.
    if (static_cast<int32_t>(procedures.size()) < procedureCount &&
        random.Chance(150)) {
      procedures.push_back(random.Pick(data.approachSiteCodes));
    }
  }

  values.sex = random.Chance(500) ? "1" : "2";
  // Replaces the value drawn above in 15 of 1000 episodes, half with "9" and half with "0".
  if (random.Chance(15)) values.sex = random.Chance(500) ? "9" : "0";
  values.age = std::to_string(random.Between(0, 99));
  values.mainSpecialty = random.Pick(data.specialties);
  values.procodet = "R" +
                    std::string(1, static_cast<char>('A' + random.Below(26))) +
                    std::string(1, static_cast<char>('A' + random.Below(26)));
  return values;
}

// One fault, of the kinds national data shows.
void DrawFault(Random& random, EpisodeValues& values) {
  std::vector<std::string>& diagnoses = values.diagnoses;
  switch (random.Below(7)) {
    case 0:
      // An empty list gets one blank entry first, so there is always an element to overwrite and
      // the draw below is never asked for a number under 0.
      if (diagnoses.empty()) diagnoses.emplace_back();
      diagnoses[random.Below(static_cast<uint32_t>(diagnoses.size()))] = "Q99Q";
      break;
    case 1:
      // WriteGroupedItems leaves SEX out when it is empty, so this fault is a missing item, not a
      // blank one.
      values.sex.clear();
      break;
    case 2:
      // PROCODET is still written, as an empty string, and SITETRET, which is built from it,
      // shrinks to "01".
      values.procodet.clear();
      break;
    case 3:
      values.mainSpecialty = "999";
      break;
    case 4:
      if (diagnoses.empty()) diagnoses.emplace_back();
      // Blanks the first diagnosis but keeps its place, so the later ones do not move up.
      diagnoses.front().clear();
      break;
    case 5:
      values.procedures.push_back("x999");
      break;
    default:
      values.age.clear();
      break;
  }
}

// The items grouping reads, after the episode's "Id".
void WriteGroupedItems(ObjectWriter& episode, Random& random,
                       const NationalReferenceData& data, const SpellMix& mix,
                       const EpisodeValues& values, bool nac) {
  const std::vector<std::string>& procedures = values.procedures;
  episode.Text("PROCODET", values.procodet);
  // An age emptied by DrawFault is written as "" half the time and left out otherwise, which
  // covers both forms of the fault. The chance is drawn only for an empty age.
  if (!values.age.empty() || random.Chance(500)) {
    episode.Text("Age", values.age);
  }
  if (!values.sex.empty()) episode.Text("SEX", values.sex);
  episode.Text("MAINSPEF", values.mainSpecialty);
  episode.Text("TRETSPEF", random.Chance(800)
                               ? values.mainSpecialty
                               : random.Pick(data.treatmentSpecialties));
  if (nac) {
    episode.Text("ATTENDED", random.Pick(data.attendances));
    episode.Text("REFSOURC", random.Pick(data.referralSources));
  } else {
    episode.Text("CLASSPAT",
                 random.Chance(450) ? "1" : random.Pick(data.patientClasses));
    episode.Text("ADMIMETH", random.Pick(data.admissionMethods));
  }
  episode.List("Diagnosis", values.diagnoses);
  episode.List("Procedure", procedures);
  if (!nac && random.Chance(300)) {
    episode.List("WardSec", {random.Pick(data.wardSecurities)});
  }
  if (random.Chance(30) && !procedures.empty()) {
    episode.List("ProcedureOld", {random.Pick(data.gateProcedures)});
  }
  // The list must not be empty, since the position is drawn below its size. Positions count from
  // zero: three procedures give "0", "1" or "2".
  if (random.Chance(50) && !procedures.empty()) {
    episode.Text("GateTriggerField", "Procedure");
    episode.Text(
        "GateTriggerPos",
        std::to_string(random.Below(static_cast<uint32_t>(procedures.size()))));
  }
  // A mix with a zero rate makes no draw here, so turning the rate on also shifts the draws that
  // come after it.
  if (mix.missingItemPermille == 0 || !random.Chance(mix.missingItemPermille)) {
    episode.Text("PURCODE", PurchaserCode(random.Below(26)));
  }
  if (!nac && random.Chance(600)) {
    episode.Text("CSNum",
                 Numbered("C", static_cast<int32_t>(random.Below(1000000)), 6) +
                     (random.Chance(20) ? "=" : ""));
  }
}

// Fields hosts send along with every episode; stored, never read.
void WriteAdministrativeItems(ObjectWriter& episode, Random& random,
                              const EpisodeValues& values, bool firstOfSpell) {
  // Tells only the first episode from the rest: a third one also gets "02".
  episode.Text("EPIORDER", firstOfSpell ? "01" : "02");
  episode.Text("EPISTART", Date(random));
  episode.Text("EPIEND", Date(random));
  episode.Text("ADMIDATE", Date(random));
  episode.Text("DISDATE", Date(random));
  episode.Text("ADMISORC", "19");
  episode.Text("DISDEST", "19");
  episode.Text("DISMETH", "1");
  episode.Text("NEOCARE", "8");
  episode.Text("SITETRET", values.procodet + "01");
  episode.Text("GPPRAC",
               Numbered("G", static_cast<int32_t>(random.Below(10000000)), 7));
  episode.Text("POSTDIST", "AB1");
  episode.Text("LOCPATID",
               Numbered("L", static_cast<int32_t>(random.Below(100000000)), 8));
  episode.Text("ETHNOS",
               std::string(1, static_cast<char>('A' + random.Below(19))));
  episode.Text("MARSTAT", std::to_string(random.Between(1, 9)));
  episode.Text("STARTAGE", values.age);
  episode.Text("ENDAGE", values.age);
  episode.Text("EPIDUR", std::to_string(random.Geometric(700, 60)));
  episode.Text("SPELBGIN", firstOfSpell ? "2" : "0");
  episode.Text("SPELEND", "Y");
  episode.Text("INTMANIG", std::to_string(random.Between(1, 4)));
  episode.Text("RESLADST",
               Numbered("E0", static_cast<int32_t>(random.Below(10000000)), 7));
  // One date per procedure, so OPDATE matches Procedure entry for entry, including a procedure
  // that DrawFault added.
  std::vector<std::string> operationDates;
  for (std::size_t k = 0; k < values.procedures.size(); ++k) {
    operationDates.push_back(Date(random));
  }
  episode.List("OPDATE", operationDates);
}

}  // namespace

SpellGenerator::SpellGenerator(const NationalReferenceData& referenceData,
                               const SpellMix& spellMix)
    : data(referenceData), mix(spellMix), random(spellMix.seed) {}

// Writes straight into one string, without building a document first. The kind is drawn once, so
// all episodes of a request are of the same kind.
std::string SpellGenerator::Next() {
  ++spellNumber;
  const bool nac = random.Chance(mix.nacPermille);
  std::string out;
  out.reserve(2048);
  ObjectWriter request(out);
  request.Text("Group", nac ? "NAC" : "APC");
  if (random.Chance(100)) request.List("ExtraEpisodeItems", {"DGVP"});
  request.Key("Spell");
  {
    // This object is the value of the "Spell" key written just before. The block ends its life,
    // and so closes the spell, before anything else can be added to the request.
    ObjectWriter spell(out);
    // About 5 in 1000 spells have an empty Id. The remainder keeps the number below a billion,
    // which fits the int32_t it is cast to however long the generator runs.
    spell.Text(
        "Id",
        random.Chance(5)
            ? ""
            : Numbered("S", static_cast<int32_t>(spellNumber % 1000000000),
                       10));
    spell.Key("Episodes");
    out.push_back('[');
    const int32_t episodes = nac ? 1 : 1 + random.Geometric(167, 9);
    for (int32_t e = 0; e < episodes; ++e) {
      if (e > 0) out.push_back(',');
      AppendEpisode(out, nac, e == 0);
    }
    out.push_back(']');
  }
  return out;
}

// Faults go in after drawing and before writing, so each item derived from a changed value carries
// the fault too, such as STARTAGE from the age. The episode's closing brace is written on return,
// before Next adds a comma or the closing bracket.
void SpellGenerator::AppendEpisode(std::string& out, bool nac,
                                   bool firstOfSpell) {
  EpisodeValues values = DrawEpisode(random, data, nac);
  if (random.Chance(mix.faultPermille)) DrawFault(random, values);
  ObjectWriter episode(out);
  episode.Text("Id",
               Numbered("E", static_cast<int32_t>(spellNumber % 100000000), 9) +
                   (firstOfSpell ? "-1" : "-2"));
  WriteGroupedItems(episode, random, data, mix, values, nac);
  // Lean requests leave the administrative fields out, as extracts that
  // carry only what is grouped do.
  if (mix.administrativeFields) {
    WriteAdministrativeItems(episode, random, values, firstOfSpell);
  }
}

}  // namespace orvane::bench
