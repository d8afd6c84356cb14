/*
 * Runs grouping requests through a Processor and compares the complete JSON answers as text. A set
 * of small lookup tables is written to a temporary folder, the processor is prepared from that
 * folder, and requests built from Members and Request go through Process into a character buffer.
 * The expected strings fix member order, error order and absent members as well as values, so a
 * change in any of these shows up. A processor must be prepared before it can group, and several
 * tests prepare one repeatedly to see what survives a partial or failed load. The tables are tuned
 * so that a wrong list, wrong order or wrong code gives a different answer.
 */
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "plugin/processor.h"
#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using testing::PlainReferenceSet;
using testing::TempFolder;
using Codes = std::vector<std::string>;

// The story behind the reference set: cardiac procedures K40 and K45 give
// "CARD" (APC: when the "DGVP" is one of them), the renal procedure M01 gives
// "REN", and (APC only) the cancer diagnosis C34 gives "ONC". "NOISY" tests a
// field no episode has, so evaluating it leaves an error on the episode.
// Output codes sort in the opposite order of the service lines, and the
// programme-of-care table knows the output codes and the "NCB" texts too,
// as wrong answers, so a lookup with the wrong code shows.
constexpr const char* kValidationLists =
    "ADMIMETH,11\nAge,45\nSEX,1\nSEX,2\nMAINSPEF,300\nCLASSPAT,1\n"
    "TRETSPEF,300\nATTENDED,5\nREFSOURC,05\nICD,A00\nICD,C34\n"
    "OPCS,K40\nOPCS,K45\nOPCS,M01\nOPCS,X99\nOPCS,Z94\nWardSec,W1\n";
// In the ranked lists the larger number wins and the earlier entry wins a tie: K40 with 5 loses to
// M01 with 9, while K45 and M01 are level. "CARD" and "REN" are level in "PS_dom", but "REN" leads
// "PS_dom_sp" by 5 to 2, so an answer tells which of the two lists was used. An empty third column
// means no rank, and such an entry cannot win.
constexpr const char* kLists =
    "Approach,Z94,\nSite,Z95,\n"
    "ProcHier,K40,5\nProcHier,K45,9\nProcHier,M01,9\nProcHier,X99,\n"
    "Cardiac,K40,\nCardiac,K45,\nRenal,M01,\nCancer,C34,\n"
    "PS_dom,CARD,3\nPS_dom,REN,3\nPS_dom,ONC,7\nPS_dom,NONE,\n"
    "PS_dom_sp,REN,5\nPS_dom_sp,CARD,2\nPS_dom_sp,ONC,2\nPS_dom_sp,NONE,\n";
// The two cardiac rules differ on purpose. With K40 and M01 on an episode, "DGVP" becomes M01, so
// CARDIAC_DGVP fails, while CARDIAC_PROC still finds K40 in the procedure list.
constexpr const char* kRuleDefs =
    "ALWAYS,True,,,,,\n"
    "CARDIAC_DGVP,DGVPInList,Procedure,,,,Cardiac\n"
    "CARDIAC_PROC,DataItemInList,Procedure,1,20,,Cardiac\n"
    "RENAL_PROC,DataItemInList,Procedure,1,20,,Renal\n"
    "CANCER_DX,DataItemInList,Diagnosis,1,20,,Cancer\n"
    "NOISY,DataItemInList,Loopback1,,,,Cardiac\n";
// "Gate" names a rule that has to hold before the candidate's own "Rule" is tried. The header is
// kept apart from the rows so that tests can swap the rows of one mode and still build a complete
// file.
constexpr const char* kTriggerHeader =
    "Category,TriggerType,TriggerKey,Rule,ServiceLine,Unused,Gate,Aux\n";
// One candidate per key, so an episode can collect up to three service lines, assigned in key
// order as "CARD", "REN", "ONC" before any sorting.
constexpr const char* kApcTriggers =
    "APC,Default,10,CARDIAC_DGVP,CARD,,ALWAYS,\n"
    "APC,Default,20,RENAL_PROC,REN,,ALWAYS,\n"
    "APC,Default,30,CANCER_DX,ONC,,ALWAYS,\n";
// Filed out of key order on purpose.
constexpr const char* kNacTriggers =
    "NAC,Default,20,RENAL_PROC,REN,,ALWAYS,\n"
    "NAC,Default,10,CARDIAC_PROC,CARD,,ALWAYS,\n";
constexpr const char* kServiceLineToNpoc =
    "CARD,NP_A\nREN,NP_B\nONC,NP_C\n"
    "30C,NP_WRONG\n20O,NP_WRONG\n10R,NP_WRONG\nNCBCARD,NP_WRONG\n"
    "NCBREN,NP_WRONG\n";
// "NCBREN", "NCBONC" and "NONE" have no row here, so the tests expect these texts unchanged in the
// answer, whereas "NCBCARD" turns into "N30C".
constexpr const char* kServiceLineToOutputCode =
    "CARD,30C\nONC,20O\nREN,10R\nNCBCARD,N30C\n";

// Returns a fresh copy on each call, so a test can alter its set without touching another test's
// tables.
PlainReferenceSet BaseReferenceSet() {
  PlainReferenceSet set;
  set.validationLists = kValidationLists;
  set.lists = kLists;
  set.ruleDefs = kRuleDefs;
  // The first operand has to be a std::string, because two plain character pointers cannot be
  // added.
  set.triggerRules = std::string(kTriggerHeader) + kApcTriggers + kNacTriggers;
  set.serviceLineToNpoc = kServiceLineToNpoc;
  set.serviceLineToOutputCode = kServiceLineToOutputCode;
  return set;
}

// The trigger file with other APC rows and the usual NAC rows.
std::string WithApcTriggers(const std::string& rows) {
  return kTriggerHeader + rows + kNacTriggers;
}

// The prefix should end with the comma that closes the first column, otherwise it could also match
// longer names: "PS_dom" would take the "PS_dom_sp" rows as well. A line shorter than the prefix
// compares unequal and is kept. Kept lines get their newline back, since getline strips it.
std::string WithoutLinesStarting(const std::string& text,
                                 const std::string& prefix) {
  std::istringstream lines(text);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, prefix.size(), prefix) != 0) kept += line + "\n";
  }
  return kept;
}

// Adds quotes but escapes nothing, so the text must not hold quotes, backslashes or control
// characters.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string JsonList(const Codes& texts) {
  std::string json = "[";
  for (const std::string& text : texts) {
    // A size above 1 means that a value already follows the bracket. Blank values count too,
    // because they are written as two quotes: {"", "C34"} gives ["","C34"], and an empty list
    // gives [].
    if (json.size() > 1) json += ",";
    json += Quoted(text);
  }
  return json + "]";
}

