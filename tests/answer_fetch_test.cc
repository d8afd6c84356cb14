// How a host fetches a counted answer: at most two calls, the second with
// exactly the room the first count says the answer may need. The counting
// module stands between the host and the built module and keeps the
// capacity of every call.

#include "host/answer_fetch.h"

#include <climits>
#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/built_module.h"

namespace {

using orvane::host::FetchCounted;
using orvane::host::Fetched;
using orvane::host::kFirstAnswerCapacity;
using orvane::host::PluginModule;
using orvane::testing::BuiltModule;

constexpr uint64_t kFirst = kFirstAnswerCapacity;

// A request whose answer is `length` bytes long: the episode's "Id" is
// echoed, so each byte of it is one byte of the answer.
class AnswerFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR));
    base = module.Process(RequestWithId("")).size();
    ASSERT_GT(base, 0u);
    Calls();
  }

  static std::string RequestWithId(const std::string& id) {
    return "{\"Group\":\"APC\",\"Spell\":{\"Id\":\"S\",\"Episodes\":[{\"Id\":"
           "\"" +
           id + "\"}]}}";
  }
  std::string RequestAnswering(uint64_t length) const {
    return RequestWithId(std::string(length - base, 'x'));
  }

  // The capacities of the calls since the last look.
  static std::vector<uint64_t> Calls() {
    void* handle = dlopen(ORVANE_COUNTING_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    using Counted = int(uint64_t*, int);
    auto* counted = reinterpret_cast<Counted*>(dlsym(handle, "CountedCalls"));
    std::vector<uint64_t> capacities(8);
    const int calls = counted(capacities.data(), 8);
    capacities.resize(static_cast<std::size_t>(calls));
    dlclose(handle);
    return capacities;
  }

  BuiltModule module{ORVANE_COUNTING_MODULE_PATH};
  std::size_t base = 0;
};

TEST_F(AnswerFetchTest, AsksAgainOnceWithExactlyTheRoomTheCountNeeds) {
  struct Case {
    const char* name;
    uint64_t length;
    std::vector<uint64_t> capacities;
  };
  const Case kCases[] = {
      {"fits at once", 1000, {kFirst}},
      {"fits with its NUL in the last byte", kFirst - 2, {kFirst}},
      // The count equals the capacity both for an answer that fits
      // exactly and for one cut by a byte: one byte more tells them apart.
      {"fits without its NUL", kFirst - 1, {kFirst, kFirst + 1}},
      {"cut by one byte", kFirst, {kFirst, kFirst + 1}},
      {"cut by two bytes", kFirst + 1, {kFirst, kFirst + 2}},
      {"twenty times the room", 1222953, {kFirst, 1222954}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string request = RequestAnswering(c.length);
    std::vector<char> buffer;
    std::string answer;
    uint64_t length = 0;
    EXPECT_EQ(module.Process(request, buffer, answer, UINT64_MAX, length),
              PluginModule::Answer::Whole);
    EXPECT_EQ(Calls(), c.capacities);
    EXPECT_EQ(answer.size(), c.length);
    EXPECT_EQ(buffer[answer.size()], '\0');
    // The very answer one call with ample room gives.
    std::vector<char> ample(c.length + 1000);
    const int count =
        module.CS_Process(0, request.c_str(), ample.data(), ample.size());
    Calls();
    ASSERT_EQ(count, static_cast<int>(c.length) + 1);
    EXPECT_EQ(answer, std::string(ample.data(), c.length));
  }
}

TEST_F(AnswerFetchTest, TakesAnAnswerAsLongAsTheLimitAndNoLonger) {
  struct Case {
    const char* name;
    uint64_t length;
    uint64_t limit;
    PluginModule::Answer outcome;
    std::vector<uint64_t> capacities;
  };
  const Case kCases[] = {
      {"short, at the limit",
       1000,
       1000,
       PluginModule::Answer::Whole,
       {kFirst}},
      {"short, over the limit",
       1000,
       999,
       PluginModule::Answer::TooLong,
       {kFirst}},
      {"long, at the limit",
       100000,
       100000,
       PluginModule::Answer::Whole,
       {kFirst, 100001}},
      // The first count shows the length: nothing more is fetched.
      {"long, over the limit",
       100000,
       99999,
       PluginModule::Answer::TooLong,
       {kFirst}},
      {"at the capacity, over the limit",
       kFirst - 1,
       kFirst - 2,
       PluginModule::Answer::TooLong,
       {kFirst, kFirst + 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer;
    std::string answer;
    uint64_t length = 0;
    EXPECT_EQ(module.Process(RequestAnswering(c.length), buffer, answer,
                             c.limit, length),
              c.outcome);
    EXPECT_EQ(Calls(), c.capacities);
    if (c.outcome == PluginModule::Answer::TooLong) {
      EXPECT_EQ(length, c.length);
    } else {
      EXPECT_EQ(answer.size(), c.length);
    }
  }
}

TEST_F(AnswerFetchTest, TheSchemaIsFetchedInOneCall) {
  EXPECT_NE(module.Schema().find("\"Name\":\"NAC\""), std::string::npos);
  EXPECT_EQ(Calls(), std::vector<uint64_t>{kFirst});
}

// Writers that do not keep the protocol: the fetch stops, never loops.
TEST(FetchCountedTest, AWriterThatBreaksTheProtocolGivesNoAnswer) {
  struct Case {
    const char* name;
    std::vector<int> counts;
    Fetched outcome;
    std::size_t calls;
  };
  const Case kCases[] = {
      {"refused", {0}, Fetched::NoAnswer, 1},
      {"negative", {-5}, Fetched::NoAnswer, 1},
      {"saturated", {INT_MAX}, Fetched::Uncounted, 1},
      {"longer the second time", {70000, 70002}, Fetched::NoAnswer, 2},
      {"refused the second time", {70000, 0}, Fetched::NoAnswer, 2},
      {"shorter the second time", {70000, 60001}, Fetched::Whole, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = 0;
    std::vector<char> buffer;
    uint64_t length = 0;
    const Fetched outcome =
        FetchCounted([&](char*, uint64_t) { return c.counts[calls++]; }, buffer,
                     UINT64_MAX, length);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
