// The blocking pool's shares: waits of one kind hold at most their share of the pool, and the
// rest of the pool stays free for everything else.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include "base/runtime.hpp"
#include "support/eventually.hpp"

namespace holvex::base {
namespace {

using namespace std::chrono_literals;

// The exit's look at the pool: a task still running (stuck, say) keeps it from being idle
// only for the time asked; once every task ended it is idle at once.
TEST(RuntimeTest, BlockingIdleWithinWaitsOnlyAsLongAsAsked) {
  Runtime rt(1, 2);
  EXPECT_TRUE(rt.blocking_idle_within(std::chrono::milliseconds(0)));
  std::promise<void> go;
  auto let_go = go.get_future().share();
  auto done = rt.spawn_blocking([let_go] { let_go.wait(); });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.blocking_idle_within(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  go.set_value();
  EXPECT_TRUE(rt.blocking_idle_within(std::chrono::seconds(10)));
  done.get();
}

TEST(BlockingShareTest, AtMostItsLimitRunsTheRestWaitTheirTurnAndThePoolStaysFree) {
  Runtime runtime(2, 6);
  BlockingShare share(runtime, 3);
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<int>> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back(share.spawn([&, released, i] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      released.wait();
      --running;
      return i;
    }));
  ASSERT_TRUE(test::eventually([&] { return share.running() == 3 && running.load() == 3; }));
  EXPECT_EQ(share.waiting(), 7u);
  // Three of six pool threads are held: other work still runs at once.
  auto other = runtime.spawn_blocking([] { return 42; });
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(other.get(), 42);
  release.set_value();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(tasks[i].get(), i) << "each ran, in its turn";
  EXPECT_EQ(most.load(), 3);
  EXPECT_TRUE(test::eventually([&] { return share.running() == 0; }));
  EXPECT_EQ(share.waiting(), 0u);
}

}  // namespace
}  // namespace holvex::base