// The members of a request object, in order; a member set again keeps its
// place.
class Members {
 public:
  // Returns the object itself so that calls can be chained. When a chain starts from a temporary,
  // its result must be copied within the same statement, as the episode builders do by returning
  // by value.
  Members& Text(const std::string& name, const std::string& value) {
    return Put(name, Quoted(value));
  }
  Members& List(const std::string& name, const Codes& values) {
    return Put(name, JsonList(values));
  }
  // Put keeps names unique, so one removal is enough. The loop has to stop there, since erasing
  // invalidates the iterator. A name that is not present changes nothing.
  Members& Without(const std::string& name) {
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first == name) {
        members.erase(it);
        break;
      }
    }
    return *this;
  }
  // Leaves out the surrounding braces so that Request::Json can add "Episodes" to the same object
  // as the spell's own members.
  std::string Body() const {
    std::string json;
    for (const auto& [name, value] : members) {
      if (!json.empty()) json += ",";
      json += Quoted(name) + ":" + value;
    }
    return json;
  }

 private:
  // Expects a value that is already JSON. Replacing in place is what lets a test adjust a
  // ready-made episode: calling List("Diagnosis", {"C34"}) on ApcEpisode overwrites ["A00"]
  // instead of sending the name twice.
  Members& Put(const std::string& name, const std::string& json) {
    for (auto& member : members) {
      if (member.first == name) {
        member.second = json;
        return *this;
      }
    }
    members.emplace_back(name, json);
    return *this;
  }

  // Name and finished JSON value, in the order they were first set. Some tests depend on that
  // order, so a container sorted by name would not do.
  std::vector<std::pair<std::string, std::string>> members;
};

// Passes every APC check; no procedure, so it is given no service line.
Members ApcEpisode(const std::string& id) {
  // "CSNum" and "SpellId" are left out as well, so the tests that depend on them have to add them.
  return Members()
      .Text("Id", id)
      .Text("ADMIMETH", "11")
      .Text("Age", "45")
      .Text("SEX", "1")
      .Text("MAINSPEF", "300")
      .Text("CLASSPAT", "1")
      .Text("TRETSPEF", "300")
      .List("Diagnosis", {"A00"})
      .Text("PROCODET", "RX1");
}

// Passes every NAC check and is given "CARD" and "REN".
Members NacEpisode(const std::string& id) {
  // K40 ranks 5 and M01 ranks 9, so "DGVP" becomes M01, yet "CARD" is still given because the NAC
  // rule reads the procedure list. There is no "Diagnosis", which NAC accepts and APC reports as
  // blank.
  return Members()
      .Text("Id", id)
      .Text("Age", "45")
      .Text("ATTENDED", "5")
      .Text("SEX", "1")
      .Text("MAINSPEF", "300")
      .Text("REFSOURC", "05")
      .Text("TRETSPEF", "300")
      .List("Procedure", {"K40", "M01"})
      .Text("PROCODET", "RX1");
}

// A request in parts, turned into text by Json. The extra items name further fields to publish:
// they follow the mode's own output fields in the order asked for, and a field that was never set
// is left out of the answer.
struct Request {
  std::string group;
  Members spell;
  std::vector<Members> episodes;
  // No value leaves the member out of the request, which differs from an empty list, written as
  // [].
  std::optional<Codes> extraSpellItems;
  std::optional<Codes> extraEpisodeItems;

  std::string Json() const {
    std::string json = "{\"Group\":" + Quoted(group);
    if (extraSpellItems) {
      json += ",\"ExtraSpellItems\":" + JsonList(*extraSpellItems);
    }
    if (extraEpisodeItems) {
      json += ",\"ExtraEpisodeItems\":" + JsonList(*extraEpisodeItems);
    }
    json += ",\"Spell\":{" + spell.Body();
    // The comma before "Episodes" is only right when the spell has members of its own. A spell
    // built from plain Members() has to give {"Episodes":[...]}.
    if (!spell.Body().empty()) json += ",";
    json += "\"Episodes\":[";
    for (std::size_t i = 0; i < episodes.size(); ++i) {
      if (i > 0) json += ",";
      json += "{" + episodes[i].Body() + "}";
    }
    return json + "]}}";
  }
};

// Gives the spell the Id "S1", so tests about a missing or blank spell Id build their Request by
// hand.
Request ApcRequest(std::vector<Members> episodes) {
  return Request{"APC", Members().Text("Id", "S1"), std::move(episodes),
                 std::nullopt, std::nullopt};
}

Request NacRequest(std::vector<Members> episodes) {
  Request request = ApcRequest(std::move(episodes));
  request.group = "NAC";
  return request;
}

// The only one of these field errors with a "Section": it is listed on the episode but concerns
// the spell.
constexpr const char* kSpellIdBlank =
    R"({"Field":"Id","Message":"is blank","Value":"","Index":"","Section":"spell"})";
// "Diagnosis" is a list, so its error carries the position "0", while errors on single-value
// fields have an empty "Index".
constexpr const char* kDiagnosisBlank =
    R"({"Field":"Diagnosis","Message":"is blank","Value":"","Index":"0"})";
constexpr const char* kProcodetBlank =
    R"({"Field":"PROCODET","Message":"is blank","Value":"","Index":""})";
constexpr const char* kSexBlank =
    R"({"Field":"SEX","Message":"is blank","Value":"","Index":""})";
constexpr const char* kSexInvalid =
    R"({"Field":"SEX","Message":"is invalid","Value":"9","Index":""})";
// Echoes the episode Id "E1" but no spell Id, so it only matches requests with a single episode of
// that Id.
constexpr const char* kUnknownMethod =
    R"({"Success":false,"Errors":[{"Field":"PLUGIN","Message":"Unknown grouping method, please use APC/NAC","Value":"","Index":"","Section":"episode"}],"Episodes":[{"Id":"E1","Success":false}]})";
// The header is present even when no mode is registered; only "Modes" is empty.
constexpr const char* kUnpreparedSchema =
    R"({"SchemaHeader":{"Format":"SpellEpisode","Version":"1.4"},"SpellEpisode":{"Modes":[]}})";
// What the base set makes of NacRequest({NacEpisode("E1")}).
constexpr const char* kNacGrouped =
    R"({"Success":true,"Id":"S1","Episodes":[{"Id":"E1","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"N30C"}]})";

// Lets named constants and raw literals be mixed freely in one expected answer. Literals next to
// each other join on their own, but a named constant between them would not.
std::string Cat(std::initializer_list<std::string> parts) {
  std::string text;
  for (const std::string& part : parts) text += part;
  return text;
}

// The count returned by Process includes the closing null character, so the answer is one
// character shorter than the count. The strict upper limit requires room to be left in the 65536
// byte buffer.
std::string AnswerOf(Processor& processor, const std::string& request) {
  // Filled with '#' rather than zeros, so the check for the closing null character below passes
  // only if Process wrote it.
  std::vector<char> buffer(1 << 16, '#');
  const int count =
      processor.Process(0, request.c_str(), buffer.data(), buffer.size());
  EXPECT_GT(count, 0);
  EXPECT_LT(static_cast<std::size_t>(count), buffer.size());
  // The expectation above records the failure but does not stop the function, and a count of zero
  // or less would give an index outside the buffer.
  if (count <= 0) return std::string();
  EXPECT_EQ(buffer[static_cast<std::size_t>(count - 1)], '\0');
  return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
}

