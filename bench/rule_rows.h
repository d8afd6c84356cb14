#ifndef ORVANE_BENCH_RULE_ROWS_H_
#define ORVANE_BENCH_RULE_ROWS_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "bench/national_data.h"

// The rows of "RuleDefs.csv" the generator draws: gates, candidate rules and
// the entry rules of national tables, each reading the lists named here.
namespace orvane::bench {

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

inline std::string Number(int32_t value) { return std::to_string(value); }

struct ListNames {
  std::vector<std::string> diagnosis;
  std::vector<std::string> procedure;
  std::vector<std::string> levels;
  std::vector<std::string> weights;
  std::vector<std::string> specialty;
  // The lists only general gates and real entry rules read.
  std::vector<std::string> broadSpecialty;
  std::vector<std::string> commonDiagnosis;
  std::vector<std::string> serviceLine;
  std::vector<std::string> purchaser;
  std::vector<std::string> patientClass;
  std::vector<std::string> admissionMethod;
};

inline constexpr const char* kAgeLists[] = {"AG_CHILD", "AG_ADULT", "AG_OLDER",
                                            "AG_ALL"};

// Rule type names as files write them, a few in other letter cases.
std::string TypeName(Random& random, std::string_view name);

// Gates mostly ask for a diagnosis from a list of rare codes, so each
// holds for few episodes, as specialised care is a small share of all.
void GateRow(Random& random, Csv& csv, const std::string& id,
             const ListNames& lists);

void CandidateRow(Random& random, Csv& csv, const std::string& id,
                  const ListNames& lists);

// Gates that hold for most episodes, of the kinds national tables use. The
// kinds come in a fixed order so that the skewed draw shares the broadest
// ("True", adults, all ages) most.
void GeneralGateRows(Random& random, Csv& csv, const std::string& id,
                     int32_t number, const ListNames& lists);

// Entry rules as national tables write them. Most begin with a diagnosis or
// procedure list, which fails for most episodes on that first row.
void EntryRuleRows(Random& random, Csv& csv, const ListNames& lists,
                   const std::string& id);

}  // namespace orvane::bench

#endif  // ORVANE_BENCH_RULE_ROWS_H_
