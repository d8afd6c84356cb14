#ifndef ORVANE_MODES_ENTRY_INDEX_H_
#define ORVANE_MODES_ENTRY_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

#include "records/name_index.h"
#include "referencedata/reference_tables.h"

namespace orvane {

class CodeIndex;
class RuleEvaluator;
struct CodeMemberships;
struct GroupingRecord;

// The entries of a mode's service line walk filed under the lists that an
// episode's codes must be in for them to be chosen, so that grouping an
// episode looks at the few entries its codes may choose rather than at
// every entry of the table.
//
// Each rule has a necessary condition: for every row whose type allows it,
// some code of the row's item is in the row's list (a bit test on the
// lists the episode's codes are in). A rule whose condition fails does not
// hold, and skipping it is exact as long as evaluating it would leave no
// trace. A rule leaves one, a message error, only when an item that one of
// its rows must find (a single-valued item, "DGVP", "Procedure" for the
// nested DGVP type: the rule's reporting items) is absent. So the entries
// an episode must look at are those whose gate and rule conditions may
// hold, together with every entry whose gate or rule reads a reporting
// item the episode lacks; walked in walk order with the plain walk's
// laziness, they choose exactly what the plain walk chooses and report
// exactly what it reports.
//
// Built once per preparation and read-only afterwards, so one index serves
// any number of threads.
class EntryIndex {
 public:
  // One entry of the walk, in walk order: trigger keys ascending, then the
  // groups of a key and the entries of a group in file order.
  struct Entry {
    const ServiceLineGroup* group;
    const ServiceLineEntry* entry;
    // Numbers of the gate and of the entry's rule (AddRule()).
    uint32_t gateRule;
    uint32_t rule;
    // Counts the groups of the whole walk, so that a group's gate is
    // decided once per visit.
    uint32_t groupNumber;
    // The number of the first entry of the next trigger key: where the
    // walk goes on once this entry is chosen.
    uint32_t nextKey;
  };

  // What the index needs to know of one episode: the lists its item
  // sources' codes are in, and the reporting items it lacks. Valid while
  // the episode's items stay as they are, but for "ServiceLine", which
  // AddServiceLine() follows.
  struct Lookup {
    explicit Lookup(std::pmr::memory_resource* memory)
        : sourceBits(memory), bits(memory) {}
    // Per item source, a bit per list number that one of its codes is in;
    // null when the episode lacks the item.
    std::pmr::vector<uint64_t*> sourceBits;
    std::pmr::vector<uint64_t> bits;
    // A bit per reporting item the episode lacks.
    uint64_t missing = 0;
  };

  EntryIndex() = default;
  EntryIndex(const EntryIndex&) = delete;
  EntryIndex& operator=(const EntryIndex&) = delete;

  void Clear();

  // Building, in this order: every rule the walk evaluates, each once
  // (they are numbered in order from 0); the entries in walk order; then
  // Finish(). `evaluator` must be prepared with the data the rules come
  // from, and outlive the index.
  uint32_t AddRule(const Rule* rule);
  void AddEntry(const Entry& entry) { entries.push_back(entry); }
  void Finish(const RuleEvaluator& evaluator);

  const std::vector<Entry>& Entries() const { return entries; }
  std::size_t RuleCount() const { return rules.size(); }
  // Words of a bit set with one bit per entry.
  std::size_t CandidateWords() const { return (entries.size() + 63) / 64; }
  // Whether some rule reads "ServiceLine", which the walk appends to: a
  // choice then changes what later rules see.
  bool ReadsServiceLine() const { return readsServiceLine; }

  // Looks up the episode's item sources and the reporting items it lacks,
  // reading each of its items once.
  void Look(const GroupingRecord& episode, Lookup& lookup) const;
  // Sets, in `candidates` (CandidateWords() words, clear), the bits of the
  // entries the episode must look at.
  void MarkCandidates(const Lookup& lookup, uint64_t* candidates) const;
  // After the walk appended `serviceLine` to "ServiceLine": marks, from
  // entry `first` on, the entries filed under the lists it brings.
  // Appending only adds lists, so no candidate is lost.
  void AddServiceLine(const std::string& serviceLine, Lookup& lookup,
                      std::size_t first, uint64_t* candidates) const;

