#include "bench/national_data.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "referencedata/blowfish_cipher.h"
#include "referencedata/reference_data.h"

namespace orvane::bench {

uint64_t Random::Next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint32_t Random::Below(uint32_t bound) {
  return static_cast<uint32_t>(((Next() >> 32) * bound) >> 32);
}

int32_t Random::Between(int32_t low, int32_t high) {
  return low +
         static_cast<int32_t>(Below(static_cast<uint32_t>(high - low + 1)));
}

bool Random::Chance(uint32_t permille) { return Below(1000) < permille; }

int32_t Random::Geometric(uint32_t permille, int32_t limit) {
  int32_t count = 0;
  while (count < limit && Chance(permille)) ++count;
  return count;
}

namespace {

std::string Numbered(std::string_view prefix, int32_t number, int width) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*d", width, number);
  return std::string(prefix) + digits;
}

// `count` distinct codes of a letter and three digits, in random order.
std::vector<std::string> DrawCodes(Random& random, std::string_view letters,
                                   int32_t count) {
  std::vector<std::string> candidates;
  for (char letter : letters) {
    for (int32_t n = 0; n < 1000; ++n) {
      candidates.push_back(Numbered(std::string_view(&letter, 1), n, 3));
    }
  }
  const std::size_t wanted =
      std::min(candidates.size(), static_cast<std::size_t>(count));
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

void SortUnique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

class Csv {
 public:
  void Row(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view field : fields) {
      if (!first) text.push_back(',');
      text.append(field);
      first = false;
    }
    text.push_back('\n');
  }
  std::string text;
};

std::string Number(int32_t value) { return std::to_string(value); }

// A rank for a named list: ties are common, and a few entries carry no
// number (read as -1) or an explicit -1.
std::string Rank(Random& random, int32_t high) {
  const uint32_t roll = random.Below(100);
  if (roll < 4) return "";
  if (roll < 5) return "-1";
  return Number(random.Between(0, high));
}

struct ListNames {
  std::vector<std::string> diagnosis;
  std::vector<std::string> procedure;
  std::vector<std::string> levels;
  std::vector<std::string> weights;
  std::vector<std::string> specialty;
};

const char* const kAgeLists[] = {"AG_CHILD", "AG_ADULT", "AG_OLDER", "AG_ALL"};

// Rule type names as files write them, a few in other letter cases.
std::string TypeName(Random& random, std::string_view name) {
  std::string text(name);
  if (random.Chance(20)) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
  }
  return text;
}

// Gates mostly ask for a diagnosis from a list of rare codes, so each
// holds for few episodes, as specialised care is a small share of all.
void GateRow(Random& random, Csv& csv, const std::string& id,
             const ListNames& lists) {
  const uint32_t roll = random.Below(100);
  if (roll < 62) {
    csv.Row({id, TypeName(random, "DataItemInList"), "Diagnosis", "1", "20",
             "0", random.Pick(lists.diagnosis)});
  } else if (roll < 78) {
    csv.Row({id, TypeName(random, "DataItemInList"), "Diagnosis", "1", "1", "0",
             random.Pick(lists.diagnosis)});
  } else if (roll < 86) {
    csv.Row({id, TypeName(random, "DataItemInList"), "Procedure", "1", "12",
             "0", random.Pick(lists.procedure)});
  } else if (roll < 91) {
    csv.Row({id, TypeName(random, "AllDataItemInList"), "Procedure", "1", "12",
             "0", random.Pick(lists.procedure)});
  } else if (roll < 95) {
    csv.Row({id, TypeName(random, "DGVPInList"), "Procedure", "1", "1", "0",
             random.Pick(lists.procedure)});
  } else if (roll < 98) {
    csv.Row({id, TypeName(random, "SumListValues"), "Diagnosis", "1", "20",
             Number(random.Between(4, 8)), random.Pick(lists.weights)});
  } else {
    csv.Row({id, TypeName(random, "DataItemInList"), "TRETSPEF", "1", "1", "0",
             random.Pick(lists.specialty)});
    csv.Row({id, TypeName(random, "DataItemInList"), "Diagnosis", "1", "20",
             "0", random.Pick(lists.diagnosis)});
  }
}