// Reads the count in the same way as AnswerOf and drops the closing character.
std::string SchemaOf(Processor& processor) {
  std::vector<char> buffer(1 << 16, '#');
  const int count = processor.GetSchema(buffer.data(), buffer.size());
  EXPECT_GT(count, 0);
  if (count <= 0) return std::string();
  return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
}

// Keeps the container's own order, so comparing with {"APC", "NAC"} checks order and number as
// well as names.
Codes ModeNames(const Processor& processor) {
  Codes names;
  for (const auto& entry : processor.modes()) names.push_back(entry.first);
  return names;
}

// GoogleTest builds a new fixture for each test, so every test here starts with an unprepared
// processor and an unchanged reference set. A test that needs other tables edits the reference
// member before calling Prepare, or passes its own set to PrepareWith.
class GroupingModesTest : public ::testing::Test {
 protected:
  // Each preparation reads its own folder, so a file left out stays out.
  bool PrepareWith(const PlainReferenceSet& set) {
    // Folders are collected rather than replaced, so the one used by an earlier preparation still
    // exists while the processor is prepared again.
    folders.push_back(std::make_unique<TempFolder>());
    set.WriteTo(*folders.back());
    return processor.Prepare(folders.back()->path().c_str());
  }
  bool Prepare() { return PrepareWith(reference); }

  std::string Group(const Request& request) {
    return AnswerOf(processor, request.Json());
  }

  PlainReferenceSet reference = BaseReferenceSet();
  // Declared before the processor, so the processor is destroyed first, while the folder objects
  // still exist.
  std::vector<std::unique_ptr<TempFolder>> folders;
  Processor processor;
};

// E1 is assigned "CARD", "REN" and "ONC", published as 10R, 20O, 30C because sorting follows the
// mapping to output codes. "ONC" wins the episode with 7 against 3, and "REN" wins the spell with
// 5 against 2. The plain "CSNum" of "7" does not keep E1 out of the spell ranking and is not
// published.
TEST_F(GroupingModesTest, ApcGroupsEachEpisodeAndTheSpell) {
  ASSERT_TRUE(Prepare());
  // E1: K45 and M01 tie in "ProcHier", so "DGVP" is K45 and cardiac; "ONC"
  // outranks the others in "PS_dom". The spell ranks with "PS_dom_sp", where
  // "REN" leads, and ranks service lines, not output codes.
  EXPECT_EQ(
      Group(ApcRequest({ApcEpisode("E1")
                            .List("Procedure", {"K45", "M01"})
                            .List("Diagnosis", {"C34"})
                            .Text("CSNum", "7"),
                        ApcEpisode("E2").List("Procedure", {"M01"})})),
      R"({"Success":true,"Id":"S1","DominantNpoc":"NP_B","DominantServiceLine":"10R","Episodes":[)"
      R"({"Id":"E1","Success":true,"DominantNpoc":"NP_C","DominantServiceLine":"20O","ServiceLine":["10R","20O","30C"]},)"
      R"({"Id":"E2","Success":true,"DominantNpoc":"NP_B","DominantServiceLine":"10R","ServiceLine":["10R"]}]})");
}

// An empty episode list is a success for APC: the dominant line is present but empty, and the
// programme is left out rather than blank. NAC treats the same input as an error.
TEST_F(GroupingModesTest, ApcSpellWithoutEpisodes) {
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(
      Group(ApcRequest({})),
      R"({"Success":true,"Id":"S1","DominantServiceLine":"","Episodes":[]})");
}

// Key 05 comes before the usual keys, so "NONE" is the first line assigned and would win if an
// unranked line counted. EA is given "NONE", "CARD", "REN", which map to NONE, 30C, 10R and are
// then sorted.
TEST_F(GroupingModesTest, ApcEpisodeDominanceTiesAndUnrankedLines) {
  // "NONE" has no rank in either dominance list; X99 has none in "ProcHier".
  reference.triggerRules = WithApcTriggers(
      std::string("APC,Default,05,ALWAYS,NONE,,ALWAYS,\n") + kApcTriggers);
  ASSERT_TRUE(Prepare());
  Request request =
      ApcRequest({ApcEpisode("EA").List("Procedure", {"K45", "M01"}),
                  ApcEpisode("EB").List("Procedure", {"X99"})});
  request.extraEpisodeItems = Codes{"DGVP"};
  // EA: "CARD" and "REN" tie in "PS_dom"; the earlier wins.
  // EB: nothing ranks, so it keeps an empty dominant line and no programme.
  EXPECT_EQ(
      Group(request),
      R"({"Success":true,"Id":"S1","DominantNpoc":"NP_B","DominantServiceLine":"10R","Episodes":[)"
      R"({"Id":"EA","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["10R","30C","NONE"],"DGVP":"K45"},)"
      R"({"Id":"EB","Success":true,"DominantServiceLine":"","ServiceLine":["NONE"],"DGVP":""}]})");
}

// "DGVP" has to be settled before the rules run, because CARDIAC_DGVP reads it. In the last case
// the request brings K40 but M01 is ranked: were the rules run first, K40 would still be in place
// and add 30C to the answer.
TEST_F(GroupingModesTest, ApcDerivesDgvpBeforeRulesReadIt) {
  ASSERT_TRUE(Prepare());
  struct Case {
    const char* name;
    Members episode;
    const char* answer;
  };
  const Case cases[] = {
      {"no procedure leaves an empty DGVP", ApcEpisode("E1"),
       R"({"Success":true,"Id":"S1","DominantServiceLine":"","Episodes":[{"Id":"E1","Success":true,"DominantServiceLine":"","ServiceLine":[],"DGVP":""}]})"},
      {"the request's DGVP stays when no procedure ranks",
       ApcEpisode("E1").Text("DGVP", "K40").List("Procedure", {"X99"}),
       R"({"Success":true,"Id":"S1","DominantNpoc":"NP_A","DominantServiceLine":"30C","Episodes":[{"Id":"E1","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["30C"],"DGVP":"K40"}]})"},
      {"a ranked procedure replaces the request's DGVP",
       ApcEpisode("E1").Text("DGVP", "K40").List("Procedure", {"M01"}),
       R"({"Success":true,"Id":"S1","DominantNpoc":"NP_B","DominantServiceLine":"10R","Episodes":[{"Id":"E1","Success":true,"DominantNpoc":"NP_B","DominantServiceLine":"10R","ServiceLine":["10R"],"DGVP":"M01"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = ApcRequest({c.episode});
    // "DGVP" is not among the published fields, so it has to be asked for by name.
    request.extraEpisodeItems = Codes{"DGVP"};
    EXPECT_EQ(Group(request), c.answer);
  }
}

// Keys compare as text, and '1' sorts before '2', which puts A10 ahead of A2. Keys A10 and B both
// give "CARD", and the answer keeps 30C twice: service lines are not reduced to distinct values.
TEST_F(GroupingModesTest, ApcAssignsOneLinePerTriggerKeyInByteOrder) {
  // Walked as A10, A2, B: "CARD" comes first and wins its tie with "REN".
  // Walked in file or numeric order, "REN" would.
  reference.triggerRules = WithApcTriggers(
      "APC,Default,A2,ALWAYS,REN,,ALWAYS,\n"
      "APC,Default,A10,ALWAYS,CARD,,ALWAYS,\n"
      "APC,Default,B,ALWAYS,CARD,,ALWAYS,\n");
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(
      Group(ApcRequest({ApcEpisode("E1")})),
      R"({"Success":true,"Id":"S1","DominantNpoc":"NP_B","DominantServiceLine":"10R","Episodes":[)"
      R"({"Id":"E1","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["10R","30C","30C"]}]})");
}

