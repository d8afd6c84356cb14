#include "plugin/spell_pool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

const Spell* LeasedOnANewThread(SpellPool& pool) {
  const Spell* leased = nullptr;
  std::thread([&] {
    SpellPool::Lease lease(pool);
    leased = &lease.spell();
  }).join();
  return leased;
}

TEST(SpellPoolTest, AThreadKeepsOneSpellAndGetsItBackEmpty) {
  SpellPool pool;
  const Spell* first = nullptr;
  {
    SpellPool::Lease lease(pool);
    first = &lease.spell();
    lease.spell().items.SingleFor("Id") = "S1";
    lease.spell().episodes.emplace_back();
    // A request made while the spell is lent (an observer's) gets its own.
    SpellPool::Lease nested(pool);
    EXPECT_NE(&nested.spell(), first);
    EXPECT_TRUE(nested.spell().items.single.empty());
  }
  SpellPool::Lease again(pool);
  EXPECT_EQ(&again.spell(), first);
  EXPECT_TRUE(again.spell().items.single.empty());
  EXPECT_TRUE(again.spell().episodes.empty());
  EXPECT_EQ(again.spell().resultRecord, &again.spell());
}

TEST(SpellPoolTest, AnEndedThreadsSpellGoesToTheNextNewThread) {
  SpellPool pool;
  SpellPool::Lease mine(pool);
  const Spell* ended = LeasedOnANewThread(pool);
  EXPECT_NE(ended, &mine.spell());
  // Threads that come and go one after another reuse one spell, so a host
  // that starts a thread per batch holds no more spells than threads alive.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(LeasedOnANewThread(pool), ended);
}

TEST(SpellPoolTest, ThreadsAliveAtOnceHaveSpellsOfTheirOwn) {
  SpellPool pool;
  constexpr int kThreads = 8;
  const Spell* leased[kThreads] = {};
  std::atomic<int> holding{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SpellPool::Lease lease(pool);
      leased[t] = &lease.spell();
      holding.fetch_add(1);
      while (holding.load() < kThreads) std::this_thread::yield();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int u = t + 1; u < kThreads; ++u) EXPECT_NE(leased[t], leased[u]);
  }
}

}  // namespace
}  // namespace orvane