void CandidateRow(Random& random, Csv& csv, const std::string& id,
                  const ListNames& lists) {
  const uint32_t roll = random.Below(100);
  if (roll < 25) {
    csv.Row({id, TypeName(random, "DataItemInList"), "TRETSPEF", "1", "1", "0",
             random.Pick(lists.specialty)});
  } else if (roll < 35) {
    csv.Row({id, TypeName(random, "DataItemInList"), "MAINSPEF", "1", "1", "0",
             random.Pick(lists.specialty)});
  } else if (roll < 48) {
    csv.Row({id, TypeName(random, "DataItemInList"), "Diagnosis", "1", "20",
             "0", random.Pick(lists.diagnosis)});
  } else if (roll < 58) {
    csv.Row({id, TypeName(random, "DataItemInList"), "Procedure", "1", "12",
             "0", random.Pick(lists.procedure)});
  } else if (roll < 65) {
    csv.Row({id, TypeName(random, "DGVPInList"), "Procedure", "1", "1", "0",
             random.Pick(lists.procedure)});
  } else if (roll < 69) {
    csv.Row({id, TypeName(random, "NestedDataItemInList"), "Procedure", "1",
             "12", Number(random.Between(2, 3)), random.Pick(lists.levels)});
  } else if (roll < 73) {
    csv.Row({id, TypeName(random, "NestedDGVPInList"), "Procedure", "1", "12",
             Number(random.Between(1, 2)), random.Pick(lists.levels)});
  } else if (roll < 76) {
    csv.Row({id, TypeName(random, "SumListValues"), "Diagnosis", "1", "20",
             Number(random.Between(3, 8)), random.Pick(lists.weights)});
  } else if (roll < 79) {
    csv.Row({id, TypeName(random, "SumDistinctValues"), "Diagnosis", "1", "20",
             Number(random.Between(2, 6)), random.Pick(lists.weights)});
  } else if (roll < 81) {
    csv.Row({id, TypeName(random, "RelDataItemInList"), "Procedure", "1", "1",
             "0", random.Pick(lists.levels)});
  } else if (roll < 83) {
    csv.Row({id, TypeName(random, "NextDataItemInList"), "Procedure", "1", "1",
             "0", random.Pick(lists.procedure)});
  } else if (roll < 88) {
    csv.Row({id, TypeName(random, "AllDataItemInList"), "Procedure", "1", "12",
             "0", random.Pick(lists.procedure)});
  } else if (roll < 95) {
    csv.Row({id, TypeName(random, "DataItemInList"), "Age", "1", "1", "0",
             kAgeLists[random.Below(4)]});
  } else if (roll < 98) {
    csv.Row({id, TypeName(random, "DataItemInList"), "SEX", "1", "1", "0",
             random.Chance(500) ? "SX_F" : "SX_M"});
  } else {
    csv.Row({id, TypeName(random, "True"), "", "", "", "", ""});
  }
}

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

bool MakeFolder(const std::string& folder, std::string& error) {
  std::error_code code;
  std::filesystem::create_directories(folder, code);
  if (code) {
    error = "cannot create " + folder + ": " + code.message();
    return false;
  }
  return true;
}

}  // namespace