// K40 makes the gate of key 10 fail, so X1's rule is not reached. Key 20 stops at "CARD". In key
// 30 the noisy rule records its error and does not match, so the next candidate gives "REN". The
// error turns "Success" to false, but the service lines and the dominant line are still worked out
// and published.
TEST_F(GroupingModesTest, ApcEvaluatesGatesAndCandidatesLazily) {
  // Only the NOISY candidate of key 30 is ever reached; the others sit behind
  // a closed gate (key 10), after the chosen candidate, or in a group after
  // the chosen one (key 20). Its error fails the episode.
  reference.triggerRules = WithApcTriggers(
      "APC,Default,10,NOISY,X1,,RENAL_PROC,\n"
      "APC,Default,20,ALWAYS,CARD,,ALWAYS,\n"
      "APC,Default,20,NOISY,X2,,ALWAYS,\n"
      "APC,Default,20,ALWAYS,X3,,NOISY,\n"
      "APC,Default,30,NOISY,X4,,ALWAYS,\n"
      "APC,Default,30,ALWAYS,REN,,ALWAYS,\n");
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(
      Group(ApcRequest({ApcEpisode("E1").List("Procedure", {"K40"})})),
      R"({"Success":true,"Id":"S1","DominantNpoc":"NP_B","DominantServiceLine":"10R","Episodes":[)"
      R"({"Id":"E1","Success":false,"Errors":[{"Field":"Loopback1","Message":"Episode does not contain field: Loopback1","Value":"","Index":""}],)"
      R"("DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["10R","30C"]}]})");
}

TEST_F(GroupingModesTest,
       ApcSpellDominanceSkipsEpisodesWhoseCsNumEndsInEquals) {
  ASSERT_TRUE(Prepare());
  // Held in variables because the second request sends the same two episodes without the others.
  const Members renal4 =
      ApcEpisode("E1").Text("CSNum", "4=").List("Procedure", {"M01"});
  const Members renalEquals =
      ApcEpisode("E4").Text("CSNum", "=").List("Procedure", {"M01"});
  // "REN" leads "PS_dom_sp" but only skipped episodes hold it; "ONC" (E2,
  // whose "=" is not last) ties with "CARD" (E3) and comes first.
  EXPECT_EQ(
      Group(ApcRequest({renal4,
                        ApcEpisode("E2")
                            .Text("CSNum", "1=2")
                            .List("Procedure", {"Z94"})
                            .List("Diagnosis", {"C34"}),
                        ApcEpisode("E3").List("Procedure", {"K45"}),
                        renalEquals})),
      R"({"Success":true,"Id":"S1","DominantNpoc":"NP_C","DominantServiceLine":"20O","Episodes":[)"
      R"({"Id":"E1","Success":true,"DominantNpoc":"NP_B","DominantServiceLine":"10R","ServiceLine":["10R"]},)"
      R"({"Id":"E2","Success":true,"DominantNpoc":"NP_C","DominantServiceLine":"20O","ServiceLine":["20O"]},)"
      R"({"Id":"E3","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["30C"]},)"
      R"({"Id":"E4","Success":true,"DominantNpoc":"NP_B","DominantServiceLine":"10R","ServiceLine":["10R"]}]})");
  // With every episode skipped the spell has nothing to rank, so its dominant line is empty and it
  // has no programme. The episodes keep their own results, since the skip affects the spell only.
  EXPECT_EQ(
      Group(ApcRequest({renal4, renalEquals})),
      R"({"Success":true,"Id":"S1","DominantServiceLine":"","Episodes":[)"
      R"({"Id":"E1","Success":true,"DominantNpoc":"NP_B","DominantServiceLine":"10R","ServiceLine":["10R"]},)"
      R"({"Id":"E4","Success":true,"DominantNpoc":"NP_B","DominantServiceLine":"10R","ServiceLine":["10R"]}]})");
}

// E1 fails validation, so no dominant line is worked out for it and none is published. The "REN"
// it brought along is still mapped to 10R and still ranked for the spell, where its 5 beats the 2
// of E2's "CARD".
TEST_F(GroupingModesTest, ApcUngroupedEpisodeStillTakesPartInSpellDominance) {
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(
      Group(ApcRequest(
          {ApcEpisode("E1").Without("SEX").List("ServiceLine", {"REN"}),
           ApcEpisode("E2").List("Procedure", {"K45"})})),
      Cat({R"({"Success":true,"Id":"S1","DominantNpoc":"NP_B","DominantServiceLine":"10R","Episodes":[)",
           R"({"Id":"E1","Success":false,"Errors":[)", kSexBlank,
           R"(],"ServiceLine":["10R"]},)",
           R"({"Id":"E2","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["30C"]}]})"}));
}

