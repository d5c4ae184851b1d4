// The walk on POSIX hosts, run in the test's own process on real trees: links
// and atomic exchanges (under Wine no link can be made), and volumes that are
// slow or fail, through the project's test filesystem.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "host/host_fs.h"
#include "rule/garbage_rule.h"
#include "testing/temp_tree.h"
#include "testing/walk_fixture.h"

namespace plenvar {
namespace {

void make_files_at(int dir_fd, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
}

// A chain far deeper than the handles the sweep may keep, each level holding
// the next, a side directory that waits while the walk goes down, and one
// garbage file; made one level at a time, as no path to its bottom fits in
// PATH_MAX.
void make_deep_chain(const fs::path& root, int depth) {
  fs::create_directories(root);
  int level = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(level, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(mkdirat(level, "s", 0755), 0);
    ASSERT_EQ(mkdirat(level, "d", 0755), 0);
    make_files_at(level, {"x.obj", "keep.cpp"});
    const int next = openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(level);
    ASSERT_GE(next, 0);
    level = next;
  }
  close(level);
}

// However few handles the sweep may keep, and however its workers are
// scheduled, a deep chain costs it a few opens a directory: a directory that
// gives its handle up is come back to by steps up from below, not by the
// names from the nearest ancestor still open, which would cost the square of
// the depth.
TEST_F(Walk, ADeepChainCostsAFewOpensADirectoryHoweverFewHandlesAreKept) {
  constexpr int kDepth = 3000;
  constexpr int kDirectories = 2 * kDepth;
  // Up to the nine workers that `ulimit -n 64` leaves room for.
  for (const unsigned threads : {1u, 3u, 9u}) {
    // What the sweep keeps under `ulimit -n` 64 and 1024.
    for (const std::size_t kept : {std::size_t{28}, std::size_t{630}}) {
      SCOPED_TRACE(std::to_string(threads) + " workers, " + std::to_string(kept) +
                   " handles kept");
      make_deep_chain(tree_ / "chain", kDepth);
      sweep_options options;
      options.threads = threads;
      options.kept_descriptors = kept;
      const std::uint64_t opened_before = host_fs::directories_opened();
      const sweep_result result = sweep_tree(tree_ / "chain", options);
      const std::uint64_t opened = host_fs::directories_opened() - opened_before;

      EXPECT_EQ(result.deleted_count, kDepth);
      EXPECT_TRUE(failures_.empty()) << failures_.front();
      EXPECT_LE(opened, 3u * kDirectories) << opened << " opens for " << kDirectories;
      fs::remove_all(tree_ / "chain");
    }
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

}  // namespace
}  // namespace plenvar
