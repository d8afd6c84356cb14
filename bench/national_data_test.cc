#include "bench/national_data.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "plugin/processor.h"

namespace orvane::bench {
namespace {

class NationalDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvane-national-XXXXXX")
            .string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern + "/";
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string folder;
};

// Every figure the benchmarks report depends on this: a data set the modes
// refuse would measure the unprepared path.
TEST_F(NationalDataTest, NationalSetPreparesBothModes) {
  const NationalReferenceData data{NationalShape()};
  std::string error;
  ASSERT_TRUE(data.WriteEnciphered(folder, error)) << error;
  Processor processor;
  EXPECT_TRUE(processor.Prepare(folder.c_str()));
  EXPECT_EQ(processor.modes().size(), 2u);
}

TEST_F(NationalDataTest, SameSeedSameBytesOtherSeedOtherBytes) {
  NationalShape shape;
  const NationalReferenceData first(shape);
  const NationalReferenceData again(shape);
  shape.seed += 1;
  const NationalReferenceData other(shape);
  ASSERT_EQ(first.files().size(), 6u);
  EXPECT_EQ(first.files(), again.files());
  EXPECT_NE(first.files()[2].second, other.files()[2].second);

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
  EXPECT_NEAR(static_cast<double>(episodes) / kSpells, 1.2, 0.05);
  EXPECT_NEAR(static_cast<double>(diagnoses) / episodes, 5.0, 0.3);
  EXPECT_NEAR(static_cast<double>(procedures) / episodes, 2.0, 0.2);
}

}  // namespace
}  // namespace orvane::bench
