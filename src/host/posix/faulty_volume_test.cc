// The sweep on volumes that are slow or fail, as shares and failing disks
// are: the project's test filesystem (testing/testfs.cc) mounted over a
// scratch tree, in the walk's own process and for the built tool. Built where
// libfuse3 is.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "host/posix/testing/testfs_mount.h"
#include "rule/garbage_rule.h"
#include "testing/run_tool.h"
#include "testing/temp_tree.h"
#include "testing/tool_expectations.h"
#include "testing/walk_fixture.h"

namespace plenvar {
namespace {

using testing::announced;
using testing::reported;
using testing::run_options;
using testing::run_tool;
using testing::temp_tree;
using testing::tool_run;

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

// A root that opens but that cannot be compared with the system's root (a
// share's stale handle, a disk's I/O error on its identity) may be the
// system's root for all the tool can tell: it is never swept.
TEST(Tool, ARootWhoseIdentityCannotBeReadIsNeverSwept) {
  const std::string unavailable = testing::testfs_mount::why_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  for (const auto& [error, reason] : {std::pair{"ESTALE", "Stale file handle"},
                                      std::pair{"EIO", "Input/output error"}}) {
    SCOPED_TRACE(error);
    temp_tree tree;
    tree.make_file("back/a.obj");
    tree.make_file("back/sub/b.pdb");
    tree.make_dir("mnt");
    const testing::testfs_mount mount(tree / "back", tree / "mnt", tree.root(),
                                       std::string("getattr ") + error + " /");
    const std::string root = (tree / "mnt").string();
    const tool_run run = run_tool({root});
    EXPECT_EQ(run.out, announced(root));
    EXPECT_EQ(run.err, "Error. Cannot check " + root + ": " + reason + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(tree.has("back/a.obj"));
    EXPECT_TRUE(tree.has("back/sub/b.pdb"));
  }
}

// Interrupted while it sweeps a slow share, the tool stops between entries,
// still says how many it removed, exactly, and ends with the status of the
// signal.
TEST(Tool, AnInterruptedSweepReportsItsCountAndTheSignal) {
  const std::string unavailable = testing::testfs_mount::why_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  constexpr int kGarbage = 2000;
  for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal_number);
    temp_tree tree;
    for (int n = 0; n < kGarbage; ++n) {
      tree.make_file("back/d" + std::to_string(n % 20) + "/f" + std::to_string(n) + ".obj");
    }
    tree.make_dir("mnt");
    // Every request waits 2 ms: the whole sweep would take about a second.
    const testing::testfs_mount mount(tree / "back", tree / "mnt", tree.root(), "", 2000);
    const std::string root = (tree / "mnt").string();
    run_options options;
    options.once_announced = [signal = signal_number](int pid) {
      usleep(200 * 1000);
      kill(pid, signal);
    };
    const tool_run run = run_tool({root}, options);
    int left = 0;
    for (const std::string& entry : tree.entries("back")) left += entry.back() == '/' ? 0 : 1;
    EXPECT_GT(left, 0) << "the sweep ended before it was interrupted";
    EXPECT_EQ(run.out, announced(root) + reported(kGarbage - left));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, status);
  }
}

// A second interrupt of either kind ends the run at once, as the system
// would have, with its own status and no report: however the first came, its
// handler gave both kinds back to the default.
TEST(Tool, ASecondInterruptOfEitherKindEndsTheRunAtOnce) {
  const std::string unavailable = testing::testfs_mount::why_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  struct pair_of_signals {
    int first, second, status;
  };
  for (const pair_of_signals& each : {pair_of_signals{SIGINT, SIGTERM, 128 + SIGTERM},
                                      pair_of_signals{SIGTERM, SIGINT, 128 + SIGINT},
                                      pair_of_signals{SIGINT, SIGINT, 128 + SIGINT}}) {
    SCOPED_TRACE(std::to_string(each.first) + " then " + std::to_string(each.second));
    temp_tree tree;
    for (int n = 0; n < 200; ++n) {
      tree.make_file("back/d" + std::to_string(n % 20) + "/f" + std::to_string(n) + ".obj");
    }
    tree.make_dir("mnt");
    // Every request waits 50 ms, so that the stop the first asks for, which
    // waits for the calls in flight, takes longer than the gap between the
    // two; the gap lets the first be taken before the second comes.
    const testing::testfs_mount mount(tree / "back", tree / "mnt", tree.root(), "", 50000);
    const std::string root = (tree / "mnt").string();
    run_options options;
    options.once_announced = [&each](int pid) {
      usleep(100 * 1000);
      kill(pid, each.first);
      usleep(10 * 1000);
      kill(pid, each.second);
    };
    const tool_run run = run_tool({root}, options);
    EXPECT_EQ(run.out, announced(root)) << "the run went on to its report";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, each.status);
  }
}

// Built to trace its workers, the tool writes one line to standard error for
// every decision of their controller, the start first, and says what it
// always says on standard output; built as it ships, it writes none. A share
// 2 ms away keeps the sweep going for many of the controller's windows.
TEST(Tool, ATracedToolWritesEveryDecisionOfItsWorkersAndOnlyThen) {
  const std::string unavailable = testing::testfs_mount::why_unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
#ifdef PLENVAR_TRACED_TOOL
  constexpr bool kTraced = true;
#else
  constexpr bool kTraced = false;
#endif
  constexpr int kGarbage = 1500;
  temp_tree tree;
  for (int n = 0; n < kGarbage; ++n) {
    tree.make_file("back/d" + std::to_string(n % 30) + "/f" + std::to_string(n) + ".obj");
    tree.make_file("back/d" + std::to_string(n % 30) + "/f" + std::to_string(n) + ".cpp");
  }
  tree.make_dir("mnt");
  const testing::testfs_mount mount(tree / "back", tree / "mnt", tree.root(), "", 2000);
  const std::string root = (tree / "mnt").string();
  const tool_run run = run_tool({root});
  EXPECT_EQ(run.out, announced(root) + reported(kGarbage));
  EXPECT_EQ(run.status, 0);
  if (!kTraced) {
    EXPECT_EQ(run.err, "");
    return;
  }
  const std::regex traced(
      "plenvar trace: t=([0-9.]+) wanted=([0-9]+) running=([0-9]+) rate=[0-9]+ calls=[0-9]+ "
      "cpu=[0-9.]+ call_ms=[0-9.]+ served=[0-9.]+ decision=([a-z-]+)");
  const std::set<std::string> decisions = {
      "start", "back-tree-idle", "kept-more", "kept-fewer", "kept",
      "back", "hold", "more", "fewer", "again", "only-count", "parking", "serialised"};
  std::istringstream lines(run.err);
  std::string line;
  std::vector<std::string> decided;
  double last_time = 0;
  while (std::getline(lines, line)) {
    std::smatch field;
    ASSERT_TRUE(std::regex_match(line, field, traced)) << line;
    const double time = std::stod(field[1]);
    EXPECT_GE(time, last_time) << line;
    last_time = time;
    EXPECT_GE(std::stoul(field[2]), 1u) << line;
    EXPECT_LE(std::stoul(field[2]), 128u) << line;
    EXPECT_GE(std::stoul(field[3]), 1u) << line;
    EXPECT_EQ(decisions.count(field[4]), 1u) << line;
    decided.push_back(field[4]);
  }
  ASSERT_GE(decided.size(), 3u) << run.err;
  EXPECT_EQ(decided.front(), "start");
  EXPECT_EQ(std::count(decided.begin(), decided.end(), "start"), 1);
}

}  // namespace
}  // namespace plenvar
