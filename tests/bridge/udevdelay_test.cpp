// The udev rule's delay: each export's rule in turn, and none waited for at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "udevdelay.h"

namespace {

TEST(UdevDelay, AppliesEachExportInTurnAndStopsWithRulesPending) {
  std::mutex mutex;
  std::condition_variable applied;
  std::vector<std::pair<int, unsigned>> rules;
  {
    TUdevDelay delay(std::chrono::milliseconds(20), [&](int line, unsigned generation) {
      std::lock_guard lock(mutex);
      rules.emplace_back(line, generation);
      applied.notify_all();
    });
    delay.Schedule(17, 1);
    delay.Schedule(18, 2);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        applied.wait_for(lock, std::chrono::seconds(10), [&] { return rules.size() == 2; }));
  }
  EXPECT_EQ(rules, (std::vector<std::pair<int, unsigned>>{{17, 1}, {18, 2}}));
  // Destroyed an hour before its rule is due: it must not wait for it, nor apply it.
  TUdevDelay late(std::chrono::hours(1), [&](int, unsigned) { ADD_FAILURE() << "applied"; });
  late.Schedule(17, 3);
}

}  // namespace