NationalReferenceData::NationalReferenceData(const NationalShape& shape) {
  Random random(shape.seed);

  // Codes. A tenth of the diagnoses carry a fifth character, as real
  // classifications do, so lengths vary.
  allDiagnoses =
      DrawCodes(random, "ABCDEFGHIJKLMNOPQRSTVWXYZ", shape.diagnosisCodes);
  for (std::string& code : allDiagnoses) {
    if (random.Chance(100))
      code.push_back(static_cast<char>('0' + random.Below(10)));
  }
  const std::size_t commonCount =
      std::min<std::size_t>(3000, allDiagnoses.size());
  commonDiagnoses.assign(
      allDiagnoses.begin(),
      allDiagnoses.begin() + static_cast<std::ptrdiff_t>(commonCount));
  const std::vector<std::string> rareDiagnoses(
      allDiagnoses.begin() + static_cast<std::ptrdiff_t>(commonCount),
      allDiagnoses.end());

  allProcedures =
      DrawCodes(random, "ABCDEFGHJKLMNPQRSTVWX",
                shape.procedureCodes - shape.approachCodes - shape.siteCodes);
  const std::size_t commonProcedureCount =
      std::min<std::size_t>(1500, allProcedures.size());
  commonProcedures.assign(allProcedures.begin(),
                          allProcedures.begin() + static_cast<std::ptrdiff_t>(
                                                      commonProcedureCount));
  const std::vector<std::string> rareProcedures(
      allProcedures.begin() + static_cast<std::ptrdiff_t>(commonProcedureCount),
      allProcedures.end());
  std::vector<std::string> approaches =
      DrawCodes(random, "Y", shape.approachCodes);
  std::vector<std::string> sites = DrawCodes(random, "Z", shape.siteCodes);
  approachSiteCodes = approaches;
  approachSiteCodes.insert(approachSiteCodes.end(), sites.begin(), sites.end());

  for (int32_t n = 100; n < 1000 && specialties.size() < 90;
       n += 1 + static_cast<int32_t>(random.Below(15))) {
    specialties.push_back(Number(n));
  }
  treatmentSpecialties = specialties;
  for (int32_t n = 0; n < 20; ++n) {
    treatmentSpecialties.push_back(
        Numbered("", 100 + static_cast<int32_t>(random.Below(900)), 3));
  }
  SortUnique(treatmentSpecialties);
  admissionMethods = {"11", "12", "13", "21", "22", "23", "24", "25", "28",
                      "2A", "2B", "2C", "2D", "31", "32", "81", "82", "83"};
  patientClasses = {"1", "2", "3", "4", "5", "8", "9"};
  for (int32_t n = 1; n <= 40; ++n)
    wardSecurities.push_back(Numbered("W", n, 2));
  attendances = {"0", "2", "3", "4", "5", "6", "7"};
  for (int32_t n = 1; n <= 17; ++n)
    referralSources.push_back(Numbered("", n, 2));
  referralSources.insert(referralSources.end(), {"92", "93", "97"});

  // "ValidationLists.csv".
  {
    Csv csv;
    auto list = [&csv](std::string_view name, std::vector<std::string> values) {
      SortUnique(values);
      for (const std::string& value : values) csv.Row({name, value});
    };
    std::vector<std::string> ages;
    for (int32_t age = 0; age <= 120; ++age) ages.push_back(Number(age));
    list("ADMIMETH", admissionMethods);
    list("Age", ages);
    list("SEX", {"0", "1", "2", "9"});
    list("MAINSPEF", specialties);
    list("CLASSPAT", patientClasses);
    list("TRETSPEF", treatmentSpecialties);
    std::vector<std::string> opcs = allProcedures;
    opcs.insert(opcs.end(), approachSiteCodes.begin(), approachSiteCodes.end());
    list("OPCS", opcs);
    list("ICD", allDiagnoses);
    list("WardSec", wardSecurities);
    list("ATTENDED", attendances);
    list("REFSOURC", referralSources);
    plainFiles.emplace_back("ValidationLists.csv", std::move(csv.text));
  }

  // "Lists.csv".
  ListNames names;
  {
    Csv csv;
    for (const std::string& code : approaches) csv.Row({"Approach", code, ""});
    for (const std::string& code : sites) csv.Row({"Site", code, ""});
    for (const std::string& code : allProcedures) {
      csv.Row({"ProcHier", code, Rank(random, 2000)});
    }
    std::vector<std::string> lines;
    for (int32_t n = 0; n < shape.serviceLines; ++n) {
      lines.push_back(Numbered("", n / 6 + 1, 2) +
                      static_cast<char>('A' + n % 6));
    }
    for (const std::string& line : lines) {
      csv.Row({"PS_dom", line, Rank(random, 60)});
    }
    for (const std::string& line : lines) {
      csv.Row({"PS_dom_sp", line, Rank(random, 60)});
    }

    for (int32_t n = 1; n <= shape.diagnosisLists; ++n) {
      const std::string name = Numbered("DX", n, 4);
      names.diagnosis.push_back(name);
      const int32_t size = random.Between(5, 60);
      for (int32_t k = 0; k < size; ++k) {
        const std::string& code = random.Chance(990)
                                      ? random.Pick(rareDiagnoses)
                                      : random.Pick(commonDiagnoses);
        gateDiagnoses.push_back(code);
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
                                      : random.Pick(commonProcedures);
        gateProcedures.push_back(code);
        csv.Row({name, code, ""});
      }
    }
    // Level lists for the nested rule types: procedures of level 1, then
    // approach and site codes of levels 2 and 3 (and a few without a level).
    for (int32_t n = 1; n <= 40; ++n) {
      const std::string name = Numbered("PL", n, 4);
      names.levels.push_back(name);
      for (const std::string& code :
           Sample(random, gateProcedures, random.Between(5, 20))) {
        csv.Row({name, code, "1"});
      }
      for (const std::string& code :
           Sample(random, approachSiteCodes, random.Between(6, 18))) {
        csv.Row({name, code,
                 random.Chance(50) ? "" : Number(random.Between(2, 3))});
      }
    }
    for (int32_t n = 1; n <= 30; ++n) {
      const std::string name = Numbered("WD", n, 4);
      names.weights.push_back(name);
      const int32_t size = random.Between(20, 80);
      for (int32_t k = 0; k < size; ++k) {
        const std::string& code = random.Chance(500)
                                      ? random.Pick(commonDiagnoses)
                                      : random.Pick(rareDiagnoses);
        csv.Row({name, code, Number(random.Between(1, 5))});
      }
    }
    for (int32_t n = 1; n <= 60; ++n) {
      const std::string name = Numbered("SP", n, 4);
      names.specialty.push_back(name);
      for (const std::string& code :
           Sample(random, treatmentSpecialties, random.Between(1, 12))) {
        csv.Row({name, code, ""});
      }
    }
    for (int32_t age = 0; age <= 120; ++age) {
      const std::string text = Number(age);
      csv.Row({age < 18 ? "AG_CHILD" : "AG_ADULT", text, ""});
      if (age >= 65) csv.Row({"AG_OLDER", text, ""});
      csv.Row({"AG_ALL", text, ""});
    }
    csv.Row({"SX_F", "2", ""});
    csv.Row({"SX_M", "1", ""});
    plainFiles.emplace_back("Lists.csv", std::move(csv.text));
    SortUnique(gateDiagnoses);
    SortUnique(gateProcedures);

    // "RuleDefs.csv": gates, candidate rules and three catch-alls that
    // groups often end with.
    Csv rules;
    std::vector<std::string> gates;
    for (int32_t n = 1; n <= shape.gateRules; ++n) {
      const std::string id = Numbered("G", n, 4);
      gates.push_back(id);
      GateRow(random, rules, id, names);
      if (random.Chance(200)) {
        rules.Row({id, TypeName(random, "DataItemInList"), "Age", "1", "1", "0",
                   kAgeLists[random.Below(4)]});
      }
    }
    std::vector<std::string> candidates;
    for (int32_t n = 1; n <= shape.candidateRules; ++n) {
      const std::string id = Numbered("R", n, 5);
      candidates.push_back(id);
      const int32_t rows = 1 + random.Geometric(350, 2);
      for (int32_t k = 0; k < rows; ++k) CandidateRow(random, rules, id, names);
    }
    rules.Row({"R_ANY", "True", "", "", "", "", ""});
    rules.Row({"R_ADULT", "DataItemInList", "Age", "1", "1", "0", "AG_ADULT"});
    rules.Row({"R_CHILD", "DataItemInList", "Age", "1", "1", "0", "AG_CHILD"});
    const std::vector<std::string> catchAll = {"R_ANY", "R_ADULT", "R_CHILD"};
    plainFiles.emplace_back("RuleDefs.csv", std::move(rules.text));

    // "TriggerAndRulesToHrg.csv". Gates are drawn with a strong skew, so
    // many trigger keys share the popular ones.
    Csv triggers;
    triggers.Row({"Category", "TriggerType", "TriggerKey", "RuleId",
                  "ServiceLine", "Unused", "GateRuleId", "Auxiliary"});
    auto triggerKeys = [&](std::string_view category, std::string_view prefix,
                           int32_t count) {
      for (int32_t n = 1; n <= count; ++n) {
        const std::string key = Numbered(prefix, n, 4);
        const std::string& home = random.Pick(lines);
        const int32_t groups = 1 + random.Geometric(400, 3);
        for (int32_t g = 0; g < groups; ++g) {
          const std::string& gate = gates[random.Below(
              random.Below(static_cast<uint32_t>(gates.size())) + 1)];
          const int32_t entries = 1 + random.Geometric(550, 5);
          for (int32_t e = 0; e < entries; ++e) {
            const bool last = e + 1 == entries;
            const std::string& rule = last && random.Chance(500)
                                          ? random.Pick(catchAll)
                                          : random.Pick(candidates);
            const std::string& line =
                random.Chance(700) ? home : random.Pick(lines);
            triggers.Row(
                {category, "Default", key, rule, line, "", gate,
                 Numbered("AUX", static_cast<int32_t>(random.Below(100)), 2)});
          }
        }
        // A row without a service line is skipped by the loader.
        if (random.Chance(10)) {
          triggers.Row(
              {category, "Default", key, "R_ANY", "", "", "R_ANY", ""});
        }
      }
    };
    triggerKeys("APC", "A", shape.apcTriggerKeys);
    triggerKeys("NAC", "N", shape.nacTriggerKeys);
    // Categories that no grouping mode reads, as the national file has them.
    for (int32_t n = 1; n <= 60; ++n) {
      const char* category = n % 3 == 0 ? "URad" : "Core";
      const char* type = n % 2 == 0 ? "Combination" : "Default";
      triggers.Row({category, type, Numbered("C", n, 4),
                    random.Pick(candidates), random.Pick(lines), "",
                    random.Pick(gates), ""});
    }
    plainFiles.emplace_back("TriggerAndRulesToHrg.csv",
                            std::move(triggers.text));

    // The two service line maps; a few lines lack an entry, so both the
    // found and the not-found paths run.
    Csv npoc;
    Csv output;
    for (const std::string& line : lines) {
      if (!random.Chance(30)) {
        npoc.Row(
            {line,
             std::string(1, static_cast<char>('A' + random.Below(6))) +
                 Numbered("", 1 + static_cast<int32_t>(random.Below(8)), 2)});
      }
      if (!random.Chance(30)) output.Row({line, "SSL" + line});
      output.Row({"NCB" + line, "NCBPS" + line});
    }
    plainFiles.emplace_back("ServiceLineToNPoC.csv", std::move(npoc.text));
    plainFiles.emplace_back("ServiceLineToOutputCode.csv",
                            std::move(output.text));
  }
}

