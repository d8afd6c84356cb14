/*
 * Writes the CSV rows of the generated rules: rows for rare and general gates, one-row candidate
 * rules and entry rules of one to three rows. A draw from the seeded generator usually selects the
 * row type, and further draws fill in its threshold and list name, so each row depends on the
 * draws before it. The rows of one rule share an id and have seven columns: id, type, item, first
 * and last position, threshold and list. EntryRuleWriter puts an entry rule together from helpers
 * that each write exactly one row, which lets it count rows by counting calls.
 */
#include "bench/rule_rows.h"

#include <algorithm>

namespace orvane::bench {

// Gives the type name as it stands, or in lower case for about 20 in 1000 calls, so
// "DataItemInList" sometimes appears as "dataiteminlist". The draw is made on every call,
// whichever spelling comes out.
std::string TypeName(Random& random, std::string_view name) {
  std::string text(name);
  if (random.Chance(20)) {
    // Only A to Z are changed, by plain arithmetic, so the result does not depend on the locale.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
      return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
  }
  return text;
}

// Writes one gate rule, nearly always as a single row. Pick needs a pool with at least one name,
// so every list pool read here must be filled, even those that few rolls reach.
void GateRow(Random& random, Csv& csv, const std::string& id,
             const ListNames& lists) {
  // The limits below are cumulative: after roll < 62, the test roll < 78 takes 62 to 77, or 16
  // rolls in 100. Moving one limit changes the share of the next branch too.
  const uint32_t roll = random.Below(100);
  if (roll < 62) {
    csv.Row({id, TypeName(random, "DataItemInList"), "Diagnosis", "1", "20",
             "0", random.Pick(lists.diagnosis)});
  } else if (roll < 78) {
    // First and last position are both 1, so this row reads the first diagnosis alone, where the
    // branch above reads up to 20.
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
    // Rolls 98 and 99 write two rows under the same id, a specialty test and then a diagnosis
    // test. A caller cannot take one call for one row.
    csv.Row({id, TypeName(random, "DataItemInList"), "TRETSPEF", "1", "1", "0",
             random.Pick(lists.specialty)});
    csv.Row({id, TypeName(random, "DataItemInList"), "Diagnosis", "1", "20",
             "0", random.Pick(lists.diagnosis)});
  }
}

// Writes a candidate rule of exactly one row. The branches cover all ten rule types, and the
// single-valued items (specialties, age and sex) take 45 rolls in 100.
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
    // Between includes both ends, so the threshold is 2 or 3. The braced list is evaluated left to
    // right: type spelling, threshold, then list name.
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
    // Below(4) gives 0 to 3, so kAgeLists must hold at least four names.
    csv.Row({id, TypeName(random, "DataItemInList"), "Age", "1", "1", "0",
             kAgeLists[random.Below(4)]});
  } else if (roll < 98) {
    csv.Row({id, TypeName(random, "DataItemInList"), "SEX", "1", "1", "0",
             random.Chance(500) ? "SX_F" : "SX_M"});
  } else {
    // The five empty fields keep the row at seven columns although this type names no item or
    // list.
    csv.Row({id, TypeName(random, "True"), "", "", "", "", ""});
  }
}

// The gate's kind follows from its number, not from a draw, so ten consecutive numbers from 0 up
// give each kind once. Number 26, for example, gives case 6: an adult age row and then a sex row.
// Cases 6, 8 and 9 write two rows, which ask for both tests at once.
void GeneralGateRows(Random& random, Csv& csv, const std::string& id,
                     int32_t number, const ListNames& lists) {
  // The caller's argument is drawn before this body runs, so the list name is picked before the
  // type spelling. GateRow draws them the other way round; changing either order changes all later
  // data for the same seed.
  auto row = [&](std::string_view type, std::string_view item,
                 std::string_view last, std::string_view list) {
    csv.Row({id, TypeName(random, type), item, "1", last, "0", list});
  };
  auto sex = [&] {
    row("DataItemInList", "SEX", "1", random.Chance(500) ? "SX_F" : "SX_M");
  };
  switch (number % 10) {
    case 0:
      csv.Row({id, TypeName(random, "True"), "", "", "", "", ""});
      break;
    case 1:
      row("DataItemInList", "Age", "1", "AG_ADULT");
      break;
    case 2:
      row("DataItemInList", "Age", "1", "AG_ALL");
      break;
    case 3:
      sex();
      break;
    case 4:
      row("DataItemInList", "TRETSPEF", "1", random.Pick(lists.broadSpecialty));
      break;
    case 5:
      row("DataItemInList", "Diagnosis", "20",
          random.Pick(lists.commonDiagnosis));
      break;
    case 6:
      row("DataItemInList", "Age", "1", "AG_ADULT");
      sex();
      break;
    case 7:
      row("DataItemInList", "MAINSPEF", "1", random.Pick(lists.broadSpecialty));
      break;
    case 8:
      row("DataItemInList", "Age", "1", "AG_ALL");
      row("DataItemInList", "TRETSPEF", "1", random.Pick(lists.broadSpecialty));
      break;
    default:
      row("DataItemInList", "TRETSPEF", "1", random.Pick(lists.broadSpecialty));
      sex();
      break;
  }
}

