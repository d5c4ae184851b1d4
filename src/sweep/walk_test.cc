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

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#endif

#include "rule/garbage_rule.h"
#include "testing/failing_allocation.h"
#include "testing/testfs_mount.h"
#include "testing/run_tool.h"
#include "testing/temp_tree.h"
#ifdef _WIN32
#include "testing/volume_profiles.h"
#endif

namespace plenvar {
namespace {

class Walk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (garbage_extensions.empty()) fill_garbage_extensions();
#ifdef _WIN32
    volume_profile_ = testing::use_volume_profile_from_environment();
#endif
  }

  // Where the volume gives no ID to prove a reopened directory the same
  // (the "ids-ignored-index" profile), no directory gives its handle up.
  static bool handles_never_given_up() { return volume_profile_ == "ids-ignored-index"; }
  static inline std::string volume_profile_;

  sweep_result sweep_tree(const fs::path& root, const sweep_options& options = {}) {
    const sweep_root opened(root);
    EXPECT_EQ(opened.what(), sweep_root::kind::directory) << root;
    return sweep(
        opened,
        [this](failed_step, const fs::filesystem_error& error) {
          failures_.push_back(error.path1().string() + ": " + error.code().message());
        },
        options);
  }

  // Names past MAX_PATH need the extended-length form on Windows.
  static fs::path long_form(fs::path path) {
#ifdef _WIN32
    return fs::path(L"\\\\?\\" + path.make_preferred().native());
#else
    return path;
#endif
  }

  // Four levels, 48 leaves: what a worker parks, wakes or stops in.
  static void make_bushy_tree(std::vector<std::string>& garbage, std::vector<std::string>& kept) {
    for (const char* top : {"a", "b", "c", "d"}) {
      for (const char* middle : {"e", "f", "g", "h"}) {
        for (const char* leaf : {"i", "j", "k"}) {
          const std::string dir = std::string(top) + "/" + middle + "/" + leaf;
          garbage.insert(garbage.end(), {dir + "/one.obj", dir + "/two.tlog"});
          kept.push_back(dir + "/keep.cpp");
        }
        garbage.push_back(std::string(top) + "/" + middle + "/mid.ilk");
      }
    }
  }

  static std::vector<std::string> numbered(const std::string& stem, int count,
                                           const std::string& extension) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(stem + std::to_string(i) + extension);
    return names;
  }

  testing::temp_tree tree_;
  std::vector<std::string> failures_;
};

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
// of it alone.
TEST_F(Walk, ADirectoryReplacedWhileItsHandleIsGivenUpIsReportedNotSwept) {
  if (handles_never_given_up()) GTEST_SKIP() << "no handle is given up to be replaced meanwhile";
  const char* const children[] = {"one", "two", "three"};
  for (const char* child : children) tree_.make_file(std::string("root/a/") + child + "/x.obj");
  const fs::path a = tree_ / "root" / "a";
  int replaced = 0;
  sweep_options options;
  options.threads = 4;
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
  EXPECT_EQ(result.deleted_count, 0);
  for (const char* child : children) {
    EXPECT_TRUE(tree_.has(std::string("root/a/") + child + "/stranger.obj")) << child;
    EXPECT_TRUE(tree_.has(std::string("root/a_old/") + child + "/x.obj")) << child;
  }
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
  // a single worker goes down the chain. Wine resolves every relative open
  // through the whole path, so the chain is shorter there.
#ifdef _WIN32
  constexpr int kDepth = 60;
#else
  constexpr int kDepth = 300;
#endif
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
      EXPECT_FALSE(fs::exists(long_form(tree_ / file))) << file;
    }
    for (const std::string& file : each.tree.kept) {
      EXPECT_TRUE(fs::exists(long_form(tree_ / file))) << file;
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
    } else {
      EXPECT_GE(result.failure_count, 1);
    }
  }
  EXPECT_TRUE(ran_clean) << "the sweep never ran without running out";
}

