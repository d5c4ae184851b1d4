#include "sweep/sweep.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "rule/garbage_rule.h"
#include "testing/temp_tree.h"

namespace plenvar {
namespace {

class Sweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (garbage_extensions.empty()) fill_garbage_extensions();
  }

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

  static void make_files_at(int dir_fd, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << name;
      close(fd);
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

// Another process that can write inside the tree keeps exchanging a
// subdirectory with a link to a directory outside it. A sweep that reopened
// paths would follow the link now and then and remove files out there. The
// other directories give the sweep's helpers work beside it.
TEST_F(Sweep, ADirectorySwappedForALinkNeverLeadsOutOfTheTree) {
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

// Files that another process removes while the sweep lists them are no
// failure: nothing is reported and every file is gone.
TEST_F(Sweep, FilesRemovedByAnotherProcessMeanwhileAreNoFailure) {
  const std::vector<std::string> names = numbered("gone-", 20000, ".tmp");
  tree_.make_dir("busy");
  const int busy_fd = open((tree_ / "busy").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(busy_fd, 0);
  make_files_at(busy_fd, names);
  std::vector<std::string> order = tree_.listing_order("busy");

  // The other process works from the end of the listing towards the sweep.
  std::thread other([&] {
    for (auto it = order.rbegin(); it != order.rend(); ++it) unlinkat(busy_fd, it->c_str(), 0);
  });
  const sweep_result result = sweep_tree(tree_.root());
  other.join();

  EXPECT_TRUE(failures_.empty()) << failures_.front();
  EXPECT_EQ(result.failure_count, 0);
  EXPECT_EQ(testing::temp_tree::count_entries(busy_fd), 0u);
  close(busy_fd);
}

// A directory whose descriptor the sweep gave up is replaced before the
// sweep comes back to it. Reopening it by name would sweep the stranger;
// the sweep must see that it is not the directory it left, say so, and
// leave the rest of it alone.
TEST_F(Sweep, ADirectoryReplacedWhileItsDescriptorIsGivenUpIsReportedNotSwept) {
  tree_.make_file("root/a/one/x.obj");
  tree_.make_file("root/a/two/y.obj");
  tree_.make_file("root/a/three/z.obj");
  const fs::path a = tree_ / "root/a";
  int replaced = 0;
  sweep_options options;
  options.kept_descriptors = 0;  // every directory gives its descriptor up
  options.after_giving_up = [&](const fs::path& directory) {
    if (directory != a || replaced++ > 0) return;
    fs::rename(a, tree_ / "root/a_old");
    for (const char* child : {"one", "two", "three"}) {
      tree_.make_file(std::string("root/a/") + child + "/stranger.obj");
    }
  };
  const sweep_result result = sweep_tree(tree_ / "root", options);

  EXPECT_EQ(replaced, 1) << "the sweep never gave up the descriptor of " << a;
  EXPECT_EQ(failures_, std::vector<std::string>{
                           a.string() + ": Directory was moved or replaced during the sweep"});
  EXPECT_EQ(result.failure_count, 1);
  EXPECT_EQ(result.deleted_count, 0);
  for (const char* child : {"one", "two", "three"}) {
    EXPECT_TRUE(tree_.has(std::string("root/a/") + child + "/stranger.obj")) << child;
  }
}

// Given up and reopened at every level, a bushy tree is still swept whole,
// whatever the number of threads.
TEST_F(Sweep, DirectoriesReopenedThroughTheirAncestorsAreSweptWhole) {
  std::vector<std::string> garbage;
  for (const char* top : {"p", "q"}) {
    for (const char* middle : {"m", "n", "o"}) {
      for (const char* leaf : {"x", "y"}) {
        const std::string dir = std::string(top) + "/" + middle + "/" + leaf;
        tree_.make_file(dir + "/a.obj");
        tree_.make_file(dir + "/keep.cpp");
        garbage.push_back(dir + "/a.obj");
      }
    }
  }
  for (const unsigned threads : {1u, 4u}) {
    for (const std::string& file : garbage) tree_.make_file(file);
    sweep_options options;
    options.threads = threads;
    options.kept_descriptors = 0;
    std::atomic<int> given_up{0};  // told from any worker
    options.after_giving_up = [&](const fs::path&) { ++given_up; };
    const sweep_result result = sweep_tree(tree_.root(), options);
    EXPECT_EQ(result.deleted_count, static_cast<std::int64_t>(garbage.size())) << threads;
    EXPECT_TRUE(failures_.empty()) << failures_.front();
    EXPECT_GT(given_up, 0) << threads;
    for (const std::string& file : garbage) EXPECT_FALSE(tree_.has(file)) << file;
  }
}

}  // namespace
}  // namespace plenvar
