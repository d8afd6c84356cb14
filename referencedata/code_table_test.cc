/*
 * Checks the flat code tables against the standard containers, and short-code packing and hashing
 * against each other. A seeded run of random operations goes to a CodeMap and a std::map side by
 * side, and the two must agree after every step and when walked in full. Codes come from a
 * generator that maps a number to a shape, so a repeated number hits a code already in. Fixed
 * cases then cover list construction, embedded NUL bytes, missing codes and reserved room.
 */
#include "referencedata/code_table.h"

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Codes of every shape a list holds: empty, short, exactly eight bytes (one
// hash word), long, with NUL bytes, and many sharing a prefix.
std::string CodeFor(uint32_t n) {
  switch (n % 5) {
    case 0:
      // Multiples of 50 share the empty code: 50 gives "", 55 gives "A55".
      return n % 50 == 0 ? std::string() : "A" + std::to_string(n);
    case 1:
      // Here n ends in 1 or 6, so only "ABCDEFG1" and "ABCDEFG6" come out, and they are
      // overwritten often.
      return "ABCDEFG" + std::to_string(n % 10);
    case 2:
      return "A-CODE-LONGER-THAN-SIXTEEN-" + std::to_string(n);
    case 3:
      // The explicit length keeps the NUL, at which a plain literal would end.
      return std::string("N\0", 2) + std::to_string(n);
    default:
      return std::to_string(n);
  }
}

std::map<std::string, int32_t> Contents(const CodeMap<int32_t>& table) {
  std::map<std::string, int32_t> seen;
  for (const auto& [code, number] : table) {
    // A map would silently swallow a second visit, so the result of emplace is checked.
    EXPECT_TRUE(seen.emplace(code, number).second) << "visited twice";
  }
  return seen;
}

// Insertions, overwrites, look-ups and clears against std::map, growing
// from empty through many rehashes and refilled after each clear.
TEST(CodeTableTest, BehavesAsAMapAcrossGrowthAndClears) {
  std::mt19937 random(7);
  auto next = [&random](uint32_t below) {
    return static_cast<uint32_t>(random() % below);
  };
  CodeMap<int32_t> table;
  std::map<std::string, int32_t> model;
  for (int round = 0; round < 4; ++round) {
    // Numbers below 40 give at most 34 codes, spread over the room that the larger rounds left, so
    // iteration has to skip long runs of free slots.
    const uint32_t range = round == 2 ? 40 : 5000;
    for (int step = 0; step < 6000; ++step) {
      const std::string code = CodeFor(next(range));
      const auto number = static_cast<int32_t>(next(100)) - 1;
      switch (next(3)) {
        case 0:
          table[code] = number;
          model[code] = number;
          break;
        case 1: {
          const bool added = table.emplace(code, number).second;
          EXPECT_EQ(added, model.emplace(code, number).second);
          break;
        }
        default: {
          auto found = table.find(code);
          auto expected = model.find(code);
          // Must stop the test on a mismatch, since the next lines dereference both iterators.
          ASSERT_EQ(found == table.end(), expected == model.end()) << code;
          if (found != table.end()) {
            EXPECT_EQ(found->second, expected->second);
          }
          EXPECT_EQ(table.count(code), model.count(code));
        }
      }
      ASSERT_EQ(table.size(), model.size());
    }
    EXPECT_EQ(Contents(table), model);
    CodeMap<int32_t> copy = table;
    EXPECT_TRUE(copy == table);
    copy[CodeFor(range + 1)] = 1;
    EXPECT_FALSE(copy == table);
    copy = table;
    EXPECT_TRUE(copy == table);

    table.clear();
    model.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_TRUE(table.begin() == table.end());
    EXPECT_TRUE(table.find(CodeFor(1)) == table.end());
  }
}

// Every code of up to nine bytes over a small alphabet (NUL included) is
// equal only to itself, and hashes as its short form says.
TEST(CodeHashTest, ShortCodesCompareByEveryByte) {
  const std::string alphabet("\0a\xff", 3);
  std::vector<std::string> codes = {""};
  // Each pass extends the codes of the last length by one byte: 1 code, then 3, then 9, up to nine
  // bytes.
  for (std::size_t begin = 0; codes.back().size() < 9;) {
    const std::size_t end = codes.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) codes.push_back(codes[i] + c);
    }
    begin = end;
  }
  for (const std::string& code : codes) {
    if (code.size() <= 8) {
      ASSERT_EQ(
          HashShortCode(code.size(), PackShortCode(code.data(), code.size())),
          HashCode(code));
    }
  }
  // Neighbours in this order differ in one byte or in length.
  for (std::size_t i = 1; i < codes.size(); ++i) {
    ASSERT_TRUE(SameCode(codes[i], std::string(codes[i])));
    ASSERT_FALSE(SameCode(codes[i - 1], codes[i])) << i;
  }
  std::set<uint64_t> packed;
  for (const std::string& code : codes) {
    if (code.size() == 7) packed.insert(PackShortCode(code.data(), 7));
  }
  // A set drops duplicates, so 3^7 = 2187 words means no two codes packed alike.
  EXPECT_EQ(packed.size(), 3u * 3 * 3 * 3 * 3 * 3 * 3);
}

TEST(CodeTableTest, SetsListsAndLookUps) {
  CodeSet set = {"A", "B", ""};
  EXPECT_FALSE(set.insert("A").second);
  EXPECT_TRUE(set.emplace(std::string("C\0D", 3)).second);
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(set.count(std::string("C\0D", 3)), 1u);
  EXPECT_EQ(set.count("C"), 0u);
  EXPECT_EQ(set.count(""), 1u);
  std::set<std::string> seen(set.begin(), set.end());
  EXPECT_EQ(seen,
            (std::set<std::string>{"", "A", "B", std::string("C\0D", 3)}));
  set = {"Z"};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.count("A"), 0u);

  const CodeMap<int32_t> map = {{"X", 3}, {"Y", -1}};
  EXPECT_EQ(map.at("Y"), -1);
  EXPECT_THROW(map.at("Z"), std::out_of_range);
  CodeMap<int32_t> reserved;
  // Doubling from 8 slots stops at 2048, because 1024 slots hold at most 896 codes at seven
  // eighths full.
  reserved.reserve(1000);
  for (int i = 0; i < 1000; ++i) reserved[std::to_string(i)] = i;
  EXPECT_EQ(reserved.at("999"), 999);
}

}  // namespace
}  // namespace orvane