// An episode's own "SpellId" decides when it is present, even when blank; otherwise the spell's
// "Id" is used. A blank result adds an error but does not stop the grouping, so the dominant
// fields still appear. A failed field check does stop it, which is why the last case has no
// dominant line.
TEST_F(GroupingModesTest, ApcChecksEveryEpisodeHasASpellId) {
  ASSERT_TRUE(Prepare());
  struct Case {
    const char* name;
    Members spell;
    std::vector<Members> episodes;
    std::string answer;
  };
  const Case cases[] = {
      {"no spell Id: the episode fails but is grouped",
       Members(),
       {ApcEpisode("E1").List("Procedure", {"K40"})},
       Cat({R"({"Success":true,"Id":"","DominantNpoc":"NP_A","DominantServiceLine":"30C","Episodes":[{"Id":"E1","Success":false,"Errors":[)",
            kSpellIdBlank,
            R"(],"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["30C"]}]})"})},
      {"blank spell Id, the episode names its spell",
       Members().Text("Id", ""),
       {ApcEpisode("E1").Text("SpellId", "S9")},
       R"({"Success":true,"Id":"","DominantServiceLine":"","Episodes":[{"Id":"E1","Success":true,"DominantServiceLine":"","ServiceLine":[]}]})"},
      {"spell Id given, the episode's own is blank",
       Members().Text("Id", "S1"),
       {ApcEpisode("E1").Text("SpellId", "")},
       Cat({R"({"Success":true,"Id":"S1","DominantServiceLine":"","Episodes":[{"Id":"E1","Success":false,"Errors":[)",
            kSpellIdBlank,
            R"(],"DominantServiceLine":"","ServiceLine":[]}]})"})},
      {"only the episode without its own spell Id fails",
       Members().Text("Id", ""),
       {ApcEpisode("E1").Text("SpellId", "S9"), ApcEpisode("E2")},
       Cat({R"({"Success":true,"Id":"","DominantServiceLine":"","Episodes":[)",
            R"({"Id":"E1","Success":true,"DominantServiceLine":"","ServiceLine":[]},)",
            R"({"Id":"E2","Success":false,"Errors":[)", kSpellIdBlank,
            R"(],"DominantServiceLine":"","ServiceLine":[]}]})"})},
      {"the spell Id error comes before the episode's own",
       Members(),
       {ApcEpisode("E1").Without("SEX")},
       Cat({R"({"Success":true,"Id":"","DominantServiceLine":"","Episodes":[{"Id":"E1","Success":false,"Errors":[)",
            kSpellIdBlank, ",", kSexBlank, R"(],"ServiceLine":[]}]})"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because ApcRequest would fill in a spell Id.
    EXPECT_EQ(
        Group(Request{"APC", c.spell, c.episodes, std::nullopt, std::nullopt}),
        c.answer);
  }
}

// The "Diagnosis" check looks at the first position only, so a blank there fails even when a
// second code is given, while an unknown code there is reported as invalid and not as blank as
// well. "CSNum" is set to an empty text when missing, on failed episodes too. A failed episode
// still shows an empty "ServiceLine" but no dominant line.
TEST_F(GroupingModesTest, ApcChecksDiagnosisAndProcodetAndDefaultsCsNum) {
  ASSERT_TRUE(Prepare());
  const std::string spell =
      R"({"Success":true,"Id":"S1","DominantServiceLine":"","Episodes":[)";
  const std::string failed = R"({"Id":"E1","Success":false,"Errors":[)";
  struct Case {
    const char* name;
    Members episode;
    std::string answer;
  };
  const Case cases[] = {
      {"grouped without CSNum", ApcEpisode("E1"),
       spell +
           R"({"Id":"E1","Success":true,"DominantServiceLine":"","ServiceLine":[],"Diagnosis":["A00"],"PROCODET":"RX1","CSNum":""}]})"},
      {"CSNum given stays", ApcEpisode("E1").Text("CSNum", "77"),
       spell +
           R"({"Id":"E1","Success":true,"DominantServiceLine":"","ServiceLine":[],"Diagnosis":["A00"],"PROCODET":"RX1","CSNum":"77"}]})"},
      {"no Diagnosis", ApcEpisode("E1").Without("Diagnosis"),
       spell + failed + kDiagnosisBlank +
           R"(],"ServiceLine":[],"Diagnosis":[],"PROCODET":"RX1","CSNum":""}]})"},
      {"Diagnosis without values", ApcEpisode("E1").List("Diagnosis", {}),
       spell + failed + kDiagnosisBlank +
           R"(],"ServiceLine":[],"Diagnosis":[],"PROCODET":"RX1","CSNum":""}]})"},
      {"first Diagnosis blank, second given",
       ApcEpisode("E1").List("Diagnosis", {"", "C34"}),
       spell + failed + kDiagnosisBlank +
           R"(],"ServiceLine":[],"Diagnosis":["","C34"],"PROCODET":"RX1","CSNum":""}]})"},
      {"first Diagnosis invalid is not blank",
       ApcEpisode("E1").List("Diagnosis", {"Q99"}),
       spell + failed +
           R"({"Field":"Diagnosis","Message":"is invalid","Value":"Q99","Index":"0"})" +
           R"(],"ServiceLine":[],"Diagnosis":["Q99"],"PROCODET":"RX1","CSNum":""}]})"},
      {"no PROCODET", ApcEpisode("E1").Without("PROCODET"),
       spell + failed + kProcodetBlank +
           R"(],"ServiceLine":[],"Diagnosis":["A00"],"PROCODET":"","CSNum":""}]})"},
      {"blank PROCODET", ApcEpisode("E1").Text("PROCODET", ""),
       spell + failed + kProcodetBlank +
           R"(],"ServiceLine":[],"Diagnosis":["A00"],"PROCODET":"","CSNum":""}]})"},
      {"validation, then Diagnosis, then PROCODET",
       ApcEpisode("E1")
           .Text("SEX", "9")
           .Without("Diagnosis")
           .Without("PROCODET"),
       spell + failed + kSexInvalid + "," + kDiagnosisBlank + "," +
           kProcodetBlank +
           R"(],"ServiceLine":[],"Diagnosis":[],"PROCODET":"","CSNum":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = ApcRequest({c.episode});
    // None of the three is published by default, so asking for them is how the filled-in values
    // become visible.
    request.extraEpisodeItems = Codes{"Diagnosis", "PROCODET", "CSNum"};
    EXPECT_EQ(Group(request), c.answer);
  }
}

// The index is the position in a list field, counted from zero and written as text. It stays empty
// for single-value fields.
std::string Invalid(const std::string& field, const std::string& value,
                    const std::string& index = "") {
  return R"({"Field":")" + field + R"(","Message":"is invalid","Value":")" +
         value + R"(","Index":")" + index + R"("})";
}

// For single-value fields only; a blank "Diagnosis" carries the position "0" and has its own
// constant.
std::string Blank(const std::string& field) {
  return R"({"Field":")" + field +
         R"(","Message":"is blank","Value":"","Index":""})";
}

