/*
 * Generates reference data and spell requests from fixed seeds and checks them at three levels:
 * the raw bytes, the counts taken from the tables, and what the plug-in makes of them. The byte
 * tests compare files() and generated lines directly, or against recorded sizes and checksums. The
 * others write the enciphered files into a temporary folder, prepare a Processor from it and, in
 * one test, pass requests through Process and search the answers. A SpellGenerator keeps a
 * reference to its data set, so each test declares the data first and lets it live to the end of
 * the scope.
 */
#include "bench/national_data.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <boost/crc.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "plugin/processor.h"
#include "tests/support/enciphered_files.h"

namespace orvane::bench {
namespace {

class NationalDataTest : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  // Members are initialised in the order they are declared, so `temp` has to stay above this
  // reference, whose initialiser calls it.
  const std::string& folder = temp.path();
};

// Every figure the benchmarks report depends on this: a data set the modes
// refuse would measure the unprepared path.
TEST_F(NationalDataTest, NationalSetPreparesBothModes) {
  const NationalReferenceData data{NationalShape()};
  std::string error;
  // An ASSERT, because Prepare below would otherwise run on an incomplete folder and hide the
  // write error.
  ASSERT_TRUE(data.WriteEnciphered(folder, error)) << error;
  Processor processor;
  EXPECT_TRUE(processor.Prepare(folder.c_str()));
  EXPECT_EQ(processor.modes().size(), 2u);
}

TEST_F(NationalDataTest, SameSeedSameBytesOtherSeedOtherBytes) {
  NationalShape shape;
  const NationalReferenceData first(shape);
  const NationalReferenceData again(shape);
  // Only `other` sees the new seed: both earlier sets were built from the unchanged shape.
  shape.seed += 1;
  const NationalReferenceData other(shape);
  ASSERT_EQ(first.files().size(), 6u);
  EXPECT_EQ(first.files(), again.files());
  // Index 2 is RuleDefs.csv in load order, a file whose content follows the seed.
  EXPECT_NE(first.files()[2].second, other.files()[2].second);

  // files() does not cover the code pools that spells draw from, so equal requests also show that
  // both sets built the same pools. Each generator has its own random state, so both must make the
  // same draws in the same order.
  SpellGenerator a(first, SpellMix());
  SpellGenerator b(again, SpellMix());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.Next(), b.Next());
}

// The shape the issue asks for: one episode mostly (mean about 1.2, at most
// 10), 1 to 20 diagnoses (mean about 5) and 0 to 12 procedures (mean about
// 2) per episode, every request a valid grouping request.
TEST_F(NationalDataTest, SpellsHaveTheNationalShape) {
  const NationalReferenceData data{NationalShape()};
  SpellGenerator generator(data, SpellMix());
  constexpr int kSpells = 3000;
  int episodes = 0;
  int diagnoses = 0;
  int procedures = 0;
  for (int i = 0; i < kSpells; ++i) {
    const std::string text = generator.Next();
    rapidjson::Document request;
    request.Parse(text.c_str());
    ASSERT_FALSE(request.HasParseError()) << text;
    // The default mix has `nacPermille` 0, so no request may be of the other mode.
    ASSERT_STREQ(request["Group"].GetString(), "APC");
    const auto& list = request["Spell"]["Episodes"];
    ASSERT_GE(list.Size(), 1u);
    ASSERT_LE(list.Size(), 10u);
    for (const auto& episode : list.GetArray()) {
      ++episodes;
      const auto dx = episode["Diagnosis"].Size();
      const auto px = episode["Procedure"].Size();
      ASSERT_GE(dx, 1u);
      ASSERT_LE(dx, 20u);
      ASSERT_LE(px, 13u);  // 12, plus an injected invalid code
      diagnoses += static_cast<int>(dx);
      procedures += static_cast<int>(px);
    }
  }
  // The tolerances are absolute. Over 3,000 spells, 1.2 within 0.05 allows 3,450 to 3,750
  // episodes; with 3,600 episodes the next two lines allow 16,920 to 19,080 diagnoses and 6,480 to
  // 7,920 procedures.
  EXPECT_NEAR(static_cast<double>(episodes) / kSpells, 1.2, 0.05);
  EXPECT_NEAR(static_cast<double>(diagnoses) / episodes, 5.0, 0.3);
  EXPECT_NEAR(static_cast<double>(procedures) / episodes, 2.0, 0.2);
}

