// The scheduler alone, on items that stand for directories: a tree in which
// item n leads to 2n + 1 and 2n + 2, visited by real worker threads.
#include "workers/scheduler.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sweep/handle_budget.h"

namespace plenvar {
namespace {

constexpr std::size_t kItems = 3000;

// Runs the workers until no item is left, or the sweep is stopped, and
// counts how often each item was visited.
std::vector<int> visit_all(const scheduler_hooks& hooks, unsigned start, unsigned most,
                           std::function<void(std::size_t item)> on_visit = {},
                           bool fixed = false) {
  std::unique_ptr<std::atomic<int>[]> visits(new std::atomic<int>[kItems]);
  for (std::size_t n = 0; n < kItems; ++n) visits[n] = 0;
  scheduler<std::size_t> workers(start, most, 1, fixed, hooks);
  workers.reserve();
  const auto children_of = [&](std::size_t item) {
    ++visits[item];
    if (on_visit) on_visit(item);
    std::vector<std::size_t> children;
    for (const std::size_t child : {2 * item + 1, 2 * item + 2}) {
      if (child < kItems) children.push_back(child);
    }
    return children;
  };
  // As the walk works: worker 0 starts the helpers once a second item waits.
  const std::function<void(unsigned, std::optional<std::size_t>, bool, bool)> work =
      [&](unsigned index, std::optional<std::size_t> next, bool may_start_helpers,
          bool others_waiting) {
        for (;;) {
          if (may_start_helpers && others_waiting) {
            workers.start_helpers(
                [&](unsigned helper) { work(helper, std::nullopt, false, false); });
            may_start_helpers = false;
          }
          if (!workers.take(index, next)) return;
          const std::size_t item = *next;
          next.reset();
          std::vector<std::size_t> children = children_of(item);
          progress_tally tally;
          ++tally.listed;
          tally.call_made({});
          workers.tell(tally);
          EXPECT_TRUE(workers.finish(children, next, others_waiting));
        }
      };
  std::vector<std::size_t> first = children_of(0);
  std::optional<std::size_t> next;
  bool others_waiting = false;
  EXPECT_TRUE(workers.begin(first, next, others_waiting));
  work(0, std::move(next), true, others_waiting);
  workers.join_helpers();
  std::vector<int> counted(kItems);
  for (std::size_t n = 0; n < kItems; ++n) counted[n] = visits[n];
  return counted;
}

// However the number of working workers changes, and however often, every
// item is visited exactly once: a worker parks with the item it kept handed
// back, and wakes, and none is left waiting at the end.
TEST(Scheduler, EveryItemIsVisitedOnceWhateverTheWorkersDo) {
  std::mt19937 random(11);
  std::atomic<unsigned> step{0};
  struct choice {
    const char* what;
    std::function<unsigned(unsigned most)> choose;
  };
  const choice choices[] = {
      {"one from the start on", [](unsigned) { return 1u; }},
      {"one and the most in turn", [&](unsigned most) { return ++step % 2 == 0 ? 1u : most; }},
      {"any number", [&](unsigned most) { return 1 + static_cast<unsigned>(random() % most); }},
      {"all", [](unsigned most) { return most; }},
  };
  for (const choice& each : choices) {
    SCOPED_TRACE(each.what);
    scheduler_hooks hooks;
    unsigned most_told = 0;  // the hook is called by one worker at a time
    hooks.choose_workers = [&](unsigned most) {
      most_told = most;
      return each.choose(most);
    };
    const std::vector<int> visits = visit_all(hooks, 4, 16);
    EXPECT_EQ(most_told, 16u) << "the hook never ran";
    for (std::size_t n = 0; n < kItems; ++n) ASSERT_EQ(visits[n], 1) << "item " << n;
  }
}

// The count is the controller's to change unless the caller fixed it, also
// where the first count is already the most: on a machine of 192 CPUs, whose
// most is one worker a CPU, and under a descriptor limit that caps the most
// at the CPUs. A fixed count is never asked about.
TEST(Scheduler, OnlyACountTheCallerFixedStaysAsItStarted) {
  struct machine {
    const char* what;
    handle_budget budget;
    bool fixed;
    bool asked;
  };
  const machine machines[] = {
      {"192 CPUs", fit_handle_budget(std::size_t{1} << 20, 0, 192, std::nullopt), false, true},
      {"ulimit -n 64, 15 CPUs", fit_handle_budget(64, 0, 15, std::nullopt), false, true},
      {"16 threads asked for", fit_handle_budget(std::size_t{1} << 20, 16, 15, std::nullopt),
       true, false},
  };
  for (const machine& each : machines) {
    SCOPED_TRACE(each.what);
    ASSERT_EQ(each.budget.start_workers, each.budget.most_workers);
    std::atomic<unsigned> asked{0};
    scheduler_hooks hooks;
    hooks.choose_workers = [&](unsigned) {
      ++asked;
      return 1u;
    };
    const std::vector<int> visits =
        visit_all(hooks, each.budget.start_workers, each.budget.most_workers, {}, each.fixed);
    EXPECT_EQ(asked > 0, each.asked) << asked << " times asked";
    EXPECT_EQ(visits, std::vector<int>(kItems, 1));
  }
}

// Asked to stop, every worker ends, parked and waiting ones included, and
// no item is visited twice or after the stop was seen.
TEST(Scheduler, AStopEndsEveryWorker) {
  for (const bool others_parked : {true, false}) {
    SCOPED_TRACE(others_parked ? "the others parked" : "all working");
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> visited{0};
    scheduler_hooks hooks;
    hooks.stop = &stop;
    hooks.choose_workers = [&](unsigned most) { return others_parked ? 1u : most; };
    const std::vector<int> visits = visit_all(hooks, 4, 16, [&](std::size_t) {
      if (++visited == kItems / 10) stop = true;
    });
    std::size_t total = 0;
    for (std::size_t n = 0; n < kItems; ++n) {
      ASSERT_LE(visits[n], 1) << "item " << n;
      total += static_cast<std::size_t>(visits[n]);
    }
    EXPECT_LT(total, kItems / 10 + 16) << "workers went on after the stop";
  }
}

// Helpers start as soon as a second item waits, not once worker 0 has
// visited the first: a root with one huge directory and others must not keep
// the others waiting while the huge one is listed. Worker 0 keeps item 2 of
// the first two and item 1 waits; item 2's visit ends only once a helper has
// visited item 1.
TEST(Scheduler, AHelperTakesTheSecondItemWhileTheFirstIsStillVisited) {
  std::mutex lock;
  std::condition_variable visited;
  bool one_visited = false;
  bool seen_in_time = false;
  const scheduler_hooks hooks;
  const std::vector<int> visits = visit_all(hooks, 2, 2, [&](std::size_t item) {
    std::unique_lock<std::mutex> hold(lock);
    if (item == 1) {
      one_visited = true;
      visited.notify_all();
    } else if (item == 2) {
      seen_in_time =
          visited.wait_for(hold, std::chrono::seconds(5), [&] { return one_visited; });
    }
  });
  EXPECT_TRUE(seen_in_time) << "item 1 waited until item 2 was visited";
  EXPECT_EQ(visits, std::vector<int>(kItems, 1));
}

}  // namespace
}  // namespace plenvar