// The invalid episodes list their fields in the reverse of the order in which the errors are
// expected, so error order has to come from the mode and not from the request. Blank codes still
// count as positions: in {"BAD1", "", "BAD2"} the second error has index 2.
TEST_F(GroupingModesTest, EachModeValidatesItsOwnFieldsInItsOwnOrder) {
  ASSERT_TRUE(Prepare());
  // APC checks "Procedure" before "Diagnosis"; blank codes are allowed in
  // both and in "WardSec". It does not look at "ATTENDED".
  Members apcInvalid = Members()
                           .Text("Id", "E1")
                           .Text("ATTENDED", "9")
                           .List("WardSec", {"W9"})
                           .List("Diagnosis", {"A00", "BADD"})
                           .List("Procedure", {"BAD1", "", "BAD2"})
                           .Text("TRETSPEF", "1")
                           .Text("CLASSPAT", "9")
                           .Text("MAINSPEF", "1")
                           .Text("SEX", "9")
                           .Text("Age", "1")
                           .Text("ADMIMETH", "99")
                           .Text("PROCODET", "RX1");
  // Sends "ADMIMETH" and "SEX" as empty texts and leaves out "Age", "MAINSPEF", "CLASSPAT" and
  // "TRETSPEF". Both forms give the same "is blank" error.
  Members apcBlank = Members()
                         .Text("Id", "E2")
                         .Text("ADMIMETH", "")
                         .Text("SEX", "")
                         .List("Diagnosis", {"A00"})
                         .Text("PROCODET", "RX1");
  EXPECT_EQ(
      Group(ApcRequest({apcInvalid, apcBlank})),
      Cat({R"({"Success":true,"Id":"S1","DominantServiceLine":"","Episodes":[{"Id":"E1","Success":false,"Errors":[)",
           Invalid("ADMIMETH", "99"),
           ",",
           Invalid("Age", "1"),
           ",",
           Invalid("SEX", "9"),
           ",",
           Invalid("MAINSPEF", "1"),
           ",",
           Invalid("CLASSPAT", "9"),
           ",",
           Invalid("TRETSPEF", "1"),
           ",",
           Invalid("Procedure", "BAD1", "0"),
           ",",
           Invalid("Procedure", "BAD2", "2"),
           ",",
           Invalid("Diagnosis", "BADD", "1"),
           ",",
           Invalid("WardSec", "W9", "0"),
           R"(],"ServiceLine":[]},{"Id":"E2","Success":false,"Errors":[)",
           Blank("ADMIMETH"),
           ",",
           Blank("Age"),
           ",",
           Blank("SEX"),
           ",",
           Blank("MAINSPEF"),
           ",",
           Blank("CLASSPAT"),
           ",",
           Blank("TRETSPEF"),
           R"(],"ServiceLine":[]}]})"}));

  // NAC checks "Diagnosis" before "Procedure", and neither "ADMIMETH",
  // "CLASSPAT" nor "WardSec".
  Members nacInvalid = Members()
                           .Text("Id", "N1")
                           .Text("ADMIMETH", "99")
                           .Text("CLASSPAT", "9")
                           .List("WardSec", {"W9"})
                           .List("Procedure", {"BAD1", ""})
                           .List("Diagnosis", {"", "BADD"})
                           .Text("TRETSPEF", "1")
                           .Text("REFSOURC", "5")
                           .Text("MAINSPEF", "1")
                           .Text("SEX", "9")
                           .Text("ATTENDED", "9")
                           .Text("Age", "1")
                           .Text("PROCODET", "RX1");
  // "REFSOURC" of "5" is invalid although "05" is listed, so codes compare as text and not as
  // numbers. The blank first "Diagnosis" passes here, unlike in APC. A failed NAC episode also
  // turns the spell's "Success" to false.
  EXPECT_EQ(
      Group(NacRequest({nacInvalid})),
      Cat({R"({"Success":false,"Id":"S1","Episodes":[{"Id":"N1","Success":false,"Errors":[)",
           Invalid("Age", "1"), ",", Invalid("ATTENDED", "9"), ",",
           Invalid("SEX", "9"), ",", Invalid("MAINSPEF", "1"), ",",
           Invalid("REFSOURC", "5"), ",", Invalid("TRETSPEF", "1"), ",",
           Invalid("Diagnosis", "BADD", "1"), ",",
           Invalid("Procedure", "BAD1", "0"), "]}]}"}));
  // An episode with almost nothing gives one error for each required single-value field and none
  // for "Diagnosis" or "Procedure", which NAC allows to be absent.
  EXPECT_EQ(
      Group(NacRequest({Members().Text("Id", "N1").Text("PROCODET", "RX1")})),
      Cat({R"({"Success":false,"Id":"S1","Episodes":[{"Id":"N1","Success":false,"Errors":[)",
           Blank("Age"), ",", Blank("ATTENDED"), ",", Blank("SEX"), ",",
           Blank("MAINSPEF"), ",", Blank("REFSOURC"), ",", Blank("TRETSPEF"),
           "]}]}"}));
}

// Expects all 88 episodes back, each with its full result, even though they share one Id. The
// answer stays well below the 65536 characters that AnswerOf has room for.
TEST_F(GroupingModesTest, ApcGroupsMoreEpisodesThanItPublishes) {
  ASSERT_TRUE(Prepare());
  std::vector<Members> episodes;
  std::string expected =
      R"({"Success":true,"Id":"S1","DominantNpoc":"NP_A","DominantServiceLine":"30C","Episodes":[)";
  // The request and the expected text grow together, so both hold the same number of episodes.
  for (int i = 0; i < 88; ++i) {
    episodes.push_back(ApcEpisode("E").List("Procedure", {"K45"}));
    if (i > 0) expected += ",";
    expected +=
        R"({"Id":"E","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["30C"]})";
  }
  EXPECT_EQ(Group(ApcRequest(episodes)), expected + "]}");
}

TEST_F(GroupingModesTest, ApcWithoutSpellRanksGroupsEpisodesOnly) {
  // Works on a copy because the complete set is needed again further down by Prepare.
  PlainReferenceSet noSpellRanks = reference;
  noSpellRanks.lists = WithoutLinesStarting(reference.lists, "PS_dom_sp,");
  Request request = ApcRequest({ApcEpisode("E1")
                                    .List("Procedure", {"K45", "M01"})
                                    .List("Diagnosis", {"C34"}),
                                ApcEpisode("E2").Text("SEX", "9")});

  // Never prepared completely: no output fields, so only the extra items show
  // what was done. Service lines stay as assigned, unmapped and unsorted.
  EXPECT_FALSE(PrepareWith(noSpellRanks));
  EXPECT_EQ(ModeNames(processor), (Codes{"APC", "NAC"}));
  const IModeProcessor& apc = *processor.modes().at("APC");
  EXPECT_TRUE(apc.OutputSpellFields().empty());
  EXPECT_TRUE(apc.OutputEpisodeFields().empty());
  EXPECT_TRUE(apc.InputEpisodeFields().empty());
  // The extra items go on a copy, so that the plain request can later show what the retained field
  // lists publish on their own.
  Request withExtras = request;
  withExtras.extraSpellItems = Codes{"DominantServiceLine", "DominantNpoc"};
  withExtras.extraEpisodeItems =
      Codes{"DGVP", "ServiceLine", "DominantServiceLine", "DominantNpoc"};
  // The spell's dominant line and the programmes are asked for but were never set, so they are
  // absent. E1 keeps its raw lines in key order, and "ONC" still wins because "PS_dom" is present.
  EXPECT_EQ(
      Group(withExtras),
      Cat({R"({"Success":true,"Id":"S1","Episodes":[)",
           R"({"Id":"E1","Success":true,"DGVP":"K45","ServiceLine":["CARD","REN","ONC"],"DominantServiceLine":"ONC"},)",
           R"({"Id":"E2","Success":false,"Errors":[)", kSexInvalid, "]}]}"}));
  // NAC does not need the list and was prepared all the same.
  EXPECT_EQ(Group(NacRequest({NacEpisode("E1")})), kNacGrouped);

  // After a complete preparation the field lists outlive a partial one.
  ASSERT_TRUE(Prepare());
  // This time the request has no extra items, so the dominant line and the service lines appear
  // only because the earlier field lists were kept. Their values are again unmapped, which shows
  // that the tables of the complete load are no longer used.
  EXPECT_FALSE(PrepareWith(noSpellRanks));
  EXPECT_EQ(
      Group(request),
      Cat({R"({"Success":true,"Id":"S1","Episodes":[)",
           R"({"Id":"E1","Success":true,"DominantServiceLine":"ONC","ServiceLine":["CARD","REN","ONC"]},)",
           R"({"Id":"E2","Success":false,"Errors":[)", kSexInvalid, "]}]}"}));
}

