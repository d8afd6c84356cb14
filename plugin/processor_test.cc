/*
 * Checks the grouping plugin's processor by sending it JSON requests and comparing its JSON
 * answers text for text, so member order and absent members count as much as values. Most tests
 * write a small reference set to a temporary folder, let `Prepare` load it, then send a request
 * through `Answer`, which calls `Process` and checks the returned count. A test that skips
 * `PrepareWith` runs against an unprepared processor, which knows no modes. `GetSchema` is called
 * directly because its rules on buffer size differ from those of `Process`. One test leaves the
 * processor out and builds the `ReadableItemNames` filter from reference data.
 */
#include "plugin/processor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/enciphered_files.h"

namespace orvane {
namespace {

using testing::PlainReferenceSet;
using testing::TempFolder;

// No validation lists, so only the modes' own checks apply; one trigger key
// per mode that gives "SL1" to an episode whose first diagnosis is "D1".
PlainReferenceSet SmallReferenceSet() {
  PlainReferenceSet set;
  set.validationLists = "";
  // `DiagList` must keep the name that R_D gives below: `Prepare` fails when a rule names a list
  // that does not exist.
  set.lists =
      "Approach,ZA,\nSite,ZS,\nProcHier,P1,5\nPS_dom,SL1,3\nPS_dom_sp,SL1,3\n"
      "DiagList,D1,\n";
  // The "1,1" confines R_D to the first diagnosis: an episode coded D2, D1 gets no service line,
  // as a later test relies on.
  set.ruleDefs =
      "R_TRUE,True,,,,,\nR_D,DataItemInList,Diagnosis,1,1,,DiagList\n";
  set.triggerRules =
      "Category,Type,Key,Rule,ServiceLine,Unused,Gate,Aux\n"
      "APC,Default,K1,R_D,SL1,,R_TRUE,\n"
      "NAC,Default,K1,R_D,SL1,,R_TRUE,\n";
  set.serviceLineToNpoc = "SL1,NP1\n";
  // The two modes translate the same SL1 through different rows: an APC answer shows OUT1, a NAC
  // answer NOUT1 from the row with the NCB prefix.
  set.serviceLineToOutputCode = "SL1,OUT1\nNCBSL1,NOUT1\n";
  return set;
}

// GoogleTest builds a new fixture for each test, so no prepared modes carry over from one test to
// the next.
class ProcessorTest : public ::testing::Test {
 protected:
  // The ASSERT macros need a function returning void, and a failure leaves this helper only: the
  // calling test still goes on to its own checks.
  void PrepareWith(const PlainReferenceSet& set) {
    set.WriteTo(folder);
    ASSERT_TRUE(processor.Prepare(folder.path().c_str()));
  }

  // The whole answer, from a buffer large enough for it.
  std::string Answer(const char* request) {
    // Filled with '#' rather than zeros, so that the check for the terminator below passes only if
    // `Process` wrote it.
    std::vector<char> buffer(1 << 16, '#');
    const int count =
        processor.Process(0, request, buffer.data(), buffer.size());
    EXPECT_GT(count, 0);
    EXPECT_EQ(buffer[static_cast<std::size_t>(count - 1)], '\0');
    // The count includes the terminator: "{}" is reported as 3. Building the string from a length
    // rather than up to the first zero keeps a stray zero byte inside the answer visible to the
    // comparison.
    return std::string(buffer.data(), static_cast<std::size_t>(count - 1));
  }
  std::string Answer(const std::string& request) {
    return Answer(request.c_str());
  }