  // Whether evaluating rule `rule` can tell anything: it may hold, or it
  // reads a reporting item the episode lacks.
  bool MustEvaluate(const Lookup& lookup, uint32_t rule) const {
    const Facts& facts = ruleFacts[rule];
    return (facts.reporting & lookup.missing) != 0 || MayHold(lookup, facts);
  }

 private:
  // An item whose codes' lists the tests read: all values of a
  // multi-valued item, or the one value of a single-valued item.
  struct Source {
    std::string name;
    bool single;
  };
  // Some code of source `source`, or of `alternative` when it is not -1,
  // is in list number `list`.
  struct Test {
    uint32_t source;
    int32_t alternative;
    uint32_t list;
    // The list's size, to file an entry under its most telling test.
    std::size_t listSize;
  };
  struct Facts {
    uint32_t firstTest = 0;
    uint32_t testCount = 0;
    // A row that can never hold.
    bool never = false;
    // A bit per reporting item that one of the rule's rows must find.
    uint64_t reporting = 0;
  };
  // An item whose absence makes some row report.
  struct Reporting {
    std::string name;
    bool single;
    uint64_t mask = 0;
  };

  // Reporting items past the 63rd share the last bit, which counts as
  // always lacking: that only makes more entries candidates.
  static constexpr std::size_t kReportingBits = 64;
  static constexpr uint64_t kOverflowBit = uint64_t{1} << 63;

  // What a name the index reads stands for.
  struct Named {
    int32_t singleSource = -1;
    int32_t multiSource = -1;
    // The reporting bits its single or multi-valued item stands for.
    uint64_t singleReporting = 0;
    uint64_t multiReporting = 0;
  };
  // Null when the name index is full.
  Named* NamedFor(const std::string& name);

  void AddFacts(const Rule& rule, Facts& facts);
  void AddTest(const std::string& name, bool single,
               const RuleDefinition& row);
  // The source of the item, or -1 when its name cannot be numbered.
  int32_t SourceOf(const std::string& name, bool single);
  void Report(Facts& facts, const std::string& name, bool single);
  bool Passes(const Lookup& lookup, const Test& test) const;
  // Sets in `bits` the list numbers `memberships` has.
  void MarkLists(const CodeMemberships* memberships, uint64_t* bits) const;
  // The bits of source `source`, made clear when the episode had none.
  uint64_t* BitsOf(Lookup& lookup, uint32_t source) const;
  // Marks the entries filed under list `list` of source `source`, from
  // entry `first` on.
  void MarkFiled(uint32_t source, std::size_t list, std::size_t first,
                 uint64_t* candidates) const;
  bool MayHold(const Lookup& lookup, const Facts& facts) const;
  // The test an entry is filed under, or null when neither its gate nor
  // its rule has one.
  const Test* FilingTest(const Entry& entry) const;
  void FileEntries();

  // The index of the prepared data's codes; valid until its next Load().
  const CodeIndex* codes = nullptr;
  // The names of every source and reporting item, numbering `named`.
  NameIndex names;
  std::vector<Named> named;
  uint64_t allReporting = 0;
  std::vector<const Rule*> rules;
  std::vector<Entry> entries;
  std::vector<Facts> ruleFacts;
  std::vector<Test> tests;
  std::vector<Source> sources;
  // The sources of the multi-valued "ServiceLine".
  std::vector<uint32_t> serviceLineSources;
  std::vector<Reporting> reportingItems;
  bool readsServiceLine = false;
  std::size_t listSlots = 0;
  std::size_t listWords = 0;

  // The entries filed under list l of source s are
  // filed[filedOffsets[s * listSlots + l] .. filedOffsets[s * listSlots + l
  // + 1]), ascending; those with no test are always candidates; those that
  // read reporting item i are reported[reportedOffsets[i] ..
  // reportedOffsets[i + 1]).
  std::vector<uint32_t> filedOffsets;
  std::vector<uint32_t> filed;
  std::vector<uint32_t> always;
  std::vector<uint32_t> reportedOffsets;
  std::vector<uint32_t> reported;
};

}  // namespace orvane

#endif  // ORVANE_MODES_ENTRY_INDEX_H_