std::string_view FileText(const NationalReferenceData& data,
                          std::string_view name) {
  // The loop binds by reference because the returned view points into the data set's own string; a
  // copy would be gone on return. The view is valid only while `data` lives, and an unknown name
  // gives an empty view.
  for (const auto& [fileName, text] : data.files()) {
    if (fileName == name) return text;
  }
  return {};
}

uint32_t Crc32(std::string_view bytes) {
  boost::crc_32_type crc;
  crc.process_bytes(bytes.data(), bytes.size());
  return crc.checksum();
}

// The bytes and requests the benchmarks measured before the shape gained
// its knobs. Their figures are only comparable with earlier ones while the
// default shape gives exactly these; new draws belong on new paths.
TEST_F(NationalDataTest, DefaultShapeKeepsItsBytes) {
  struct File {
    const char* name;
    std::size_t size;
    uint32_t crc;
  };
  const File kFiles[] = {{"ValidationLists.csv", 213745, 0x5b054ac4},
                         {"Lists.csv", 370471, 0xeb2d6dd6},
                         {"RuleDefs.csv", 187369, 0x035c5432},
                         {"TriggerAndRulesToHrg.csv", 91386, 0x54719e16},
                         {"ServiceLineToNPoC.csv", 1144, 0x0b798f4a},
                         {"ServiceLineToOutputCode.csv", 3973, 0x1914810e}};
  const NationalReferenceData data{NationalShape()};
  // Stops the test on a different file count, since the loop below indexes both arrays with the
  // same `i`. The table must therefore keep the load order.
  ASSERT_EQ(data.files().size(), std::size(kFiles));
  for (std::size_t i = 0; i < std::size(kFiles); ++i) {
    SCOPED_TRACE(kFiles[i].name);
    EXPECT_EQ(data.files()[i].first, kFiles[i].name);
    EXPECT_EQ(data.files()[i].second.size(), kFiles[i].size);
    EXPECT_EQ(Crc32(data.files()[i].second), kFiles[i].crc);
  }
  // The named preset has to stay equal to a default-constructed shape, or the checksums above
  // would no longer speak for the data the benchmarks use.
  EXPECT_EQ(NationalReferenceData(RareGateShape()).files(), data.files());

  // The benchmarks' two request streams, as generator lines.
  struct Stream {
    const char* name;
    uint64_t seed;
    uint32_t nacPermille;
    int count;
    std::size_t size;
    uint32_t crc;
  };
  // The sizes include the newline added after each request: 1,709,497 bytes over 2,000 lines is
  // about 855 bytes a line, and 320,684 over 500 about 641.
  const Stream kStreams[] = {{"APC", 7, 0, 2000, 1709497, 0x22b47640},
                             {"NAC", 11, 1000, 500, 320684, 0xb9683c81}};
  for (const Stream& stream : kStreams) {
    SCOPED_TRACE(stream.name);
    SpellMix mix = RareGateMix();
    mix.seed = stream.seed;
    mix.nacPermille = stream.nacPermille;
    SpellGenerator generator(data, mix);
    std::string lines;
    for (int i = 0; i < stream.count; ++i) lines += generator.Next() + "\n";
    EXPECT_EQ(lines.size(), stream.size);
    EXPECT_EQ(Crc32(lines), stream.crc);
  }
}

TEST_F(NationalDataTest, GeneralShapePreparesBothModesAtEveryScale) {
  for (int32_t scale : {1, 4}) {
    SCOPED_TRACE(scale);
    const NationalReferenceData data{GeneralGateShape(scale)};
    std::string error;
    // Each scale writes to a path of its own and gets a new Processor, so neither files nor modes
    // left from scale 1 can make scale 4 pass.
    const std::string at = folder + std::to_string(scale) + "/";
    ASSERT_TRUE(data.WriteEnciphered(at, error)) << error;
    Processor processor;
    EXPECT_TRUE(processor.Prepare(at.c_str()));
    EXPECT_EQ(processor.modes().size(), 2u);
  }
}