#ifdef _WIN32
// Files held by another program: one only for a moment, let go 30 ms after
// the rest is swept, and one the whole time. The first goes on a later try;
// the second is reported once, after the last.
TEST_F(Walk, AFileHeldForAMomentIsRemovedWhenTriedAgain) {
  for (const char* file : {"Debug/brief.pdb", "Debug/held.pdb", "Debug/a.obj", "Release/b.obj"}) {
    tree_.make_file(file);
  }
  std::optional<testing::held_file> brief(std::in_place, tree_ / "Debug" / "brief.pdb");
  const testing::held_file held(tree_ / "Debug" / "held.pdb");
  sweep_options options;
  options.threads = 4;
  options.kept_descriptors = 0;  // the retry reopens the directory
  int retries = 0;
  std::thread releaser;  // lets go of brief.pdb 30 ms into the retries, as a scanner would
  options.before_retrying = [&] {
    ++retries;
    EXPECT_TRUE(tree_.has("Debug/brief.pdb"));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      brief.reset();
    });
  };
  const sweep_result result = sweep_tree(tree_.root(), options);
  if (releaser.joinable()) releaser.join();

  const std::string reason =
      boost::system::error_code(ERROR_SHARING_VIOLATION, boost::system::system_category())
          .message();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(failures_, std::vector<std::string>{(tree_ / "Debug" / "held.pdb").string() + ": " +
                                                reason});
  EXPECT_EQ(result.deleted_count, 3);
  EXPECT_EQ(tree_.entries(), (std::set<std::string>{"Debug/", "Debug/held.pdb", "Release/"}));
}
#endif

#ifndef _WIN32
// Links and atomic exchanges: POSIX hosts only (under Wine no link can be
// made).

void make_files_at(int dir_fd, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
}

// Another process that can write inside the tree keeps exchanging a
// subdirectory with a link to a directory outside it. A sweep that reopened
// paths would follow the link now and then and remove files out there. The
// other directories give the sweep's helpers work beside it.
TEST_F(Walk, ADirectorySwappedForALinkNeverLeadsOutOfTheTree) {
  const std::vector<std::string> names = numbered("f", 200, ".obj");
  tree_.make_dir("outside");
  tree_.make_dir("tree/sub");
  for (int i = 0; i < 8; ++i) tree_.make_dir("tree/beside" + std::to_string(i) + "/inner");
  tree_.make_symlink((tree_ / "outside").string(), "tree/swap");
  const int outside_fd = open((tree_ / "outside").c_str(), O_RDONLY | O_DIRECTORY);
  const int sub_fd = open((tree_ / "tree/sub").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(outside_fd, 0);
  ASSERT_GE(sub_fd, 0);
  make_files_at(outside_fd, names);

  const std::string sub = (tree_ / "tree/sub").string();
  const std::string swap = (tree_ / "tree/swap").string();
  if (renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) != 0) {
    GTEST_SKIP() << "this filesystem cannot exchange names atomically";
  }
  std::atomic<bool> stop{false};
  std::thread attacker([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    }
  });

  std::int64_t removed_inside = 0;
  for (int run = 0; run < 100; ++run) {
    make_files_at(sub_fd, names);  // into the real directory, wherever its name is now
    removed_inside += sweep_tree(tree_ / "tree").deleted_count;
  }
  stop = true;
  attacker.join();

  EXPECT_EQ(testing::temp_tree::count_entries(outside_fd), names.size())
      << "the sweep removed files outside the tree";
  EXPECT_GT(removed_inside, 0) << "the sweep never reached the real directory";
  EXPECT_TRUE(failures_.empty()) << failures_.front();
  close(outside_fd);
  close(sub_fd);
}