bool NationalReferenceData::WriteEnciphered(const std::string& folder,
                                            std::string& error) const {
  if (!MakeFolder(folder, error)) return false;
  const std::string_view key = ReferenceDataKey();
  BlowfishCipher cipher;
  cipher.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  for (const auto& [name, text] : plainFiles) {
    // The reader drops quote characters, so they pad to whole blocks.
    std::string bytes = text;
    bytes.resize((bytes.size() + 7) / 8 * 8, '"');
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    cipher.Encipher(data, data, bytes.size());
    if (!WriteFile(folder + "/" + name + ".enc", bytes, error)) return false;
  }
  return true;
}

bool NationalReferenceData::WritePlain(const std::string& folder,
                                       std::string& error) const {
  if (!MakeFolder(folder, error)) return false;
  for (const auto& [name, text] : plainFiles) {
    if (!WriteFile(folder + "/" + name, text, error)) return false;
  }
  return true;
}

namespace {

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

std::string Date(Random& random) {
  char text[16];
  std::snprintf(text, sizeof text, "2018-%02d-%02d", random.Between(4, 12),
                random.Between(1, 28));
  return text;
}

}  // namespace

SpellGenerator::SpellGenerator(const NationalReferenceData& referenceData,
                               const SpellMix& spellMix)
    : data(referenceData), mix(spellMix), random(spellMix.seed) {}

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
    ObjectWriter spell(out);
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