// K40 gives "CARD", which is looked up as it stands for the programme NP_A and as "NCBCARD" for
// the output code N30C. A programme lookup with the prefixed text would give NP_WRONG. The spell
// takes its extra items from the first episode. "CSNum" and "Diagnosis" are asked for but absent,
// since NAC does not fill them in.
TEST_F(GroupingModesTest, NacGroupsTheFirstEpisodeAndReportsItAtSpellLevel) {
  ASSERT_TRUE(Prepare());
  // Keys 10 then 20 give "CARD" then "REN"; "CARD" is dominant, its programme
  // is found unprefixed, and "NCBCARD" has an output code of its own. The
  // second episode is left as read: not validated, no errors.
  Request request =
      NacRequest({NacEpisode("N1"), NacEpisode("N2").Without("SEX")});
  request.extraSpellItems = Codes{"DominantServiceLine", "DGVP"};
  request.extraEpisodeItems = Codes{"ServiceLine", "CSNum", "Diagnosis"};
  EXPECT_EQ(
      Group(request),
      R"({"Success":true,"Id":"S1","DominantServiceLine":"N30C","DGVP":"M01","Episodes":[)"
      R"({"Id":"N1","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"N30C","ServiceLine":["10R","30C"]},)"
      R"({"Id":"N2","Success":false}]})");
}

// The prefix is added after the dominant line is chosen and only when there is one, so an empty
// line stays empty. In the last case the "CARD" sent with the request goes through the same steps
// as an assigned line and ends as NP_A and N30C, although "ServiceLine" is empty.
TEST_F(GroupingModesTest, NacDominantServiceLine) {
  ASSERT_TRUE(Prepare());
  const std::string spell = R"({"Success":true,"Id":"S1","Episodes":[)";
  struct Case {
    const char* name;
    Members episode;
    std::string answer;
  };
  const Case cases[] = {
      {"prefixed text without an output code stays",
       NacEpisode("N1").List("Procedure", {"M01"}),
       spell +
           R"({"Id":"N1","Success":true,"DominantNpoc":"NP_B","DominantServiceLine":"NCBREN","ServiceLine":["10R"]}]})"},
      {"no service line: empty, not prefixed",
       NacEpisode("N1").List("Procedure", {"X99"}),
       spell +
           R"({"Id":"N1","Success":true,"DominantServiceLine":"","ServiceLine":[]}]})"},
      {"the request's service lines come first",
       NacEpisode("N1").List("ServiceLine", {"ONC"}).List("Procedure", {"K40"}),
       spell +
           R"({"Id":"N1","Success":true,"DominantNpoc":"NP_C","DominantServiceLine":"NCBONC","ServiceLine":["20O","30C"]}]})"},
      {"the request's dominant line is kept when nothing is assigned",
       NacEpisode("N1")
           .Text("DominantServiceLine", "CARD")
           .List("Procedure", {"X99"}),
       spell +
           R"({"Id":"N1","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"N30C","ServiceLine":[]}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = NacRequest({c.episode});
    request.extraEpisodeItems = Codes{"ServiceLine"};
    EXPECT_EQ(Group(request), c.answer);
  }
}