TEST_F(NationalDataTest, GeneralShapeSameSeedSameBytes) {
  NationalShape shape = GeneralGateShape();
  const NationalReferenceData first(shape);
  const NationalReferenceData again(shape);
  shape.seed += 1;
  const NationalReferenceData other(shape);
  EXPECT_EQ(first.files(), again.files());
  // Indexes 2 and 3 are the rule definitions and the trigger rows; both must react to the seed.
  EXPECT_NE(first.files()[2].second, other.files()[2].second);
  EXPECT_NE(first.files()[3].second, other.files()[3].second);

  SpellGenerator a(first, GeneralGateMix());
  SpellGenerator b(again, GeneralGateMix());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.Next(), b.Next());
}

// The table growth benchmark groups the same requests at every scale: that
// is only sound while the scale changes the rules and trigger keys alone.
TEST_F(NationalDataTest, TableScaleGrowsRulesAndKeysOnly) {
  const NationalReferenceData one{GeneralGateShape(1)};
  const auto apcOne = one.Summarise("APC");
  // The empty category counts the rules and lists of the whole file set, whereas "APC" counts only
  // what that mode's trigger rows lead to.
  const auto filesOne = one.Summarise("");
  for (int32_t scale : {2, 4}) {
    SCOPED_TRACE(scale);
    const NationalReferenceData grown{GeneralGateShape(scale)};
    for (const char* name :
         {"ValidationLists.csv", "Lists.csv", "ServiceLineToNPoC.csv",
          "ServiceLineToOutputCode.csv"}) {
      SCOPED_TRACE(name);
      // FileText gives an empty view for an unknown name, so without this line a misspelt name
      // would compare equal to itself and pass.
      EXPECT_FALSE(FileText(one, name).empty());
      EXPECT_EQ(FileText(one, name), FileText(grown, name));
    }
    SpellGenerator a(one, GeneralGateMix());
    SpellGenerator b(grown, GeneralGateMix());
    for (int i = 0; i < 200; ++i) ASSERT_EQ(a.Next(), b.Next());

    const auto apc = grown.Summarise("APC");
    const auto files = grown.Summarise("");
    // The number of keys is set by the shape and multiplied exactly, while the rows under them are
    // drawn at random. So keys are compared for equality and rows within 10 %: if scale 1 had
    // 3,000 rows, scale 4 could have 10,800 to 13,200.
    EXPECT_EQ(apc.triggerKeys, apcOne.triggerKeys * scale);
    EXPECT_NEAR(static_cast<double>(apc.triggerRows) /
                    static_cast<double>(apcOne.triggerRows * scale),
                1.0, 0.1);
    EXPECT_NEAR(static_cast<double>(files.ruleRows) /
                    static_cast<double>(filesOne.ruleRows * scale),
                1.0, 0.1);
    EXPECT_EQ(files.namedLists, filesOne.namedLists);
  }
}

// At scale 1 the general shape stands for a national table set that we did
// not generate: about 400 APC trigger keys with 1,050 groups and 3,100 rows,
// 3,000 rule ids with 8,000 rows and 320 named lists.
TEST_F(NationalDataTest, GeneralShapeHasTheSizeOfNationalTables) {
  const NationalReferenceData data{GeneralGateShape()};
  const auto apc = data.Summarise("APC");
  const auto files = data.Summarise("");
  EXPECT_EQ(apc.triggerKeys, 400);
  // Unlike the key count, these figures are held to ranges. For 400 keys, 900 to 1,200 groups
  // means 2.25 to 3 groups per key.
  EXPECT_GE(apc.groups, 900);
  EXPECT_LE(apc.groups, 1200);
  EXPECT_GE(apc.triggerRows, 2800);
  EXPECT_LE(apc.triggerRows, 4000);
  EXPECT_GE(files.ruleIds, 2700);
  EXPECT_LE(files.ruleIds, 3300);
  EXPECT_GE(files.ruleRows, 6500);
  EXPECT_LE(files.ruleRows, 9000);
  EXPECT_GE(files.namedLists, 290);
  EXPECT_LE(files.namedLists, 350);
}