  TempFolder folder;
  Processor processor;
};

// One element of the "Errors" array, given when "Group" names no prepared mode. It is a fragment,
// so each expected answer adds the brackets and the episodes around it.
constexpr const char* kUnknownMethodError =
    "{\"Field\":\"PLUGIN\",\"Message\":\"Unknown grouping method, please use "
    "APC/NAC\",\"Value\":\"\",\"Index\":\"\",\"Section\":\"episode\"}";

// No preparation is needed: the shape of a request is judged before its mode is looked up.
// Otherwise the entries that name APC would get the unknown-method error instead of "{}".
TEST_F(ProcessorTest, AnswersAnEmptyObjectToWhatIsNotAGroupingRequest) {
  // The requests fail in different ways. Some are not valid JSON; some stop the parse at a value
  // of the wrong kind, such as the number in "Episodes"; others parse to the end but lack "Group"
  // or "Spell". "EpisodesMore" fails because the reader goes by the prefix "Episodes", and a text
  // there is no array of episodes.
  const char* requests[] = {
      "",
      "   ",
      "{}",
      "{\"Spell\":{\"Episodes\":[{\"Id\":\"E1\"}]}}",
      "{\"Group\":\"APC\",\"Spell\":{}} trailing",
      "{\"Group\":\"APC\",\"Spell\":{}",
      "[1,2]",
      "\"Group\"",
      "{\"Group\":7,\"Spell\":{}}",
      "{\"Group\":\"APC\"}",
      "{\"Group\":\"APC\",\"Spell\":[]}",
      "{\"Group\":\"APC\",\"Spell\":{\"Episodes\":{}}}",
      "{\"Group\":\"APC\",\"Spell\":{\"EpisodesMore\":\"text\"}}",
      "{\"Group\":\"APC\",\"Spell\":{\"Episodes\":[{\"Id\":\"E1\"},3]}}",
      "\xff\xfe",
      // The first member of a name decides, whatever the later ones hold.
      "{\"Group\":7,\"Group\":\"APC\",\"Spell\":{}}",
      "{\"Group\":\"APC\",\"Spell\":[],\"Spell\":{}}",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    EXPECT_EQ(Answer(request), "{}");
  }
  char buffer[256];
  // A null request is answered like a malformed one. The comparison takes three bytes, so it
  // covers the terminator too.
  EXPECT_EQ(processor.Process(0, nullptr, buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("{}\0", 3));
}

TEST_F(ProcessorTest, DeeplyNestedRequestsDoNotExhaustTheStack) {
  // Far more levels than a parser using call stack for each of them could be expected to survive.
  const std::size_t depth = 2000000;
  // A root array is refused at its first bracket, closed or not, so these two requests end at
  // once. The nesting that is really read through is the one inside "Spell" below.
  EXPECT_EQ(Answer(std::string(depth, '[')), "{}");
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(Answer(nested), "{}");
  // The nested value sits in a spell member that does not affect the answer. The recursive reading
  // gives up at its depth limit and the iterative one starts over. Getting the unknown-method
  // error rather than "{}" shows that the second reading reached the end and found both "Group"
  // and "Spell".
  EXPECT_EQ(Answer("{\"Group\":\"NONE\",\"Spell\":{\"Deep\":" + nested + "}}"),
            std::string("{\"Success\":false,\"Errors\":[") +
                kUnknownMethodError + "],\"Episodes\":[]}");
}

TEST_F(ProcessorTest, NestingDepthDoesNotChangeTheAnswer) {
  PrepareWith(SmallReferenceSet());
  // Puts the nested value in two places: in a spell member of its own, and between two diagnoses.
  // The second shows that the reader returns to the open list after a passed-over container, so D2
  // still joins D1.
  auto requestWith = [](const std::string& deep) {
    return "{\"Group\":\"APC\",\"ExtraEpisodeItems\":[\"Diagnosis\"],"
           "\"Spell\":{\"Id\":\"S1\",\"Deep\":" +
           deep +
           ",\"Episodes\":[{\"Id\":\"E1\",\"PROCODET\":\"P\","
           "\"Diagnosis\":[\"D1\"," +
           deep + ",\"D2\"]}]}}";
  };
  const std::string plain = Answer(requestWith("0"));
  // Makes sure the baseline holds both diagnoses; without this, the comparisons below could agree
  // on an answer that had lost them.
  ASSERT_NE(plain.find("\"Diagnosis\":[\"D1\",\"D2\"]"), std::string::npos)
      << plain;
  // Either side of the depth where reading changes parser, and far beyond.
  for (std::size_t depth :
       std::vector<std::size_t>{1, 30, 60, 61, 62, 63, 64, 65, 66, 100, 5000}) {
    SCOPED_TRACE(depth);
    // Inside "Diagnosis" five containers are already open: root, spell, episode array, episode and
    // the list itself. With a limit of 64, depth 30 stays with the recursive parser, while depth
    // 60 needs a 65th container and causes the second reading. "Deep" has only two around it and
    // passes the limit from depth 63.
    const std::string arrays =
        std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(Answer(requestWith(arrays)), plain);
    std::string objects;
    // Depth 2 gives {"k":{"k":1}}, so objects open as many containers as the arrays above.
    for (std::size_t i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_EQ(Answer(requestWith(objects)), plain);
    // Unclosed, it is no request at all.
    EXPECT_EQ(Answer(requestWith(std::string(depth, '['))), "{}");
  }
}

// A refusal returns 0 and leaves the buffer untouched, even though "{}" would fit in 255 bytes.
// 256 is the smallest size accepted, and a null buffer is refused whatever size is claimed.
TEST_F(ProcessorTest, RefusesBuffersBelow256Bytes) {
  std::vector<char> buffer(300, '#');
  EXPECT_EQ(processor.Process(0, "{}", buffer.data(), 255), 0);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(processor.Process(0, "{}", nullptr, 300), 0);
  EXPECT_EQ(processor.Process(0, "{}", buffer.data(), 256), 3);
}

// An unknown mode still lists the request's episodes as failed, in their order. The second one has
// no "Id", so its entry leaves that member out instead of writing it empty.
TEST_F(ProcessorTest, UnpreparedProcessorKnowsNoMode) {
  EXPECT_EQ(Answer("{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S1\",\"Episodes\":["
                   "{\"Id\":\"E1\",\"Age\":\"40\"},{\"Age\":\"41\"}]}}"),
            std::string("{\"Success\":false,\"Errors\":[") +
                kUnknownMethodError +
                "],\"Episodes\":[{\"Id\":\"E1\",\"Success\":false},"
                "{\"Success\":false}]}");
}

TEST_F(ProcessorTest, ModeNamesAreCaseSensitive) {
  PrepareWith(SmallReferenceSet());
  EXPECT_EQ(Answer("{\"Group\":\"apc\",\"Spell\":{}}"),
            std::string("{\"Success\":false,\"Errors\":[") +
                kUnknownMethodError + "],\"Episodes\":[]}");
}

// The shortest full path: D1 satisfies R_D, key K1 gives SL1, and the two tables turn that into
// NP1 and OUT1. With a single episode, the spell's dominant values equal the episode's. "PROCODET"
// has to be filled, since a blank one is an error.
TEST_F(ProcessorTest, GroupsAnAdmittedSpell) {
  PrepareWith(SmallReferenceSet());
  EXPECT_EQ(Answer("{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S1\",\"Episodes\":["
                   "{\"Id\":\"E1\",\"PROCODET\":\"P\",\"Diagnosis\":[\"D1\"],"
                   "\"Procedure\":[\"P1\"]}]}}"),
            "{\"Success\":true,\"Id\":\"S1\",\"DominantNpoc\":\"NP1\","
            "\"DominantServiceLine\":\"OUT1\",\"Episodes\":[{\"Id\":\"E1\","
            "\"Success\":true,\"DominantNpoc\":\"NP1\",\"DominantServiceLine\":"
            "\"OUT1\",\"ServiceLine\":[\"OUT1\"]}]}");
}

// The missing spell "Id" is reported on the episode, and "Section" marks it as the spell's; the
// error about the episode's own "PROCODET" carries no "Section". The spell itself still reports
// success. Without a service line "DominantNpoc" is left out, whereas "DominantServiceLine" is
// written empty.
TEST_F(ProcessorTest, EpisodeErrorsAboutTheSpellNameTheirSection) {
  PrepareWith(SmallReferenceSet());
  EXPECT_EQ(Answer("{\"Group\":\"APC\",\"Spell\":{\"Episodes\":["
                   "{\"Id\":\"E1\",\"Diagnosis\":[\"D1\"]}]}}"),
            "{\"Success\":true,\"Id\":\"\",\"DominantServiceLine\":\"\","
            "\"Episodes\":[{\"Id\":\"E1\","
            "\"Success\":false,\"Errors\":["
            "{\"Field\":\"Id\",\"Message\":\"is blank\",\"Value\":\"\","
            "\"Index\":\"\",\"Section\":\"spell\"},"
            "{\"Field\":\"PROCODET\",\"Message\":\"is blank\",\"Value\":\"\","
            "\"Index\":\"\"}],\"ServiceLine\":[]}]}");
}

// "Id" appears twice at spell level: first the spell's own S2, then E1, because the extra spell
// items are read from the first episode. The 3 in the list is no text and is dropped. E2 is
// answered as failed, without an error list.
TEST_F(ProcessorTest, NonAdmittedSpellShowsItsFirstEpisodeAtSpellLevel) {
  PrepareWith(SmallReferenceSet());
  EXPECT_EQ(Answer("{\"Group\":\"NAC\",\"ExtraSpellItems\":[\"Id\",\"DGVP\",3],"
                   "\"Spell\":{\"Id\":\"S2\",\"Episodes\":["
                   "{\"Id\":\"E1\",\"PROCODET\":\"P\",\"Diagnosis\":[\"D1\"]},"
                   "{\"Id\":\"E2\"}]}}"),
            "{\"Success\":true,\"Id\":\"S2\",\"Id\":\"E1\",\"DGVP\":\"\","
            "\"Episodes\":[{\"Id\":\"E1\",\"Success\":true,\"DominantNpoc\":"
            "\"NP1\",\"DominantServiceLine\":\"NOUT1\"},"
            "{\"Id\":\"E2\",\"Success\":false}]}");
}

TEST_F(ProcessorTest, NonAdmittedSpellWithoutEpisodesIsAnInternalError) {
  PrepareWith(SmallReferenceSet());
  EXPECT_EQ(
      Answer("{\"Group\":\"NAC\",\"Spell\":{\"Id\":\"S3\"}}"),
      "{\"Success\":false,\"Errors\":[{\"Field\":\"PLUGIN\",\"Message\":"
      "\"Internal grouping processor error\",\"Value\":\"\",\"Index\":\"\","
      "\"Section\":\"episode\"}],\"Episodes\":[]}");
}

// E1 gets no service line because the 7 is dropped and D2 remains its first diagnosis, so the
// spell's dominant values come from E2. "Episodes" inside E2 is an ordinary item: the prefix has
// its meaning only directly in the spell. The extra items follow the order of the request's list,
// not that of the episode's members.
TEST_F(ProcessorTest, ReadsOnlyTextsAndArraysOfTexts) {
  PrepareWith(SmallReferenceSet());
  // Numbers are not texts; later texts replace earlier ones; every member
  // whose name begins with "Episodes" adds episodes; extra items of unknown
  // fields or absent items write nothing; duplicates are written twice.
  EXPECT_EQ(Answer("{\"Group\":\"APC\",\"ExtraSpellItems\":\"Id\","
                   "\"ExtraEpisodeItems\":[\"Diagnosis\",\"Age\",\"SpellId\","
                   "\"WardSec\","
                   "\"ServiceLine\"],"
                   "\"Spell\":{\"Id\":\"S4\",\"Age\":45,"
                   "\"Episodes\":[{\"Id\":\"E1\",\"Age\":\"40\",\"Age\":\"41\","
                   "\"PROCODET\":\"P\",\"SpellId\":\"S4\",\"Diagnosis\":["
                   "\"D2\",7,\"D1\"]}],"
                   "\"EpisodesLater\":[{\"Id\":\"E2\",\"PROCODET\":\"P\","
                   "\"Diagnosis\":[\"D1\"],\"Episodes\":\"plain\"}]}}"),
            "{\"Success\":true,\"Id\":\"S4\",\"DominantNpoc\":\"NP1\","
            "\"DominantServiceLine\":\"OUT1\",\"Episodes\":["
            "{\"Id\":\"E1\",\"Success\":true,\"DominantServiceLine\":\"\","
            "\"ServiceLine\":[],"
            "\"Diagnosis\":[\"D2\",\"D1\"],\"Age\":\"41\",\"ServiceLine\":[]},"
            "{\"Id\":\"E2\",\"Success\":true,\"DominantNpoc\":\"NP1\","
            "\"DominantServiceLine\":\"OUT1\",\"ServiceLine\":[\"OUT1\"],"
            "\"Diagnosis\":[\"D1\"],\"ServiceLine\":[\"OUT1\"]}]}");
}

TEST_F(ProcessorTest, RulesReadItemsOutsideTheCatalogue) {
  // Requests are stored only for the names grouping can read; these rules
  // read an item the catalogue lacks and the earlier coding of "Procedure".
  PlainReferenceSet set = SmallReferenceSet();
  // W1 and W2 weigh 2 each, so only both together reach the 4 that R_W asks for.
  set.lists += "Weights,W1,2\nWeights,W2,2\nProcList,P9,\nPS_dom,SL2,2\n";
  set.ruleDefs +=
      "R_W,SumListValues,Weighted,1,5,4,Weights\n"
      "R_OLD,AllDataItemInList,Procedure,1,5,,ProcList\n";
  // D9 is not in `DiagList`, which rules out K1. SL1 can therefore come only from "Weighted"
  // through K2, and SL2 only from "ProcedureOld" through K3, since P1 is not in `ProcList`. Should
  // the reader drop either item, its service line would be missing from the answer.
  set.triggerRules +=
      "APC,Default,K2,R_W,SL1,,R_TRUE,\n"
      "APC,Default,K3,R_OLD,SL2,,R_TRUE,\n";
  set.serviceLineToNpoc += "SL2,NP2\n";
  set.serviceLineToOutputCode += "SL2,OUT2\n";
  PrepareWith(set);
  EXPECT_EQ(Answer("{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S1\","
                   "\"Episodes\":[{\"Id\":\"E1\",\"PROCODET\":\"P\","
                   "\"ADMIDATE\":\"2018-01-01\",\"Diagnosis\":[\"D9\"],"
                   "\"Weighted\":[\"W1\",\"W2\"],\"Procedure\":[\"P1\"],"
                   "\"ProcedureOld\":[\"P9\"]}]}}"),
            "{\"Success\":true,\"Id\":\"S1\",\"DominantNpoc\":\"NP1\","
            "\"DominantServiceLine\":\"OUT1\",\"Episodes\":[{\"Id\":\"E1\","
            "\"Success\":true,\"DominantNpoc\":\"NP1\","
            "\"DominantServiceLine\":\"OUT1\","
            "\"ServiceLine\":[\"OUT1\",\"OUT2\"]}]}");
}

// "Age" is the probe: the episode has one, and it is named in a nested array, in an object and in
// the second "ExtraEpisodeItems". Its absence from the answer shows that none of those was read.
// The later "Group" of 7 does no harm here, though as the first it would make the answer "{}".
TEST_F(ProcessorTest, FirstMembersOfTheRequestDecideAndLaterOnesArePassedOver) {
  PrepareWith(SmallReferenceSet());
  // A later "Group" or "Spell" is not read, nor is one of another shape; the
  // first "ExtraEpisodeItems" array gives its texts only (nested containers
  // passed over); item arrays keep only their own texts.
  EXPECT_EQ(Answer("{\"Group\":\"APC\",\"Group\":7,"
                   "\"ExtraSpellItems\":\"Id\",\"ExtraSpellItems\":[\"Id\"],"
                   "\"ExtraEpisodeItems\":[[\"Age\"],\"Diagnosis\","
                   "{\"a\":\"Age\"}],\"ExtraEpisodeItems\":[\"Age\"],"
                   "\"Spell\":{\"Id\":\"S1\",\"Episodes\":[{\"Id\":\"E1\","
                   "\"PROCODET\":\"P\",\"Age\":\"40\","
                   "\"Diagnosis\":[\"D1\",[\"D2\"],{\"x\":\"D3\"},\"D4\"]}]},"
                   "\"Spell\":{\"Episodes\":5}}"),
            "{\"Success\":true,\"Id\":\"S1\",\"DominantNpoc\":\"NP1\","
            "\"DominantServiceLine\":\"OUT1\",\"Episodes\":[{\"Id\":\"E1\","
            "\"Success\":true,\"DominantNpoc\":\"NP1\","
            "\"DominantServiceLine\":\"OUT1\",\"ServiceLine\":[\"OUT1\"],"
            "\"Diagnosis\":[\"D1\",\"D4\"]}]}");
}

TEST(ReadableItemNamesTest, RulesReadingTooManyNamesKeepEveryItem) {
  ReferenceData data;
  ReadableItemNames names;
  // Before `Build` the filter lets every name through, so nothing is lost while no rules are
  // known.
  EXPECT_TRUE(names.Contains("ADMIDATE"));
  PlainReferenceSet set;
  set.ruleDefs = "R,True,Weighted,1,1,0,\n";
  ASSERT_TRUE(set.LoadInto(data));
  names.Build(data);
  EXPECT_TRUE(names.Contains("Weighted"));
  EXPECT_TRUE(names.Contains("SpellId"));
  // Neither the catalogue, the rules nor the fixed names hold this one, so a built filter drops
  // it.
  EXPECT_FALSE(names.Contains("ADMIDATE"));
  // As many new names as the whole index holds, on top of those already needed, cannot all fit.
  // `Build` then falls back to keeping every item, because dropping one that a rule reads could
  // change the grouping.
  for (std::size_t i = 0; i < NameIndex::kCapacity; ++i) {
    set.ruleDefs += "MANY,True,F" + std::to_string(i) + ",1,1,0,\n";
  }
  ASSERT_TRUE(set.LoadInto(data));
  names.Build(data);
  EXPECT_TRUE(names.Contains("ADMIDATE"));
}

TEST_F(ProcessorTest, TextsKeepEveryByteAndAreEscaped) {
  // The zero is a JSON escape here, so the request remains a valid C string; the real zero byte
  // appears only once the text is decoded.
  const std::string request =
      "{\"Group\":\"XYZ\",\"Spell\":{\"Episodes\":[{\"Id\":"
      "\"a\\u0000b\\\"\\n\\u00e9/\"}]}}";
  // The zero byte, quote and newline come back escaped, while the accented letter is written as
  // its two UTF-8 bytes and the slash stays bare.
  EXPECT_EQ(Answer(request),
            std::string("{\"Success\":false,\"Errors\":[") +
                kUnknownMethodError +
                "],\"Episodes\":[{\"Id\":\"a\\u0000b\\\"\\n\xc3\xa9/\","
                "\"Success\":false}]}");
}

TEST_F(ProcessorTest, TruncatesLongAnswersAndReportsTheirLength) {
  // Long enough to push the answer past 256 bytes, so that even the smallest accepted buffer cuts
  // it.
  const std::string id(300, 'x');
  const std::string request =
      "{\"Group\":\"NONE\",\"Spell\":{\"Episodes\":[{\"Id\":\"" + id + "\"}]}}";
  const std::string full = Answer(request);
  // A complete answer is reported with its terminator, as length + 1; a cut one as the full length
  // without it, whatever was kept. The buffer ends in a zero either way, so a cut answer keeps
  // capacity - 1 characters.
  const uint64_t length = full.size();
  struct Case {
    uint64_t capacity;
    int count;
    std::size_t kept;
  } cases[] = {
      {length + 1, static_cast<int>(length + 1), length},  // complete
      {length, static_cast<int>(length), length - 1},      // last byte cut
      {256, static_cast<int>(length), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // Eight bytes beyond the stated capacity act as a guard: they must still be '#' afterwards.
    std::vector<char> buffer(c.capacity + 8, '#');
    EXPECT_EQ(processor.Process(0, request.c_str(), buffer.data(), c.capacity),
              c.count);
    EXPECT_EQ(std::string(buffer.data(), c.kept), full.substr(0, c.kept));
    EXPECT_EQ(buffer[c.kept], '\0');
    EXPECT_EQ(std::string(buffer.data() + c.capacity, 8), "########");
  }
}

TEST_F(ProcessorTest, SchemaOfAnUnpreparedProcessorListsNoModes) {
  const std::string expected =
      "{\"SchemaHeader\":{\"Format\":\"SpellEpisode\",\"Version\":\"1.4\"},"
      "\"SpellEpisode\":{\"Modes\":[]}}";
  // Pins the length on which the literal counts below rest: 87 is the text with its terminator, 86
  // the text alone.
  ASSERT_EQ(expected.size(), 86u);
  char buffer[200];
  EXPECT_EQ(processor.GetSchema(buffer, sizeof buffer), 87);
  EXPECT_EQ(std::string(buffer, 87), expected + '\0');
  // Unlike `Process`, `GetSchema` accepts small buffers: ten bytes receive nine characters and a
  // zero. A null buffer of size 0 serves to ask for the length, to which the caller adds one for
  // the terminator.
  EXPECT_EQ(processor.GetSchema(buffer, 10), 86);
  EXPECT_EQ(std::string(buffer, 10), expected.substr(0, 9) + '\0');
  EXPECT_EQ(processor.GetSchema(nullptr, 0), 86);
  EXPECT_EQ(processor.GetSchema(buffer, 0), 86);
}

// `attributes` is pasted in as it stands, so it must begin with a comma when not empty.
std::string Field(const char* name, const char* type,
                  const char* attributes = "") {
  return std::string("{\"Name\":\"") + name + "\",\"Type\":\"" + type + "\"" +
         attributes + "}";
}

TEST_F(ProcessorTest, SchemaListsBothModesWithTheirFields) {
  PrepareWith(SmallReferenceSet());
  const std::string id = Field("Id", "string");
  const std::string errors = Field("Errors", "errorarray");
  // Attribute order is part of the expected text and differs between fields: here the default
  // precedes "persistOnCopy", in "Age" and "SEX" it follows.
  const std::string procodet = Field(
      "PROCODET", "string",
      ",\"required\":\"true\",\"default\":\"XXX\",\"persistOnCopy\":\"true\"");
  const std::string age = Field(
      "Age", "string",
      ",\"required\":\"true\",\"persistOnCopy\":\"true\",\"default\":\"25\"");
  const std::string sex = Field(
      "SEX", "string",
      ",\"required\":\"true\",\"persistOnCopy\":\"true\",\"default\":\"1\"");
  auto specialty = [](const char* name, const char* value) {
    // The temporary string behind `c_str()` lives until the whole call has returned, and `Field`
    // copies the text into its result.
    return Field(name, "string",
                 (std::string(",\"required\":\"true\",\"default\":\"") + value +
                  "\",\"persistOnCopy\":\"true\"")
                     .c_str());
  };
  const std::string diagnosis =
      Field("Diagnosis", "stringarray",
            ",\"uppercase\":\"true\",\"persistOnCopy\":\"true\","
            "\"persistOnCopyLimit\":"
            "\"1\",\"required\":\"true\",\"requiredLimit\":\"1\"");
  const std::string procedure =
      Field("Procedure", "stringarray", ",\"uppercase\":\"true\"");
  const std::string purcode = Field(
      "PURCODE", "string", ",\"default\":\"XXX\",\"persistOnCopy\":\"true\"");
  const std::string npoc = Field("DominantNpoc", "string");
  const std::string dominant = Field("DominantServiceLine", "string");

  const std::string apc =
      "{\"Name\":\"APC\",\"Description\":\"Admitted Patient Care (APC)\","
      "\"MaxEpisodes\":87,\"HideSpellOutput\":false,\"InputSpellFields\":[" +
      id + "],\"InputEpisodeFields\":[" + id + "," + procodet + "," + age +
      "," + sex + "," + specialty("CLASSPAT", "1") + "," +
      specialty("ADMIMETH", "11") + "," + specialty("MAINSPEF", "300") + "," +
      specialty("TRETSPEF", "300") + "," + diagnosis + "," + procedure + "," +
      Field("WardSec", "stringarray") + "," + purcode + "," +
      Field("CSNum", "string") + "],\"OutputSpellFields\":[" + id + "," +
      errors + "," + npoc + "," + dominant + "],\"OutputEpisodeFields\":[" +
      id + "," + errors + "," + npoc + "," + dominant + "," +
      Field("ServiceLine", "stringarray") + "]}";
  // The mode hides its spell output, so its spell fields end at "Errors" and the dominant values
  // are listed for episodes alone. This matches the NAC answers above.
  const std::string nac =
      "{\"Name\":\"NAC\",\"Description\":\"Non-Admitted Patient Care (NAC)\","
      "\"MaxEpisodes\":1,\"HideSpellOutput\":true,\"InputSpellFields\":[" +
      id + "],\"InputEpisodeFields\":[" + id + "," + procodet + "," + age +
      "," + sex + "," +
      Field("ATTENDED", "string", ",\"required\":\"true\",\"default\":\"5\"") +
      "," +
      Field("REFSOURC", "string", ",\"required\":\"true\",\"default\":\"05\"") +
      "," + specialty("MAINSPEF", "300") + "," + specialty("TRETSPEF", "300") +
      "," + diagnosis + "," + procedure + "," + purcode +
      "],\"OutputSpellFields\":[" + id + "," + errors +
      "],\"OutputEpisodeFields\":[" + id + "," + errors + "," + npoc + "," +
      dominant + "]}";
  const std::string expected =
      "{\"SchemaHeader\":{\"Format\":\"SpellEpisode\",\"Version\":\"1.4\"},"
      "\"SpellEpisode\":{\"Modes\":[" +
      apc + "," + nac + "]}}";

  // Exactly the text plus its terminator, the tightest size that still returns a complete schema.
  std::vector<char> buffer(expected.size() + 1);
  EXPECT_EQ(processor.GetSchema(buffer.data(), buffer.size()),
            static_cast<int>(expected.size() + 1));
  EXPECT_EQ(std::string(buffer.data()), expected);
}

TEST_F(ProcessorTest, FailedPreparationForgetsTheModes) {
  PrepareWith(SmallReferenceSet());
  PlainReferenceSet broken = SmallReferenceSet();
  broken.serviceLineToNpoc = "-";
  // The faulty sets go into folders of their own, so that `folder` keeps the good set for the last
  // part of the test.
  TempFolder other;
  broken.WriteTo(other);
  EXPECT_FALSE(processor.Prepare(other.path().c_str()));
  EXPECT_TRUE(processor.modes().empty());
  EXPECT_FALSE(processor.Prepare(nullptr));

  PlainReferenceSet missingList = SmallReferenceSet();
  // Here the tables are well formed, but the rule refers to a list that is not there; that alone
  // must fail the preparation.
  missingList.ruleDefs = "R_X,DataItemInList,Diagnosis,1,1,,NoSuchList\n";
  TempFolder third;
  missingList.WriteTo(third);
  EXPECT_FALSE(processor.Prepare(third.path().c_str()));
  EXPECT_TRUE(processor.modes().empty());

  // After the failures the same processor can be prepared again, and a repeated preparation
  // replaces the modes rather than adding to them: there are still two.
  ASSERT_TRUE(processor.Prepare(folder.path().c_str()));
  ASSERT_TRUE(processor.Prepare(folder.path().c_str()));
  ASSERT_EQ(processor.modes().size(), 2u);
  EXPECT_EQ(processor.modes().begin()->first, "APC");
  EXPECT_EQ(processor.modes().rbegin()->first, "NAC");
}

}  // namespace
}  // namespace orvane
