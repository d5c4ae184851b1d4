// The walk, run in the test's own process on real trees: whatever the host,
// several workers and as few kept handles as the case needs.
#include "sweep/sweep.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "rule/garbage_rule.h"
#include "testing/failing_allocation.h"
#include "testing/host_cases.h"
#include "testing/temp_tree.h"
#include "testing/walk_fixture.h"

namespace plenvar {
namespace {


// Files that another process removes while the sweep lists them are no
// failure: nothing is reported and every file is gone.
TEST_F(Walk, FilesRemovedByAnotherProcessMeanwhileAreNoFailure) {
  const std::vector<std::string> names = numbered("gone-", 5000, ".tmp");
  for (const std::string& name : names) tree_.make_file("busy/" + name);
  for (int i = 0; i < 8; ++i) tree_.make_file("beside" + std::to_string(i) + "/a.obj");
  const std::vector<std::string> order = tree_.listing_order("busy");

  // The other process works from the end of the listing towards the sweep.
  std::thread other([&] {
    boost::system::error_code ignored;
    for (auto it = order.rbegin(); it != order.rend(); ++it) fs::remove(tree_ / "busy" / *it, ignored);
  });
  sweep_options options;
  options.threads = 4;
  const sweep_result result = sweep_tree(tree_.root(), options);
  other.join();

  EXPECT_TRUE(failures_.empty()) << failures_.front();
  EXPECT_EQ(result.failure_count, 0);
  EXPECT_GE(result.deleted_count, 8);
  EXPECT_EQ(tree_.entries("busy").size(), 0u);
}

// A directory whose handle the sweep gave up is replaced before the sweep
// comes back to it. Reopening it by name would sweep the stranger; the sweep
// must see that it is not the directory it left, say so, and leave the rest
// of it alone. It gives its handle up once it has led the walk into its
// first subdirectory, which was entered before the replacement and may be
// swept. (Under Wine, whose delete-on-close goes by the path a file was
// opened under, that one's file can stay when its parent is renamed
// meanwhile; Windows deletes by the handle.)
TEST_F(Walk, ADirectoryReplacedWhileItsHandleIsGivenUpIsReportedNotSwept) {
  if (handles_never_given_up()) GTEST_SKIP() << "no handle is given up to be replaced meanwhile";
  const char* const children[] = {"one", "two", "three"};
  for (const char* child : children) tree_.make_file(std::string("root/a/") + child + "/x.obj");
  const fs::path a = tree_ / "root" / "a";
  int replaced = 0;
  sweep_options options;
  options.threads = 1;  // so that one subdirectory is entered before the handle is given up
  options.kept_descriptors = 0;  // every directory gives its handle up
  options.after_giving_up = [&](const fs::path& directory) {
    if (directory != a || replaced++ > 0) return;
    fs::rename(a, tree_ / "root" / "a_old");
    for (const char* child : children) {
      tree_.make_file(std::string("root/a/") + child + "/stranger.obj");
    }
  };
  const sweep_result result = sweep_tree(tree_ / "root", options);

  EXPECT_EQ(replaced, 1) << "the sweep never gave up the handle of " << a;
  EXPECT_EQ(failures_, std::vector<std::string>{
                           a.string() + ": Directory was moved or replaced during the sweep"});
  EXPECT_EQ(result.failure_count, 1);
  EXPECT_LE(result.deleted_count, 1) << "only the subdirectory entered first may be swept";
  int left_whole = 0;
  for (const char* child : children) {
    EXPECT_TRUE(tree_.has(std::string("root/a/") + child + "/stranger.obj")) << child;
    left_whole += tree_.has(std::string("root/a_old/") + child + "/x.obj") ? 1 : 0;
  }
  EXPECT_GE(left_whole, 2);
}

// A directory that gives its handle up is reopened through its ancestors,
// and the tree is still swept whole, whatever the number of workers: a bushy
// tree with no handle kept at all, so that every level is reopened, and a
// chain far deeper than the handles kept, with branches to come back past.
TEST_F(Walk, DirectoriesReopenedThroughTheirAncestorsAreSweptWhole) {
  struct tree_shape {
    const char* name;
    std::vector<std::string> garbage, kept;
  };
  tree_shape bushy{"bushy", {}, {}}, chain{"chain", {}, {}};
  for (const char* top : {"p", "q"}) {
    for (const char* middle : {"m", "n", "o"}) {
      for (const char* leaf : {"x", "y"}) {
        const std::string dir = std::string("bushy/") + top + "/" + middle + "/" + leaf;
        bushy.garbage.push_back(dir + "/a.obj");
        bushy.kept.push_back(dir + "/keep.cpp");
      }
    }
  }
  // At every sixth of the depth, branches made before and after the next
  // level, so that whatever order the listing gives, one of them waits while
  // a single worker goes down the chain (shorter under Wine: see
  // reopen_chain_depth()).
  const int kDepth = testing::reopen_chain_depth();
  std::string level = "chain";
  std::vector<std::string> late;
  for (int depth = 0; depth < kDepth; ++depth) {
    level += "/n";
    if (depth % (kDepth / 6) == 0) {
      chain.garbage.push_back(level + "/early/s.pdb");
      late.push_back(level + "/late/s.pdb");
    }
    chain.garbage.push_back(level + "/level.obj");
    chain.kept.push_back(level + "/level.cpp");
  }
  chain.garbage.insert(chain.garbage.end(), late.begin(), late.end());

  struct budget {
    const tree_shape& tree;
    unsigned threads;
    std::size_t kept_handles;
    bool must_give_up;  // four workers may take the waiting branches before it comes to that
  };
  for (const budget& each : {budget{bushy, 1, 0, true}, budget{bushy, 4, 0, true},
                             budget{chain, 1, 2, true}, budget{chain, 4, 2, false}}) {
    SCOPED_TRACE(std::string(each.tree.name) + ", " + std::to_string(each.threads) +
                 " workers, " + std::to_string(each.kept_handles) + " handles kept");
    for (const std::string& file : each.tree.garbage) tree_.make_file(file);
    for (const std::string& file : each.tree.kept) tree_.make_file(file);
    sweep_options options;
    options.threads = each.threads;
    options.kept_descriptors = each.kept_handles;
    std::atomic<int> given_up{0};  // told from any worker
    options.after_giving_up = [&](const fs::path&) { ++given_up; };
    const sweep_result result = sweep_tree(tree_ / each.tree.name, options);

    EXPECT_EQ(result.deleted_count, static_cast<std::int64_t>(each.tree.garbage.size()));
    EXPECT_TRUE(failures_.empty()) << failures_.front();
    if (handles_never_given_up()) {
      EXPECT_EQ(given_up, 0) << "a directory that no ID identifies gave its handle up";
    } else if (each.must_give_up) {
      EXPECT_GT(given_up, 0);
    }
    for (const std::string& file : each.tree.garbage) {
      EXPECT_FALSE(fs::exists(testing::long_form(tree_ / file))) << file;
    }
    for (const std::string& file : each.tree.kept) {
      EXPECT_TRUE(fs::exists(testing::long_form(tree_ / file))) << file;
    }
  }
}

// However the number of working workers changes, and however often, the
// tree is swept whole and counted exactly: workers park with the directory
// they kept handed back, and wake, and none is left waiting at the end.
TEST_F(Walk, WorkersParkedAndWokenAtEveryStepSweepTheTreeWhole) {
  std::vector<std::string> garbage, kept;
  make_bushy_tree(garbage, kept);
  std::mt19937 random(7);
  struct choice {
    const char* what;
    std::function<unsigned(unsigned most)> choose;
  };
  unsigned step = 0;
  const choice choices[] = {
      {"one from the start on", [](unsigned) { return 1u; }},
      {"one and the most in turn", [&](unsigned most) { return ++step % 2 == 0 ? 1u : most; }},
      {"any number", [&](unsigned most) { return 1 + static_cast<unsigned>(random() % most); }},
  };
  for (const choice& each : choices) {
    for (std::size_t kept_handles : {std::size_t{0}, std::size_t{64}}) {
      SCOPED_TRACE(std::string(each.what) + ", " + std::to_string(kept_handles) + " handles kept");
      for (const std::string& file : garbage) tree_.make_file("root/" + file);
      for (const std::string& file : kept) tree_.make_file("root/" + file);
      sweep_options options;
      options.kept_descriptors = kept_handles;
      unsigned most_told = 0;  // the hook is called by one worker at a time
      options.choose_workers = [&](unsigned most) {
        most_told = most;
        return each.choose(most);
      };
      const sweep_result result = sweep_tree(tree_ / "root", options);

      EXPECT_GT(most_told, 1u) << "the hook never ran";
      EXPECT_LE(most_told, 128u);
      EXPECT_TRUE(failures_.empty()) << failures_.front();
      EXPECT_EQ(result.deleted_count, static_cast<std::int64_t>(garbage.size()));
      for (const std::string& file : garbage) EXPECT_FALSE(tree_.has("root/" + file)) << file;
      for (const std::string& file : kept) EXPECT_TRUE(tree_.has("root/" + file)) << file;
    }
  }
}

// Asked to stop halfway, the sweep ends soon after, whatever its workers
// were doing (listing, waiting for work, parked), and its count is exactly
// what it removed until then.
TEST_F(Walk, AStoppedSweepEndsAtOnceAndCountsWhatItRemoved) {
  if (handles_never_given_up()) GTEST_SKIP() << "the stop is timed by handles given up";
  std::vector<std::string> garbage, kept;
  make_bushy_tree(garbage, kept);
  struct workers {
    const char* what;
    unsigned threads;
    bool others_parked;
  };
  for (const workers& each : {workers{"one worker", 1, false}, workers{"four workers", 4, false},
                              workers{"one working, the others parked", 0, true}}) {
    SCOPED_TRACE(each.what);
    for (const std::string& file : garbage) tree_.make_file("root/" + file);
    for (const std::string& file : kept) tree_.make_file("root/" + file);
    std::atomic<bool> stop{false};
    std::atomic<int> given_up{0};
    sweep_options options;
    options.threads = each.threads;
    options.kept_descriptors = 0;  // every directory with subdirectories to open gives its handle up
    options.stop = &stop;
    // A quarter of the way through, or so.
    options.after_giving_up = [&](const fs::path&) {
      if (++given_up == 5) stop = true;
    };
    if (each.others_parked) options.choose_workers = [](unsigned) { return 1u; };
    const sweep_result result = sweep_tree(tree_ / "root", options);

    EXPECT_TRUE(stop) << "the sweep gave up only " << given_up << " handles";
    EXPECT_TRUE(failures_.empty()) << failures_.front();
    std::int64_t gone = 0;
    for (const std::string& file : garbage) gone += tree_.has("root/" + file) ? 0 : 1;
    EXPECT_EQ(result.deleted_count, gone);
    EXPECT_LT(gone, static_cast<std::int64_t>(garbage.size()) / 2) << "the sweep did not stop";
    for (const std::string& file : kept) EXPECT_TRUE(tree_.has("root/" + file)) << file;
  }
}

// Memory runs out once, at each allocation of a sweep in turn. Whatever it
// hit, the sweep returns, says where it gave up (or only counts the failure,
// when not even the message fits), removes nothing but garbage, and counts
// exactly what it removed.
TEST_F(Walk, RunningOutOfMemoryAnywhereSkipsOnlyWhatItHit) {
  std::vector<std::string> garbage, kept;
  for (const char* top : {"a", "b"}) {
    for (const char* below : {"x", "y"}) {
      const std::string dir = std::string(top) + "/" + below;
      garbage.insert(garbage.end(), {dir + "/one.obj", dir + "/two.pdb"});
      kept.push_back(dir + "/keep.cpp");
    }
    garbage.push_back(std::string(top) + "/top.log");
  }
  sweep_options options;
  options.threads = 1;  // every allocation on this thread
  options.kept_descriptors = 0;  // reopens too
  bool ran_clean = false;
  for (long count = 0; count < 2000 && !ran_clean; ++count) {
    SCOPED_TRACE("failing after " + std::to_string(count) + " allocations");
    for (const std::string& file : garbage) tree_.make_file("root/" + file);
    for (const std::string& file : kept) tree_.make_file("root/" + file);
    const sweep_root opened(tree_ / "root");
    std::vector<std::string> reasons;
    reasons.reserve(64);  // the handler below must not allocate itself
    sweep_result result;
    testing::fail_allocation_after(count);
    try {
      result = sweep(
          opened,
          [&](failed_step, const fs::filesystem_error& error) {
            if (reasons.size() < reasons.capacity()) reasons.push_back(error.code().message());
          },
          options);
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "running out of memory escaped the sweep";
    }
    ran_clean = !testing::allocation_failed();
    testing::fail_allocation_after(-1);

    std::int64_t gone = 0;
    for (const std::string& file : garbage) gone += tree_.has("root/" + file) ? 0 : 1;
    for (const std::string& file : kept) EXPECT_TRUE(tree_.has("root/" + file)) << file;
    EXPECT_EQ(result.deleted_count, gone);
    EXPECT_LE(reasons.size(), static_cast<std::size_t>(result.failure_count));
    if (ran_clean) {
      EXPECT_EQ(result.failure_count, 0);
      EXPECT_EQ(gone, static_cast<std::int64_t>(garbage.size()));
    } else if (gone < static_cast<std::int64_t>(garbage.size())) {
      // What was skipped is told. An allocation that nothing hangs on (an
      // offer of a handle to give up) skips nothing, and is not told.
      EXPECT_GE(result.failure_count, 1);
    }
  }
  EXPECT_TRUE(ran_clean) << "the sweep never ran without running out";
}


}  // namespace
}  // namespace plenvar