namespace {

// Holds references only and keeps no state between rules, so the generator, the output and the
// list names must outlive it.
class EntryRuleWriter {
 public:
  EntryRuleWriter(Random& generator, Csv& output, const ListNames& names)
      : random(generator), csv(output), lists(names) {}

  // Writes all rows of one entry rule. The first row is a list test for 560 rolls in 1000, another
  // multi-valued type for 100, and a test outside those two groups for 340.
  void Rule(const std::string& id) {
    const uint32_t size = random.Below(100);
    // One row for 8 sizes in 100, two for 22 and three for 70.
    int32_t rows = size < 8 ? 1 : size < 30 ? 2 : 3;
    const uint32_t roll = random.Below(1000);
    if (roll < 560) {
      ListRow(id);
    } else if (roll < 660) {
      MultiRow(id);
    } else {
      // Only rolls from 660 up arrive here: 280 in 1000 give a single-valued row, 20 "True", 15
      // "PURCODE" and 25 "ServiceLine".
      if (roll < 940) {
        SingleRow(id);
      } else if (roll < 960) {
        csv.Row({id, TypeName(random, "True"), "", "", "", "", ""});
      } else if (roll < 975) {
        Row(id, "DataItemInList", "PURCODE", "1", "0",
            random.Pick(lists.purchaser));
      } else {
        ServiceLineRow(id);
      }
      // A test that holds for many episodes is followed by one on the
      // episode's codes, as in the tables.
      rows = std::max(rows, 2);
      ListRow(id);
      // The loop below assumes one row is already written, but here there are two. With size 50,
      // rows goes from 3 to 2 and one later row follows, three in all; with size 5, rows is raised
      // from 1 to 2, drops back to 1 and none follows.
      --rows;
    }
    for (int32_t k = 1; k < rows; ++k) LaterRow(id);
  }

 private:
  void Row(const std::string& id, std::string_view type, std::string_view item,
           std::string_view last, std::string_view threshold,
           std::string_view list) {
    csv.Row({id, TypeName(random, type), item, "1", last, threshold, list});
  }

  // Membership of the episode's diagnoses or procedures in a list.
  void ListRow(const std::string& id) {
    // Diagnoses take 60 rolls in 100 and procedures 40.
    const uint32_t roll = random.Below(100);
    if (roll < 45) {
      Row(id, "DataItemInList", "Diagnosis", "20", "0",
          random.Pick(lists.diagnosis));
    } else if (roll < 60) {
      Row(id, "DataItemInList", "Diagnosis", "1", "0",
          random.Pick(lists.diagnosis));
    } else if (roll < 82) {
      Row(id, "DataItemInList", "Procedure", "12", "0",
          random.Pick(lists.procedure));
    } else if (roll < 90) {
      Row(id, "AllDataItemInList", "Procedure", "12", "0",
          random.Pick(lists.procedure));
    } else {
      Row(id, "DGVPInList", "Procedure", "1", "0",
          random.Pick(lists.procedure));
    }
  }

