#include "sweep/handle_budget.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace plenvar {
namespace {

// The budget's invariant, wherever one worker's handles are free: the
// spares, the root, every worker's handles and the kept ones fit in what is
// free; and the workers beyond the CPUs take at most half of it.
TEST(HandleBudget, WhatTheSweepMayHoldFitsInWhatIsFree) {
  const std::size_t least = kSpareHandles + 1 + kHandlesPerWorker;
  for (const std::size_t free : {least, least + 1, std::size_t{20}, std::size_t{64},
                                 std::size_t{1021}, std::size_t{1} << 20}) {
    for (const unsigned fixed : {0u, 1u, 16u, 1000u}) {
      for (const unsigned cpus : {1u, 15u, 192u}) {
        SCOPED_TRACE(testing::Message() << free << " free, " << fixed << " fixed, " << cpus
                                        << " CPUs");
        const handle_budget budget = fit_handle_budget(free, fixed, cpus, std::nullopt);
        EXPECT_GE(budget.start_workers, 1u);
        EXPECT_LE(budget.start_workers, budget.most_workers);
        EXPECT_LE(kSpareHandles + 1 + kHandlesPerWorker * budget.most_workers + budget.kept_limit,
                  free);
        if (fixed != 0) {
          EXPECT_EQ(budget.start_workers, budget.most_workers);
        } else if (budget.most_workers > budget.start_workers) {
          EXPECT_LE(kHandlesPerWorker * budget.most_workers, (free - kSpareHandles - 1) / 2);
          EXPECT_LE(budget.most_workers, kMostWorkers);
        }
      }
    }
  }
}

// The thresholds rise with the limit and stay in their order, so that the
// cheap handles are given up before the costly, and offered before either.
TEST(HandleBudget, KeptLimitsGiveUpTheCheapFirst) {
  for (const std::size_t limit : {0u, 1u, 3u, 4u, 7u, 40u, 1000u}) {
    const kept_handle_limits limits(limit);
    EXPECT_EQ(limits.most, limit);
    EXPECT_LE(limits.offered_from, limits.led_back_most) << limit;
    EXPECT_LE(limits.led_back_most, limits.most) << limit;
  }
  const kept_handle_limits thousand(1000);
  EXPECT_EQ(thousand.led_back_most, 750u);
  EXPECT_EQ(thousand.offered_from, 375u);
}

}  // namespace
}  // namespace plenvar