// Others change the tree the whole time the sweep runs: they move
// directories around inside it, exchange directories with links that lead
// outside, and add garbage. Every file's name is unique, so what is found
// afterwards tells exactly what went.
TEST_F(Walk, ATreeChangedByOthersWhileItIsSweptLosesOnlyItsGarbage) {
  constexpr int kDirectories = 24;
  constexpr int kLinks = 4;
  std::set<std::string> kept_files, garbage, outside_files;
  tree_.make_dir("tree");
  const int tree_fd = open((tree_ / "tree").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(tree_fd, 0);
  std::vector<int> directory_fds;  // the real directories, wherever they are moved
  for (int i = 0; i < kDirectories; ++i) {
    const std::string name = "d" + std::to_string(i);
    tree_.make_dir("tree/" + name);
    directory_fds.push_back(open((tree_ / "tree" / name).c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(directory_fds.back(), 0);
    for (int f = 0; f < 40; ++f) {
      const std::string stem = name + "-" + std::to_string(f);
      make_files_at(directory_fds.back(), {stem + ".obj", stem + ".cpp"});
      garbage.insert(stem + ".obj");
      kept_files.insert(stem + ".cpp");
    }
  }
  for (int i = 0; i < kLinks; ++i) {
    const std::string name = "out" + std::to_string(i);
    tree_.make_file("outside/" + name + "/" + name + ".obj");
    outside_files.insert(name + "/" + name + ".obj");
    tree_.make_symlink((tree_ / "outside" / name).string(), "tree/link" + std::to_string(i));
  }

  // Names are taken relative to real directories, so no change of theirs
  // follows a link out of the tree.
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  auto top_name = [](std::minstd_rand& random) {
    const int pick = static_cast<int>(random() % (kDirectories + kLinks));
    return pick < kDirectories ? "d" + std::to_string(pick) : "link" + std::to_string(pick - kDirectories);
  };
  auto move = [&](std::minstd_rand& random) {  // below another directory, or back up
    const std::string name = top_name(random);
    const int other = directory_fds[random() % kDirectories];
    if (random() % 2 == 0) {
      renameat(tree_fd, name.c_str(), other, name.c_str());
    } else {
      renameat(other, name.c_str(), tree_fd, name.c_str());
    }
  };
  auto exchange = [&](std::minstd_rand& random) {  // names swap, links with directories
    const std::string one = top_name(random), two = top_name(random);
    renameat2(tree_fd, one.c_str(), tree_fd, two.c_str(), RENAME_EXCHANGE);
  };
  auto add = [&](std::minstd_rand& random) {
    const std::string name = "new-" + std::to_string(added.load()) + ".tmp";
    const int fd = openat(directory_fds[random() % kDirectories], name.c_str(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      ++added;
    }
  };
  std::vector<std::thread> others;
  auto start = [&](unsigned stream, auto change) {
    others.emplace_back([&stop, stream, change] {
      std::minstd_rand random(stream);
      while (!stop.load(std::memory_order_relaxed)) change(random);
    });
  };
  start(1, move);
  start(2, move);
  start(3, exchange);
  start(4, add);
  std::int64_t counted = 0;
  for (int run = 0; run < 30; ++run) {
    sweep_options options;
    options.threads = 4;
    options.kept_descriptors = run % 3;
    counted += sweep_tree(tree_ / "tree", options).deleted_count;
  }
  stop = true;
  for (std::thread& other : others) other.join();
  for (int fd : directory_fds) close(fd);
  close(tree_fd);
  for (int n = 0; n < added; ++n) garbage.insert("new-" + std::to_string(n) + ".tmp");

  // What is left, by name; links are not followed.
  std::set<std::string> files_left;
  int directories_left = 0, links_left = 0;
  for (const std::string& entry : tree_.entries("tree")) {
    if (entry.back() == '/') {
      ++directories_left;
      continue;
    }
    const std::string name = entry.substr(entry.find_last_of('/') + 1);
    if (kept_files.count(name) + garbage.count(name) == 0) {
      ++links_left;
    } else {
      EXPECT_TRUE(files_left.insert(name).second) << "twice: " << name;
    }
  }
  std::set<std::string> outside_left;
  for (const std::string& entry : tree_.entries("outside")) {
    if (entry.back() != '/') outside_left.insert(entry);
  }
  EXPECT_EQ(outside_left, outside_files) << "the sweep removed files outside the tree";
  EXPECT_EQ(directories_left, kDirectories);
  EXPECT_EQ(links_left, kLinks);
  for (const std::string& name : kept_files) EXPECT_EQ(files_left.count(name), 1u) << name;
  std::int64_t garbage_gone = 0;
  for (const std::string& name : garbage) garbage_gone += files_left.count(name) == 0 ? 1 : 0;
  EXPECT_EQ(counted, garbage_gone);
  EXPECT_GT(garbage_gone, 0);
}

#ifdef PLENVAR_HAS_TESTFS
// When the filesystem refuses something about an entry that its listing
// gave, that entry gets one line and is left alone, with all below it, and
// the rest is swept: a directory that a share's server no longer knows (a
// stale handle) or that a disk cannot list (an I/O error) is not swept, and
// a listed name refused as too long is no "gone". Only a name that is gone
// stays silent. (A directory's identity costs no request: see identify().)
TEST_F(Walk, WhatTheFilesystemRefusesIsReportedOnceAndLeftWhole) {
  const std::string unavailable = testing::testfs_mount::why_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  struct refusal {
    const char* rule;     // testfs: request, errno, part of the name
    const char* refused;  // the entry it hits, below the root
    const char* reason;   // the line's reason; none for a name that is gone
  };
  const refusal cases[] = {
      {"opendir ESTALE stale", "a/stale", "Stale file handle"},
      {"readdir EIO stale", "a/stale", "Input/output error"},
      {"lookup ENAMETOOLONG stale", "a/stale", "File name too long"},
      {"lookup ENAMETOOLONG link.pdb", "a/link.pdb", "File name too long"},
      {"lookup ENOENT stale", "a/stale", nullptr},
  };
  std::vector<std::string> files = {
      "keep.txt", "a/ok.obj", "a/stale/x.obj", "a/stale/keep.cpp", "a/stale/deep/y.pdb",
      "a/stale/deep/deeper/z.ilk"};
  for (int n = 0; n < 12; ++n) {  // siblings, so that handles are given up and workers share
    files.push_back("wide/d" + std::to_string(n) + "/g.obj");
    files.push_back("wide/d" + std::to_string(n) + "/sub/h.tmp");
  }
  for (const refusal& each : cases) {
    SCOPED_TRACE(each.rule);
    testing::temp_tree scratch;
    scratch.make_dir("back");
    scratch.make_dir("mnt");
    const testing::testfs_mount mount(scratch / "back", scratch / "mnt", scratch.root(),
                                       each.rule);
    const std::string refused = std::string("back/") + each.refused;
    for (const unsigned threads : {1u, 4u}) {
      for (const std::optional<std::size_t> kept : {std::optional<std::size_t>(0),
                                                     std::optional<std::size_t>()}) {
        SCOPED_TRACE(std::to_string(threads) + " workers, " +
                     (kept ? "no handle kept" : "handles kept as the process allows"));
        std::set<std::string> left;
        const auto made = [&](const std::string& entry) {
          const bool below_refused =
              entry == refused || entry.compare(0, refused.size() + 1, refused + "/") == 0;
          if (below_refused || !has_garbage_extension(fs::path(entry).filename().native())) {
            left.insert(entry);
          }
        };
        for (const std::string& file : files) {
          scratch.make_file("back/" + file);
          made("back/" + file);
        }
        // A link that leads to a file: garbage by its name.
        if (!scratch.has("back/a/link.pdb")) scratch.make_symlink("../keep.txt", "back/a/link.pdb");
        made("back/a/link.pdb");
        failures_.clear();
        sweep_options options;
        options.threads = threads;
        options.kept_descriptors = kept;
        const sweep_result result = sweep_tree(scratch / "mnt", options);

        const std::vector<std::string> expected_lines =
            each.reason == nullptr ? std::vector<std::string>{}
                                   : std::vector<std::string>{(scratch / "mnt" / each.refused).string() +
                                                              ": " + each.reason};
        EXPECT_EQ(failures_, expected_lines);
        EXPECT_EQ(result.failure_count, static_cast<std::int64_t>(expected_lines.size()));
        std::set<std::string> files_left;
        for (const std::string& entry : scratch.entries("back")) {
          if (entry.back() != '/') files_left.insert("back/" + entry);
        }
        EXPECT_EQ(files_left, left);
        EXPECT_EQ(result.deleted_count,
                  static_cast<std::int64_t>(files.size() + 1 - left.size()));
      }
    }
  }
}

// On a share every request is a round trip, so what the sweep asks of the
// server is counted: each directory is looked up once and each removal once,
// and no directory's attributes are asked for (its identity comes from what
// the kernel already holds), however many workers share the tree.
TEST_F(Walk, OnAShareEachDirectoryAndRemovalCostsOneLookupAndNoAttributes) {
  const std::string unavailable = testing::testfs_mount::why_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " workers");
    testing::temp_tree scratch;
    std::vector<std::string> garbage, kept;
    make_bushy_tree(garbage, kept);
    for (const std::string& file : garbage) scratch.make_file("back/" + file);
    for (const std::string& file : kept) scratch.make_file("back/" + file);
    std::int64_t directories = 0;  // below the root
    for (const std::string& entry : scratch.entries("back")) directories += entry.back() == '/';
    scratch.make_dir("mnt");
    testing::testfs_mount mount(scratch / "back", scratch / "mnt", scratch.root(), "");
    sweep_options options;
    options.threads = threads;
    const sweep_result result = sweep_tree(scratch / "mnt", options);
    std::map<std::string, std::uint64_t> served = mount.unmount();

    EXPECT_TRUE(failures_.empty());
    EXPECT_EQ(result.deleted_count, static_cast<std::int64_t>(garbage.size()));
    EXPECT_EQ(served["unlink"], garbage.size());
    EXPECT_EQ(served["opendir"], static_cast<std::uint64_t>(directories + 1));
    EXPECT_LE(served["lookup"], static_cast<std::uint64_t>(directories) + garbage.size());
    EXPECT_LE(served["getattr"], 2u) << "the root's, and nothing per directory";
  }
}
#endif  // PLENVAR_HAS_TESTFS
#endif  // !_WIN32

}  // namespace
}  // namespace plenvar