  // The other multi-valued row types, with thresholds they can meet.
  void MultiRow(const std::string& id) {
    switch (random.Below(6)) {
      case 0:
        Row(id, "NestedDataItemInList", "Procedure", "12",
            Number(random.Between(2, 3)), random.Pick(lists.levels));
        break;
      case 1:
        Row(id, "NestedDGVPInList", "Procedure", "12",
            Number(random.Between(1, 2)), random.Pick(lists.levels));
        break;
      case 2:
        Row(id, "SumListValues", "Diagnosis", "20",
            Number(random.Between(3, 8)), random.Pick(lists.weights));
        break;
      case 3:
        Row(id, "SumDistinctValues", "Diagnosis", "20",
            Number(random.Between(2, 6)), random.Pick(lists.weights));
        break;
      case 4:
        Row(id, "RelDataItemInList", "Procedure", "1", "0",
            random.Pick(lists.levels));
        break;
      // Below(6) gives 0 to 5, so this is case 5 and each type has an equal share.
      default:
        Row(id, "NextDataItemInList", "Procedure", "1", "0",
            random.Pick(lists.procedure));
        break;
    }
  }

  // Thresholds of 0 and below: a sum then holds for any episode with the
  // item, a level chain of threshold 0 and a DGVP chain of -1 at the first
  // value in range, and a level chain of -1 never.
  void LowThresholdRow(const std::string& id) {
    switch (random.Below(4)) {
      case 0:
        Row(id, "SumListValues", "Diagnosis", "20", "0",
            random.Pick(lists.weights));
        break;
      case 1:
        // Negating a draw of 1 to 3 gives a threshold from -3 to -1.
        Row(id, "SumDistinctValues", "Diagnosis", "20",
            Number(-random.Between(1, 3)), random.Pick(lists.weights));
        break;
      case 2:
        Row(id, "NestedDataItemInList", "Procedure", "12",
            random.Chance(500) ? "0" : "-1", random.Pick(lists.levels));
        break;
      default:
        Row(id, "NestedDGVPInList", "Procedure", "12", "-1",
            random.Pick(lists.levels));
        break;
    }
  }

  // Single-valued items every episode of both modes has.
  void SingleRow(const std::string& id) {
    const uint32_t roll = random.Below(100);
    if (roll < 40) {
      Row(id, "DataItemInList", "TRETSPEF", "1", "0",
          random.Pick(lists.specialty));
    } else if (roll < 60) {
      Row(id, "DataItemInList", "MAINSPEF", "1", "0",
          random.Pick(lists.specialty));
    } else if (roll < 85) {
      Row(id, "DataItemInList", "Age", "1", "0", kAgeLists[random.Below(4)]);
    } else {
      Row(id, "DataItemInList", "SEX", "1", "0",
          random.Chance(500) ? "SX_F" : "SX_M");
    }
  }

  // "ServiceLine" grows as the walk chooses lines, so what such a row
  // answers changes within one episode.
  void ServiceLineRow(const std::string& id) {
    Row(id, "DataItemInList", "ServiceLine", "10", "0",
        random.Pick(lists.serviceLine));
  }

  // Writes exactly one row on every path, which the count in Rule relies on.
  void LaterRow(const std::string& id) {
    const uint32_t roll = random.Below(1000);
    if (roll < 330) {
      ListRow(id);
    } else if (roll < 580) {
      SingleRow(id);
    } else if (roll < 680) {
      MultiRow(id);
    } else if (roll < 730) {
      LowThresholdRow(id);
    } else if (roll < 790) {
      // Non-admitted episodes have neither of these, so the row reports
      // the item missing whenever one reaches it.
      Row(id, "DataItemInList", "CLASSPAT", "1", "0",
          random.Pick(lists.patientClass));
    } else if (roll < 840) {
      Row(id, "DataItemInList", "ADMIMETH", "1", "0",
          random.Pick(lists.admissionMethod));
    } else if (roll < 880) {
      Row(id, "DataItemInList", "PURCODE", "1", "0",
          random.Pick(lists.purchaser));
    } else if (roll < 920) {
      ServiceLineRow(id);
    } else if (roll < 940) {
      csv.Row({id, TypeName(random, "True"), "", "", "", "", ""});
    } else {
      // The last 60 rolls go to list rows again, which brings them to 390 in 1000.
      ListRow(id);
    }
  }

  Random& random;
  Csv& csv;
  const ListNames& lists;
};

}  // namespace

void EntryRuleRows(Random& random, Csv& csv, const ListNames& lists,
                   const std::string& id) {
  // The writer lives for this call only; what carries over to the next rule is the generator's
  // state and the rows in csv.
  EntryRuleWriter(random, csv, lists).Rule(id);
}

}  // namespace orvane::bench
