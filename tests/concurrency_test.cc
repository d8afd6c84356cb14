// Once prepared, the plug-in only reads shared state while it processes, so a
// host may call CS_Process from several threads at once.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/built_module.h"
#include "tests/support/example_requests.h"

namespace {

using orvane::testing::BuiltModule;

TEST(ConcurrentProcessingTest, EightThreadsGiveTheBytesOfOne) {
  BuiltModule module;
  ASSERT_TRUE(module.CS_Prepare(ORVANE_SAMPLE_DIR));
  const std::vector<std::string> requests =
      orvane::testing::ExampleRequests(ORVANE_EXAMPLES_DIR);
  ASSERT_FALSE(requests.empty());
  std::vector<std::string> expected;
  for (const std::string& request : requests)
    expected.push_back(module.Process(request));

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::vector<std::string>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the requests from its own starting point, so
        // different spells are in flight at the same moment.
        for (std::size_t i = 0; i < requests.size(); ++i) {
          const std::size_t k =
              (i + static_cast<std::size_t>(t)) % requests.size();
          const std::string answer = module.Process(requests[k]);
          if (answer != expected[k])
            answers[static_cast<std::size_t>(t)].push_back(requests[k]);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(answers[static_cast<std::size_t>(t)].empty())
        << "thread " << t << " differed on "
        << answers[static_cast<std::size_t>(t)].front();
  }
}

}  // namespace