// What the general shape is for: the walk reaches entries for most episodes,
// rules of every type, and the rows that report missing items, in both
// modes.
TEST_F(NationalDataTest, GeneralShapeReachesEveryKindOfRow) {
  const NationalReferenceData data{GeneralGateShape()};
  const std::string_view rules = FileText(data, "RuleDefs.csv");
  // The commas on both sides make each search match a whole field: ",DataItemInList," is not found
  // inside ",NestedDataItemInList,". The last entry is an item that rows read, not a rule type.
  for (const char* type :
       {",DataItemInList,", ",NestedDataItemInList,", ",DGVPInList,",
        ",NestedDGVPInList,", ",True,", ",SumListValues,",
        ",SumDistinctValues,", ",RelDataItemInList,", ",AllDataItemInList,",
        ",NextDataItemInList,", ",ServiceLine,"}) {
    EXPECT_NE(rules.find(type), std::string::npos) << type;
  }
  std::string error;
  ASSERT_TRUE(data.WriteEnciphered(folder, error)) << error;
  Processor processor;
  ASSERT_TRUE(processor.Prepare(folder.c_str()));

  struct Case {
    const char* mode;
    uint32_t nacPermille;
    std::vector<std::string> missing;
  };
  // Admitted episodes lack only "PURCODE", and only in the share set by the mix. At 1000 permille
  // every request is non-admitted, and those episodes never carry the other two items.
  const Case kCases[] = {{"APC", 0, {"PURCODE"}},
                         {"NAC", 1000, {"PURCODE", "CLASSPAT", "ADMIMETH"}}};
  std::vector<char> buffer(1 << 20);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    SpellMix mix = GeneralGateMix();
    mix.nacPermille = c.nacPermille;
    SpellGenerator generator(data, mix);
    std::string answers;
    int lackingPurchaser = 0;
    for (int i = 0; i < 2000; ++i) {
      const std::string request = generator.Next();
      // Counts requests in which no episode has the item, so a spell where just one of several
      // episodes lacks it is not counted. With 2 % of about 2,400 episodes affected, some 48
      // episodes lack it.
      if (request.find("\"PURCODE\"") == std::string::npos) ++lackingPurchaser;
      const int written =
          processor.Process(0, request.c_str(), buffer.data(), buffer.size());
      // The last byte counted in `written` is left out of the joined answers. Requiring more than
      // 1 leaves some text to append and keeps `written - 1` from going negative and becoming a
      // huge size.
      ASSERT_GT(written, 1);
      answers.append(buffer.data(), static_cast<std::size_t>(written - 1));
    }
    // Shows that the input could provoke the "PURCODE" error at all, so that a failure below
    // points to the answers and not to the spells.
    EXPECT_GT(lackingPurchaser, 0);
    for (const std::string& item : c.missing) {
      // The answers are searched as one text, so a single report of the item among the 2,000
      // requests is enough.
      EXPECT_NE(answers.find("Episode does not contain field: " + item),
                std::string::npos)
          << item;
    }
  }
}

TEST_F(NationalDataTest, EveryEpisodeHasPurchaserUnlessAskedOtherwise) {
  const NationalReferenceData data{NationalShape()};
  // At 0 and 1000 permille the draw has a certain outcome, so the check can be made on every
  // episode instead of on an average.
  for (uint32_t permille : {0u, 1000u}) {
    SCOPED_TRACE(permille);
    SpellMix mix;
    mix.missingItemPermille = permille;
    SpellGenerator generator(data, mix);
    for (int i = 0; i < 200; ++i) {
      const std::string request = generator.Next();
      rapidjson::Document document;
      document.Parse(request.c_str());
      ASSERT_FALSE(document.HasParseError());
      for (const auto& episode : document["Spell"]["Episodes"].GetArray()) {
        EXPECT_EQ(episode.HasMember("PURCODE"), permille == 0);
      }
    }
  }
}

}  // namespace
}  // namespace orvane::bench
