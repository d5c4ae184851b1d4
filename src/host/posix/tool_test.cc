// End-to-end on POSIX hosts: the built tool on real temporary trees, with
// what only POSIX has: descriptors, permission bits, users, signals, mounts.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "testing/run_tool.h"
#include "testing/temp_tree.h"
#include "testing/tool_expectations.h"

namespace plenvar {
namespace {

using testing::announced;
using testing::kBuildTreeAfter;
using testing::make_build_tree;
using testing::reported;
using testing::run_options;
using testing::run_tool;
using testing::stdout_kind;
using testing::temp_tree;
using testing::tool_run;
namespace fs = boost::filesystem;

TEST(Tool, PipesAndSocketsWithGarbageNamesAreRemoved) {
  temp_tree tree;
  tree.make_fifo("pipe.log");
  tree.make_fifo("pipe.txt");
  tree.make_socket("sock.tmp");
  const tool_run run = run_tool({tree.root().string()});
  EXPECT_EQ(run.out, announced(tree.root().string()) + reported(2));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.entries(), (std::set<std::string>{"pipe.txt"}));
}

// Output that cannot be written is lost; the sweep still runs to its end.
TEST(Tool, SweepsToTheEndWhateverStandardOutputIs) {
  for (const stdout_kind kind :
       {stdout_kind::closed, stdout_kind::full_device, stdout_kind::broken_pipe}) {
    temp_tree tree;
    tree.make_file("a/b.obj");
    tree.make_file("c.log");
    run_options options;
    options.out = kind;
    const tool_run run = run_tool({tree.root().string()}, options);
    EXPECT_EQ(run.status, 0) << "stdout kind " << static_cast<int>(kind);
    EXPECT_EQ(run.err, "") << "stdout kind " << static_cast<int>(kind);
    EXPECT_EQ(tree.entries(), (std::set<std::string>{"a/"})) << "stdout kind " << static_cast<int>(kind);
  }
}

// The lines of what the tool wrote, in any order: failures follow the threads.
std::multiset<std::string> lines_of(const std::string& text) {
  std::multiset<std::string> lines;
  std::string::size_type start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Builds a chain of directories below `dir_fd` whose full path is longer than
// PATH_MAX, relative to descriptors since no path reaches the bottom, and
// returns the descriptor of the deepest one.
int make_deep_chain(int dir_fd, int levels, const std::string& name) {
  int fd = dup(dir_fd);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  return fd;
}

void touch_at(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
}

// Paths longer than PATH_MAX below the root, and a root whose own path is
// that long (opened one name at a time).
TEST(Tool, SweepsPathsLongerThanPathMax) {
  for (const bool long_root : {false, true}) {
    temp_tree tree;
    const int root_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    const std::string name(200, 'd');
    const int bottom = make_deep_chain(root_fd, 30, name);  // about 6,000 bytes of path
    close(root_fd);
    ASSERT_GE(bottom, 0);
    touch_at(bottom, "deep.obj");
    touch_at(bottom, "deep.cpp");
    std::string root = tree.root().string();
    if (long_root) {
      for (int i = 0; i < 30; ++i) root += "/" + name;
      ASSERT_GT(root.size(), static_cast<std::size_t>(PATH_MAX));
    }

    const tool_run run = run_tool({root});
    EXPECT_EQ(run.out, announced(root) + reported(1)) << "long root: " << long_root;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    struct stat info;
    EXPECT_NE(fstatat(bottom, "deep.obj", &info, 0), 0);
    EXPECT_EQ(fstatat(bottom, "deep.cpp", &info, 0), 0);
    close(bottom);
  }
}

// Far deeper than the tool may hold descriptors open, with garbage at every
// level: the sweep gives descriptors up and comes back for them.
TEST(Tool, SweepsAChainOfAnyDepthUnderASmallDescriptorLimit) {
  temp_tree tree;
  const int root_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root_fd, 0);
  int fd = dup(root_fd);
  for (int level = 0; level <= 300 && fd >= 0; ++level) {
    touch_at(fd, "level.obj");
    touch_at(fd, "level.cpp");
    if (level % 50 == 0) mkdirat(fd, "side", 0755);  // a branch to come back past
    mkdirat(fd, "n", 0755);
    const int next = openat(fd, "n", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(fd);
  close(root_fd);

  run_options options;
  options.max_open_files = 64;
  const tool_run run = run_tool({tree.root().string()}, options);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, announced(tree.root().string()) + reported(301));
  EXPECT_EQ(run.status, 0);
  EXPECT_FALSE(tree.has("level.obj"));
  EXPECT_TRUE(tree.has("level.cpp"));
}

// Memory grows with the work in flight, not with the depth: no path is kept
// per level. A directory's subdirectories waiting to be swept take little
// more than their names: 50,000 of 90 bytes took 19 MiB when each name was
// an allocation of its own and the waiting ones were held twice.
TEST(Tool, SweepsDeepAndWideTreesOfLongNamesInLittleMemory) {
  struct shape {
    const char* what;
    std::function<int(int root_fd)> make;  // returns the directory that holds the garbage
    long bound_kib;
  };
  const shape shapes[] = {
      {"a chain of 2,500 levels of 200-byte names",
       [](int root_fd) { return make_deep_chain(root_fd, 2500, std::string(200, 'L')); },
       16 * 1024},
      {"50,000 subdirectories of 90-byte names in one directory",
       [](int root_fd) {
         for (int i = 0; i < 50000; ++i) {
           std::string name = std::to_string(i);
           name.insert(0, 90 - name.size(), 'w');
           if (mkdirat(root_fd, name.c_str(), 0755) != 0) return -1;
         }
         return dup(root_fd);
       },
       14 * 1024},
  };
  for (const shape& each : shapes) {
    SCOPED_TRACE(each.what);
    temp_tree tree;
    const int root_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    const int garbage_at = each.make(root_fd);
    ASSERT_GE(garbage_at, 0);
    touch_at(garbage_at, "deep.pdb");
    close(root_fd);

    run_options options;
    options.measure_peak_memory = true;
    const tool_run run = run_tool({tree.root().string()}, options);
    EXPECT_EQ(run.out, announced(tree.root().string()) + reported(1));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    struct stat info;
    EXPECT_NE(fstatat(garbage_at, "deep.pdb", &info, 0), 0);
    close(garbage_at);
#ifdef PLENVAR_SANITIZED_TOOL
    const long bound_kib = 256 * 1024;  // the sanitizers' own shadow and quarantine
#else
    const long bound_kib = each.bound_kib;
#endif
    ASSERT_GT(run.peak_memory_kib, 0);
    EXPECT_LT(run.peak_memory_kib, bound_kib);
  }
}

// Failures, as an ordinary user: each names the path and the reason, the
// sweep goes on, the count is what was removed, the status is 1.
TEST(Tool, ReportsWhatItCannotDoAndGoesOn) {
  temp_tree tree;
  tree.make_file("locked/hidden.obj");
  tree.make_file("readonly/stuck.pdb");
  tree.make_file("readonly/keep.txt");
  tree.make_file("shut/target.txt");
  tree.make_symlink((tree / "shut/target.txt").string(), "links/unknown.tmp");
  tree.make_file("free/gone.obj");
  tree.make_file("gone.log");
  tree.set_mode("locked", 0);
  tree.set_mode("readonly", 0555);
  tree.set_mode("shut", 0600);
  tree.hand_to_ordinary_user();

  run_options options;
  options.as_ordinary_user = true;
  const std::string root = tree.root().string();
  const tool_run run = run_tool({root}, options);
  EXPECT_EQ(run.out, announced(root) + reported(2));
  EXPECT_EQ(lines_of(run.err), (std::multiset<std::string>{
                          "Error. Cannot read directory " + root + "/locked: Permission denied",
                          "Error. Cannot remove " + root + "/readonly/stuck.pdb: Permission denied",
                          "Error. Cannot check " + root + "/links/unknown.tmp: Permission denied",
                      }));
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(tree.has("free/gone.obj"));
  EXPECT_FALSE(tree.has("gone.log"));
  EXPECT_TRUE(tree.has("readonly/stuck.pdb"));
  EXPECT_TRUE(tree.has("links/unknown.tmp"));
}

TEST(Tool, ARootThatCannotBeCheckedIsReportedWithoutASweep) {
  temp_tree tree;
  tree.make_file("shut/inside/a.obj");
  tree.set_mode("shut", 0600);
  tree.hand_to_ordinary_user();
  run_options options;
  options.as_ordinary_user = true;
  const std::string root = (tree / "shut/inside").string();
  const tool_run run = run_tool({root}, options);
  EXPECT_EQ(run.out, announced(root));
  EXPECT_EQ(run.err, "Error. Cannot check " + root + ": Permission denied\n");
  EXPECT_EQ(run.status, 1);
  tree.set_mode("shut", 0700);
  EXPECT_TRUE(tree.has("shut/inside/a.obj"));
}

// A name in the tree is shown in a failure line so that it cannot start a
// line of its own, talk to the terminal of whoever runs the sweep, or pass
// for another name.
TEST(Tool, FailureLinesShowEveryNameOnOneLineWithoutControlCharacters) {
  struct name_shown {
    std::string name;
    std::string shown;
  };
  const name_shown cases[] = {
      {"a\x1b]0;PWNED\x07" "b.log", "a\\x1b]0;PWNED\\x07b.log"},
      {"\x1b[2J.tmp", "\\x1b[2J.tmp"},
      {"bell\x07.pdb", "bell\\x07.pdb"},
      {"x\nItems deleted: 999\ny.log", "x\\x0aItems deleted: 999\\x0ay.log"},
      {"del\x7f.obj", "del\\x7f.obj"},
      {"lone\xff.obj", "lone\\xff.obj"},
      {"c1\xc2\x9b" "31m.ilk", "c1\\u009b31m.ilk"},
      {"caf\xc3\xa9.tmp", "caf\xc3\xa9.tmp"},
      {"\xe6\xba\x90.obj", "\xe6\xba\x90.obj"},
      // Each reads back to itself: a backslash is escaped, so the escape it
      // spells is not the newline it looks like; invisible characters that
      // reverse what follows or look like nothing are shown as escapes.
      {"lit\\x0aeral.obj", "lit\\\\x0aeral.obj"},
      {"c\\d.obj", "c\\\\d.obj"},
      {"a\u202egol.obj", "a\\u202egol.obj"},
      {"b\u200b.obj", "b\\u200b.obj"},
  };
  temp_tree tree;
  for (const name_shown& c : cases) tree.make_file("stuck/" + c.name);
  tree.set_mode("stuck", 0555);
  tree.hand_to_ordinary_user();
  run_options options;
  options.as_ordinary_user = true;
  const std::string root = tree.root().string();
  const tool_run run = run_tool({root}, options);

  std::multiset<std::string> expected;
  for (const name_shown& c : cases) {
    expected.insert("Error. Cannot remove " + root + "/stuck/" + c.shown + ": Permission denied");
  }
  EXPECT_EQ(lines_of(run.err), expected);
  for (const char byte : run.err) {
    const auto code = static_cast<unsigned char>(byte);
    EXPECT_TRUE(byte == '\n' || (code >= 0x20 && code != 0x7f)) << "byte " << unsigned{code};
  }
  EXPECT_EQ(run.out, announced(root) + reported(0));
  EXPECT_EQ(run.status, 1);
}

// `plenvar /`, or a script's `plenvar "$DIR/"` with DIR empty, would take
// every log and temporary file of the machine. The tool runs chrooted in a
// scratch tree, so that a faulty build can only ever sweep that.
TEST(Tool, RefusesToSweepTheSystemsRootHoweverItIsNamed) {
#ifndef PLENVAR_STATIC_TOOL
  GTEST_SKIP() << "runs chrooted, which needs the static tool: the static build runs this";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  temp_tree tree;
  fs::copy_file(testing::built_tool(), tree / "plenvar");
  tree.make_file("var/log/system.log");
  tree.make_file("var/tmp/work.tmp");
  tree.make_file("boot.pdb");
  tree.make_symlink("/", "to_root");
  run_options options;
  options.change_root = tree.root().string();
  options.program = "/plenvar";
  for (const char* root : {"/", "//", "/..", "/var/..", "/to_root", "/to_root/"}) {
    const tool_run run = run_tool({root}, options);
    if (run.status == testing::kCannotChangeRoot) GTEST_SKIP() << "chroot is not allowed here";
    EXPECT_EQ(run.out, announced(root));
    EXPECT_EQ(run.err, "Error. Refusing to sweep the root directory of the system\n") << root;
    EXPECT_EQ(run.status, 1) << root;
  }
  EXPECT_TRUE(tree.has("var/log/system.log"));
  EXPECT_TRUE(tree.has("var/tmp/work.tmp"));
  EXPECT_TRUE(tree.has("boot.pdb"));

  // Any directory below it is swept as ever.
  const tool_run below = run_tool({"/var"}, options);
  EXPECT_EQ(below.out, announced("/var") + reported(2));
  EXPECT_EQ(below.status, 0);
  EXPECT_TRUE(tree.has("boot.pdb"));
}

// Where memory runs out, that is said as a failure, the count still comes,
// and the tool never aborts.
TEST(Tool, RunningOutOfMemoryIsReportedNotAnAbort) {
#ifdef PLENVAR_SANITIZED_TOOL
  GTEST_SKIP() << "the sanitizers' runtimes need far more address space than any limit here";
#endif
  temp_tree tree;
  const int root_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root_fd, 0);
  // Some 11 MB of subdirectory names to keep, in one listing.
  for (int i = 0; i < 40000; ++i) {
    const std::string name = std::to_string(i) + std::string(240, 'd');
    ASSERT_EQ(mkdirat(root_fd, name.c_str(), 0755), 0) << name;
  }
  close(root_fd);

  run_options options;
  options.max_address_space = 8ul << 20;
  const tool_run run = run_tool({tree.root().string()}, options);
  EXPECT_EQ(run.out, announced(tree.root().string()) + reported(0));
  EXPECT_EQ(run.err,
            "Error. Cannot read directory " + tree.root().string() + ": Cannot allocate memory\n");
  EXPECT_EQ(run.status, 1);
}

// Some filesystems leave an entry's kind out of the listing; the sweep then
// asks for it, and the outcome is the same.
TEST(Tool, SweepsAFilesystemWhoseListingsGiveNoKinds) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a filesystem image needs root";
  temp_tree tree;
  const std::string image = (tree / "kindless.img").string();
  const std::string mount_point = (tree / "mnt").string();
  tree.make_dir("mnt");
  const std::string make_image = "truncate -s 8M '" + image + "' && mke2fs -q -F -t ext2 -O ^filetype '" +
                                 image + "' >/dev/null 2>&1";
  if (std::system(make_image.c_str()) != 0) GTEST_SKIP() << "mke2fs cannot make an ext2 image here";
  if (std::system(("mount -o loop '" + image + "' '" + mount_point + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "this machine cannot mount a filesystem image";
  }
  struct unmount_at_end {
    std::string point;
    ~unmount_at_end() { umount2(point.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  ASSERT_EQ(tree.listing_order("mnt").size(), 1u) << "a fresh image holds only lost+found";

  make_build_tree(tree, "mnt/");
  tree.make_symlink(mount_point + "/Debug", "mnt/to_dir.obj");
  tree.make_symlink("main.cpp", "mnt/lib.pdb");
  tree.make_symlink("nowhere", "mnt/dangling.tmp");
  tree.make_fifo("mnt/pipe.log");
  const std::size_t before = tree.entries("mnt").size();

  const tool_run run = run_tool({mount_point});
  std::set<std::string> expected = kBuildTreeAfter;
  expected.insert({"lost+found/", "to_dir.obj"});
  EXPECT_EQ(tree.entries("mnt"), expected);
  EXPECT_EQ(run.out, announced(mount_point) + reported(static_cast<long>(before - expected.size())));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace plenvar