// In contrast to APC, a failed first episode makes the whole spell fail. "ServiceLine" and "DGVP"
// are asked for and do not appear, so neither was set on the failed episode. Missing and blank
// "PROCODET" give the same error, and it follows the validation errors.
TEST_F(GroupingModesTest, NacEpisodeThatFailsItsChecksFailsTheSpell) {
  ASSERT_TRUE(Prepare());
  struct Case {
    const char* name;
    Members episode;
    std::string errors;
  };
  const Case cases[] = {
      {"no PROCODET", NacEpisode("N1").Without("PROCODET"), kProcodetBlank},
      {"blank PROCODET after a validation error",
       NacEpisode("N1").Without("SEX").Text("PROCODET", ""),
       Cat({kSexBlank, ",", kProcodetBlank})},
      {"invalid code", NacEpisode("N1").Text("SEX", "9"), kSexInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = NacRequest({c.episode});
    request.extraEpisodeItems = Codes{"ServiceLine", "DGVP"};
    EXPECT_EQ(
        Group(request),
        Cat({R"({"Success":false,"Id":"S1","Episodes":[{"Id":"N1","Success":false,"Errors":[)",
             c.errors, "]}]}"}));
  }
}

// NAC works on the first episode, so without one it cannot answer. The error stands at the top
// level, and the spell's "Id" is not echoed.
TEST_F(GroupingModesTest, NacSpellWithoutEpisodesIsAnInternalError) {
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(
      Group(NacRequest({})),
      R"({"Success":false,"Errors":[{"Field":"PLUGIN","Message":"Internal grouping processor error","Value":"","Index":"","Section":"episode"}],"Episodes":[]})");
}

// Guards against a second preparation adding to the field lists instead of rebuilding them: a
// repeated name would break the exact comparisons below. The schema and one answer are taken
// before the second load and must come back unchanged.
TEST_F(GroupingModesTest, PreparingTwiceKeepsTwoModesWithTheirFieldsOnce) {
  ASSERT_TRUE(Prepare());
  const std::string schema = SchemaOf(processor);
  const Request apc = ApcRequest({ApcEpisode("E1").List("Procedure", {"K45"})});
  const std::string answer = Group(apc);
  ASSERT_TRUE(Prepare());

  EXPECT_EQ(ModeNames(processor), (Codes{"APC", "NAC"}));
  const IModeProcessor& apcMode = *processor.modes().at("APC");
  EXPECT_EQ(apcMode.OutputSpellFields(),
            (Codes{"DominantNpoc", "DominantServiceLine"}));
  EXPECT_EQ(apcMode.OutputEpisodeFields(),
            (Codes{"DominantNpoc", "DominantServiceLine", "ServiceLine"}));
  EXPECT_EQ(apcMode.InputSpellFields(), Codes{});
  EXPECT_EQ(apcMode.InputEpisodeFields(),
            (Codes{"PROCODET", "Age", "SEX", "CLASSPAT", "ADMIMETH", "MAINSPEF",
                   "TRETSPEF", "Diagnosis", "Procedure", "WardSec", "PURCODE",
                   "CSNum"}));
  const IModeProcessor& nacMode = *processor.modes().at("NAC");
  // NAC publishes nothing at spell level by default; a caller sees spell values only by asking for
  // them as extra items.
  EXPECT_EQ(nacMode.OutputSpellFields(), Codes{});
  EXPECT_EQ(nacMode.OutputEpisodeFields(),
            (Codes{"DominantNpoc", "DominantServiceLine"}));
  EXPECT_EQ(nacMode.InputSpellFields(), Codes{});
  EXPECT_EQ(nacMode.InputEpisodeFields(),
            (Codes{"PROCODET", "Age", "SEX", "ATTENDED", "REFSOURC", "MAINSPEF",
                   "TRETSPEF", "Diagnosis", "Procedure", "PURCODE"}));
  EXPECT_EQ(SchemaOf(processor), schema);
  EXPECT_EQ(Group(apc), answer);
}

// Prepare returns false when one mode is incomplete, but the other mode still gives its full
// answer, so a false result does not mean that nothing can be grouped.
TEST_F(GroupingModesTest, ModeThatCannotPrepareIsStillRegisteredAndUsed) {
  // NAC finds no rule table of its own: it validates and derives "DGVP" but
  // assigns nothing, and publishes no fields, never having been prepared
  // completely.
  reference.triggerRules = WithoutLinesStarting(reference.triggerRules, "NAC,");
  EXPECT_FALSE(Prepare());
  EXPECT_EQ(ModeNames(processor), (Codes{"APC", "NAC"}));
  EXPECT_EQ(
      Group(ApcRequest({ApcEpisode("E1").List("Procedure", {"K45"})})),
      R"({"Success":true,"Id":"S1","DominantNpoc":"NP_A","DominantServiceLine":"30C","Episodes":[)"
      R"({"Id":"E1","Success":true,"DominantNpoc":"NP_A","DominantServiceLine":"30C","ServiceLine":["30C"]}]})");
  Request nac = NacRequest({NacEpisode("N1")});
  // With no fields of its own to publish, NAC shows its state only through these extras.
  // "ServiceLine" is missing from the answer because none was assigned, while the dominant line is
  // present, empty and without a prefix.
  nac.extraEpisodeItems = Codes{"DGVP", "ServiceLine", "DominantServiceLine"};
  EXPECT_EQ(
      Group(nac),
      R"({"Success":true,"Id":"S1","Episodes":[{"Id":"N1","Success":true,"DGVP":"M01","DominantServiceLine":""}]})");
}

TEST_F(GroupingModesTest, ModesWithoutSiteListOnlyValidate) {
  // Both modes stop preparing at the rule evaluator, which needs "Site": they
  // keep their validators and nothing else. Reloading after a complete
  // preparation must not leave references into the tables that were replaced.
  PlainReferenceSet noSite = reference;
  // The comma keeps the match to rows of the "Site" list itself.
  noSite.lists = WithoutLinesStarting(reference.lists, "Site,");
  // E1's own service lines are neither ranked nor mapped nor sorted.
  Request apc = ApcRequest({ApcEpisode("E1")
                                .List("Procedure", {"K45"})
                                .List("ServiceLine", {"REN", "CARD"}),
                            ApcEpisode("E2").Text("SEX", "9")});
  apc.extraSpellItems = Codes{"DominantServiceLine"};
  // "DGVP" is absent from the answer because it is not derived in this state, while the empty
  // "CSNum" is still filled in, on the failed E2 as well.
  apc.extraEpisodeItems = Codes{"DGVP", "ServiceLine", "CSNum"};
  Request nac = NacRequest({NacEpisode("N1")});
  nac.extraEpisodeItems = Codes{"DGVP", "ServiceLine", "DominantServiceLine"};
  // Both passes share the fixture's processor, so the first load has to come first: once a
  // complete preparation has happened, its field lists stay.
  for (bool preparedBefore : {false, true}) {
    SCOPED_TRACE(preparedBefore ? "reload" : "first load");
    if (preparedBefore) {
      ASSERT_TRUE(Prepare());
    }

    EXPECT_FALSE(PrepareWith(noSite));

    EXPECT_EQ(ModeNames(processor), (Codes{"APC", "NAC"}));
    // The output fields of the complete preparation, if there was one, then
    // the extra items.
    const std::string apcFields =
        preparedBefore ? R"("ServiceLine":["REN","CARD"],)" : "";
    // On a reload "ServiceLine" appears twice for E1, once from the retained output fields and
    // once as an extra item. The extras are not checked against the fields already written.
    EXPECT_EQ(
        Group(apc),
        Cat({R"({"Success":true,"Id":"S1","Episodes":[{"Id":"E1","Success":true,)",
             apcFields, R"("ServiceLine":["REN","CARD"],"CSNum":""},)",
             R"({"Id":"E2","Success":false,"Errors":[)", kSexInvalid,
             R"(],"CSNum":""}]})"}));
    // The same doubling for NAC, whose retained output fields include the dominant line. The
    // programme is retained as a field too, but it was never set and so is not written.
    const std::string nacFields =
        preparedBefore ? R"("DominantServiceLine":"",)" : "";
    EXPECT_EQ(
        Group(nac),
        Cat({R"({"Success":true,"Id":"S1","Episodes":[{"Id":"N1","Success":true,)",
             nacFields, R"("DominantServiceLine":""}]})"}));
  }
}

// These faults stop the load as a whole, so neither mode is left, even when the bad row belongs to
// one mode only, as with the missing gate in a NAC row. That differs from the fixture tests above,
// where a missing list or missing trigger rows leave both modes registered.
TEST(PreparationTest, FailedLoadLeavesTheProcessorUnprepared) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*spoil)(PlainReferenceSet&);
  };
  const Case cases[] = {
      {"a file is missing",
       [](PlainReferenceSet& set) { set.serviceLineToOutputCode = "-"; }},
      {"a rule names a missing list",
       [](PlainReferenceSet& set) {
         set.ruleDefs += "BAD,DataItemInList,Procedure,1,1,,NoSuchList\n";
       }},
      {"the lists file is missing",
       [](PlainReferenceSet& set) { set.lists = "-"; }},
      {"a service line names a missing rule",
       [](PlainReferenceSet& set) {
         set.triggerRules += "APC,Default,40,NO_SUCH_RULE,X,,ALWAYS,\n";
       }},
      {"a service line names a missing gate",
       [](PlainReferenceSet& set) {
         set.triggerRules += "NAC,Default,40,ALWAYS,X,,NO_SUCH_GATE,\n";
       }},
  };
  // Both requests use the episode Id "E1", which the unknown method answer repeats.
  const std::string apc = ApcRequest({ApcEpisode("E1")}).Json();
  const std::string nac = NacRequest({NacEpisode("E1")}).Json();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainReferenceSet broken = BaseReferenceSet();
    c.spoil(broken);
    // Both folders are declared outside the inner loop, so they outlive the processors that load
    // from them.
    TempFolder good;
    BaseReferenceSet().WriteTo(good);
    TempFolder bad;
    broken.WriteTo(bad);
    for (bool preparedBefore : {false, true}) {
      SCOPED_TRACE(preparedBefore ? "reload" : "first load");
      // A new processor for each pass, so the first load and the reload do not affect one another.
      auto processor = std::make_unique<Processor>();
      if (preparedBefore) {
        ASSERT_TRUE(processor->Prepare(good.path().c_str()));
        // Shows that the first load really worked; otherwise the unknown method answers below
        // would prove nothing about the reload.
        ASSERT_EQ(AnswerOf(*processor, nac), kNacGrouped);
      }

      EXPECT_FALSE(processor->Prepare(bad.path().c_str()));

      // After a failed reload the earlier tables are not kept in use: both modes are gone, and the
      // answer is the same as from a processor that never loaded.
      EXPECT_EQ(AnswerOf(*processor, apc), kUnknownMethod);
      EXPECT_EQ(AnswerOf(*processor, nac), kUnknownMethod);
      EXPECT_EQ(SchemaOf(*processor), kUnpreparedSchema);
      // A later good load brings both modes back.
      EXPECT_TRUE(processor->Prepare(good.path().c_str()));
      // A failed load must leave nothing behind that changes later answers, so the result has to
      // match the base answer exactly.
      EXPECT_EQ(AnswerOf(*processor, nac), kNacGrouped);
    }
  }
}

}  // namespace
}  // namespace orvane
