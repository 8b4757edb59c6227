// Looks that may stick in the kernel: waited for up to their deadline, left behind after it,
// and not waited for at all once the program's exit has begun.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "base/detached.hpp"

namespace holvex::base {
namespace {

using namespace std::chrono_literals;

TEST(LeftBehindLooksTest, AStuckLookIsLeftBehindAndTheExitEndsTheWaitForIt) {
  LeftBehindLooks<int> looks;
  EXPECT_EQ(looks.answer("fast", [] { return 7; }, 5s), 7);

  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  const auto stuck = [released] {
    released.wait();
    return 1;
  };
  EXPECT_EQ(looks.answer("stalled", stuck, 50ms), std::nullopt) << "no answer within the deadline";

  // A later look at the same thing waits for the one left behind, up to its deadline (an hour
  // here), unless the exit begins meanwhile.
  auto waiting = std::async(std::launch::async, [&] { return looks.answer("stalled", stuck, std::chrono::hours(1)); });
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "it waits while nothing says otherwise";
  begin_program_exit();
  const bool ended = waiting.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the exit waited for a stuck look";
  if (ended) {
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  // Once the exit has begun a new look is not waited for either.
  EXPECT_EQ(looks.answer("another", [released] {
              released.wait();
              return 2;
            }, std::chrono::hours(1)), std::nullopt);
  reset_program_exit();
  release->set_value();
  if (!ended) waiting.wait();
}

}  // namespace
}  // namespace holvex::base
