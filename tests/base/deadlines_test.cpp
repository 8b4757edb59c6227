/*
 * Checks how an expired deadline is worded and when elapsed time counts as having reached it.
 */
#include <gtest/gtest.h>

#include "base/deadlines.hpp"

namespace holvex::base::deadlines {
namespace {

TEST(DeadlinesTest, AnExpiredDeadlineIsNamedInItsLargestWholeUnit) {
  using std::chrono::milliseconds;
  // The unit must divide the limit exactly: 90 s is not a whole number of minutes and stays in
  // seconds, and 1500 ms stays in milliseconds.
  const std::pair<milliseconds, const char*> cases[] = {
      {kWebhook, "the webhook deadline of 30 s expired"},
      {kSmtpExchange, "the webhook deadline of 3 min expired"},
      {kHandOff, "the webhook deadline of 12 h expired"},
      {milliseconds(1500), "the webhook deadline of 1500 ms expired"},
      {milliseconds(90'000), "the webhook deadline of 90 s expired"},
  };
  for (const auto& [limit, want] : cases) EXPECT_EQ(expired("the webhook deadline", limit), want);
}

TEST(DeadlinesTest, AStepsEarlierLimitIsNotTheDeadline) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(reached(30s, kWebhook));
  // 50 ms short of 30 s still counts as reached.
  EXPECT_TRUE(reached(29'950ms, kWebhook)) << "libcurl's clock may start a moment after ours";
  EXPECT_FALSE(reached(10s, kWebhook)) << "a connect limit";
  EXPECT_FALSE(reached(10s, 0ms)) << "no deadline at all";
}

}  // namespace
}  // namespace holvex::base::deadlines