void SpellGenerator::AppendEpisode(std::string& out, bool nac,
                                   bool firstOfSpell) {
  std::vector<std::string> diagnoses;
  const int32_t diagnosisCount =
      nac ? random.Geometric(400, 3) : 1 + random.Geometric(800, 19);
  for (int32_t k = 0; k < diagnosisCount; ++k) {
    const uint32_t gatePermille = k == 0 ? 30 : 15;
    if (random.Chance(gatePermille)) {
      diagnoses.push_back(random.Pick(data.gateDiagnoses));
    } else if (random.Chance(850)) {
      diagnoses.push_back(random.Pick(data.commonDiagnoses));
    } else {
      diagnoses.push_back(random.Pick(data.allDiagnoses));
    }
  }
  // Procedures are often followed by approach and site codes, which the
  // nested and trigger-relative rules look at.
  std::vector<std::string> procedures;
  const int32_t procedureCount =
      random.Geometric(nac ? 300 : 667, nac ? 4 : 12);
  while (static_cast<int32_t>(procedures.size()) < procedureCount) {
    if (random.Chance(50)) {
      procedures.push_back(random.Pick(data.gateProcedures));
    } else if (random.Chance(800)) {
      procedures.push_back(random.Pick(data.commonProcedures));
    } else {
      procedures.push_back(random.Pick(data.allProcedures));
    }
    if (static_cast<int32_t>(procedures.size()) < procedureCount &&
        random.Chance(150)) {
      procedures.push_back(random.Pick(data.approachSiteCodes));
    }
  }

  std::string sex = random.Chance(500) ? "1" : "2";
  if (random.Chance(15)) sex = random.Chance(500) ? "9" : "0";
  std::string age = std::to_string(random.Between(0, 99));
  std::string mainSpecialty = random.Pick(data.specialties);
  std::string procodet =
      "R" + std::string(1, static_cast<char>('A' + random.Below(26))) +
      std::string(1, static_cast<char>('A' + random.Below(26)));
  // One fault per faulty episode, of the kinds national data shows.
  if (random.Chance(mix.faultPermille)) {
    switch (random.Below(7)) {
      case 0:
        if (diagnoses.empty()) diagnoses.emplace_back();
        diagnoses[random.Below(static_cast<uint32_t>(diagnoses.size()))] =
            "Q99Q";
        break;
      case 1:
        sex.clear();
        break;
      case 2:
        procodet.clear();
        break;
      case 3:
        mainSpecialty = "999";
        break;
      case 4:
        if (diagnoses.empty()) diagnoses.emplace_back();
        diagnoses.front().clear();
        break;
      case 5:
        procedures.push_back("x999");
        break;
      default:
        age.clear();
        break;
    }
  }

  ObjectWriter episode(out);
  episode.Text("Id",
               Numbered("E", static_cast<int32_t>(spellNumber % 100000000), 9) +
                   (firstOfSpell ? "-1" : "-2"));
  episode.Text("PROCODET", procodet);
  if (!age.empty() || random.Chance(500)) episode.Text("Age", age);
  if (!sex.empty()) episode.Text("SEX", sex);
  episode.Text("MAINSPEF", mainSpecialty);
  episode.Text("TRETSPEF", random.Chance(800)
                               ? mainSpecialty
                               : random.Pick(data.treatmentSpecialties));
  if (nac) {
    episode.Text("ATTENDED", random.Pick(data.attendances));
    episode.Text("REFSOURC", random.Pick(data.referralSources));
  } else {
    episode.Text("CLASSPAT",
                 random.Chance(450) ? "1" : random.Pick(data.patientClasses));
    episode.Text("ADMIMETH", random.Pick(data.admissionMethods));
  }
  episode.List("Diagnosis", diagnoses);
  episode.List("Procedure", procedures);
  if (!nac && random.Chance(300)) {
    episode.List("WardSec", {random.Pick(data.wardSecurities)});
  }
  if (random.Chance(30) && !procedures.empty()) {
    episode.List("ProcedureOld", {random.Pick(data.gateProcedures)});
  }
  if (random.Chance(50) && !procedures.empty()) {
    episode.Text("GateTriggerField", "Procedure");
    episode.Text(
        "GateTriggerPos",
        std::to_string(random.Below(static_cast<uint32_t>(procedures.size()))));
  }
  episode.Text(
      "PURCODE",
      "5" + std::string(1, static_cast<char>('A' + random.Below(26))) + "X");
  if (!nac && random.Chance(600)) {
    episode.Text("CSNum",
                 Numbered("C", static_cast<int32_t>(random.Below(1000000)), 6) +
                     (random.Chance(20) ? "=" : ""));
  }
  // Fields hosts send along with every episode; stored, never read.
  episode.Text("EPIORDER", firstOfSpell ? "01" : "02");
  episode.Text("EPISTART", Date(random));
  episode.Text("EPIEND", Date(random));
  episode.Text("ADMIDATE", Date(random));
  episode.Text("DISDATE", Date(random));
  episode.Text("ADMISORC", "19");
  episode.Text("DISDEST", "19");
  episode.Text("DISMETH", "1");
  episode.Text("NEOCARE", "8");
  episode.Text("SITETRET", procodet + "01");
  episode.Text("GPPRAC",
               Numbered("G", static_cast<int32_t>(random.Below(10000000)), 7));
  episode.Text("POSTDIST", "AB1");
  episode.Text("LOCPATID",
               Numbered("L", static_cast<int32_t>(random.Below(100000000)), 8));
  episode.Text("ETHNOS",
               std::string(1, static_cast<char>('A' + random.Below(19))));
  episode.Text("MARSTAT", std::to_string(random.Between(1, 9)));
  episode.Text("STARTAGE", age);
  episode.Text("ENDAGE", age);
  episode.Text("EPIDUR", std::to_string(random.Geometric(700, 60)));
  episode.Text("SPELBGIN", firstOfSpell ? "2" : "0");
  episode.Text("SPELEND", "Y");
  episode.Text("INTMANIG", std::to_string(random.Between(1, 4)));
  episode.Text("RESLADST",
               Numbered("E0", static_cast<int32_t>(random.Below(10000000)), 7));
  std::vector<std::string> operationDates;
  for (std::size_t k = 0; k < procedures.size(); ++k) {
    operationDates.push_back(Date(random));
  }
  episode.List("OPDATE", operationDates);
}

}  // namespace orvane::bench
