// End-to-end: the built tool on real temporary trees.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "testing/testfs_mount.h"
#include "testing/run_tool.h"
#include "testing/temp_tree.h"

namespace plenvar {
namespace {

using testing::run_options;
using testing::run_tool;
using testing::stdout_kind;
using testing::temp_tree;
using testing::tool_run;
namespace fs = boost::filesystem;

const char kUsage[] = "Usage: .\\plenvar path_to_directory\n";
const char kNotADirectory[] = "Error. Specified path is not a directory\n";

std::string announced(const std::string& argument) {
  return "Deleting garbage in: " + argument + "\n";
}
std::string reported(long count) { return "Items deleted: " + std::to_string(count) + "\n"; }

// What the tool says when it is pointed at something other than a directory
// to sweep; nothing may be touched.
TEST(Tool, ArgumentsThatAreNoDirectoryToSweep) {
  temp_tree tree;
  tree.make_file("build.obj");
  const std::string file = (tree / "build.obj").string();
  const std::string missing = (tree / "missing").string();
  const std::string under_file = (tree / "build.obj/x").string();

  struct expected_run {
    std::vector<std::string> arguments;
    std::string out;
    std::string err;
  };
  const expected_run cases[] = {
      {{}, kUsage, ""},
      {{"--help"}, announced("--help"), kNotADirectory},
      {{""}, announced(""), kNotADirectory},
      {{file}, announced(file), kNotADirectory},
      {{missing}, announced(missing), kNotADirectory},
      {{under_file}, announced(under_file), kNotADirectory},
      {{missing, tree.root().string()}, announced(missing), kNotADirectory},
  };
  for (const expected_run& c : cases) {
    const std::string shown = c.arguments.empty() ? "(none)" : '"' + c.arguments[0] + '"';
    const tool_run run = run_tool(c.arguments);
    EXPECT_EQ(run.out, c.out) << "argument " << shown;
    EXPECT_EQ(run.err, c.err) << "argument " << shown;
    EXPECT_EQ(run.status, 0) << "argument " << shown;
  }
  EXPECT_EQ(tree.entries(), (std::set<std::string>{"build.obj"}));
}

TEST(Tool, AnEmptyDirectoryHasNothingToRemove) {
  temp_tree tree;
  const tool_run run = run_tool({tree.root().string()});
  EXPECT_EQ(run.out, announced(tree.root().string()) + reported(0));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

// A build tree with garbage at several depths, directories named like
// garbage, and files that only look like it.
void make_build_tree(const temp_tree& tree, const std::string& base = "") {
  for (const char* name : {
           "main.cpp", "notes.obj.bak", "A.OBJ", "x.tlogs", "README",
           "build.cache.obj", ".tmp", "Proj.sdf", "Proj.opensdf",
           "Debug/main.obj", "Debug/app.pdb", "Debug/app.ilk", "Debug/vc.idb", "Debug/app.exe",
           "Debug/build.log", "Debug/app.tlog/CL.read.1.tlog", "Debug/app.tlog/keep.txt",
           "Debug/app.tlog/app.lastbuildstate", "Debug/sub/deeper/x.dep",
           "Debug/sub/deeper/still/deeper/y.tmp", "Debug/sub/deeper/still/deeper/y.cpp",
           "ipch/x.ipch/a.ipch", "ipch/x.ipch/b.txt",
       }) {
    tree.make_file(base + name);
  }
  tree.make_dir(base + "empty.obj");
}

const std::set<std::string> kBuildTreeAfter = {
    "main.cpp", "notes.obj.bak", "A.OBJ", "x.tlogs", "README", "empty.obj/",
    "Debug/", "Debug/app.exe", "Debug/app.tlog/", "Debug/app.tlog/keep.txt",
    "Debug/sub/", "Debug/sub/deeper/", "Debug/sub/deeper/still/",
    "Debug/sub/deeper/still/deeper/", "Debug/sub/deeper/still/deeper/y.cpp",
    "ipch/", "ipch/x.ipch/", "ipch/x.ipch/b.txt",
};

// On every CPU the process may use, and on one (where no helper starts).
TEST(Tool, RemovesGarbageAtEveryDepthAndNothingElse) {
  for (const bool one_cpu : {false, true}) {
    temp_tree tree;
    make_build_tree(tree);
    const std::size_t before = tree.entries().size();
    const std::string root = tree.root().string();
    run_options options;
#ifndef _WIN32
    options.one_cpu = one_cpu;
#else
    if (one_cpu) continue;
#endif
    const tool_run first = run_tool({root}, options);
    EXPECT_EQ(tree.entries(), kBuildTreeAfter) << "one CPU: " << one_cpu;
    EXPECT_EQ(first.out,
              announced(root) + reported(static_cast<long>(before - kBuildTreeAfter.size())));
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.status, 0);

    const tool_run second = run_tool({root}, options);
    EXPECT_EQ(second.out, announced(root) + reported(0));
    EXPECT_EQ(second.status, 0);
  }
}

TEST(Tool, UsesOnlyTheFirstArgumentAndRepeatsItAsGiven) {
  temp_tree tree;
  tree.make_file("first/a.obj");
  tree.make_file("second/b.obj");
  const std::string first = (tree / "first").string() + "//./";
  const tool_run run = run_tool({first, (tree / "second").string()});
  EXPECT_EQ(run.out, announced(first) + reported(1));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.entries(), (std::set<std::string>{"first/", "second/", "second/b.obj"}));
}

// A directory whose listing holds garbage in the wanted places. The listing
// order is the filesystem's, so creation orders and name sets are tried until
// the listing shows the pattern.
enum class place { first, last };
std::string make_garbage_at(const temp_tree& tree, place where) {
  for (int attempt = 0; attempt < 400; ++attempt) {
    const std::string dir = (where == place::first ? "first" : "last") + std::to_string(attempt);
    // Some hosts list in name order: vary where the garbage name sorts.
    const char initial = static_cast<char>('a' + attempt % 26);
    const std::string garbage = initial + std::to_string(attempt) + ".obj";
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
      names.push_back("k" + std::to_string(attempt) + "_" + std::to_string(i));
    }
    if ((attempt % 2 == 0) == (where == place::first)) {
      names.insert(names.begin(), garbage);
    } else {
      names.push_back(garbage);
    }
    for (const std::string& name : names) tree.make_file(dir + "/" + name);
    const std::vector<std::string> order = tree.listing_order(dir);
    if ((where == place::first ? order.front() : order.back()) == garbage) return dir;
    fs::remove_all(tree / dir);
  }
  return "";
}

TEST(Tool, GarbageAnywhereInAListingIsRemoved) {
  temp_tree tree;
  const std::string first = make_garbage_at(tree, place::first);
  const std::string last = make_garbage_at(tree, place::last);
  ASSERT_FALSE(first.empty()) << "no listing with garbage first could be made";
  ASSERT_FALSE(last.empty()) << "no listing with garbage last could be made";
  tree.make_file("only/lone.pdb");
  // Big enough to need many listing reads: all garbage, and garbage mixed in.
  for (int i = 0; i < 6000; ++i) tree.make_file("every/file-with-a-longish-name-" + std::to_string(i) + ".tlog");
  for (int i = 0; i < 6000; ++i) {
    tree.make_file("mixed/m" + std::to_string(i) + (i % 3 == 0 ? ".txt" : ".ilk"));
  }

  const tool_run run = run_tool({tree.root().string()});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, announced(tree.root().string()) + reported(1 + 1 + 1 + 6000 + 4000));
  EXPECT_EQ(tree.entries(first).size(), 4u);
  EXPECT_EQ(tree.entries(last).size(), 4u);
  EXPECT_TRUE(tree.entries("only").empty());
  EXPECT_TRUE(tree.entries("every").empty());
  const std::set<std::string> mixed = tree.entries("mixed");
  EXPECT_EQ(mixed.size(), 2000u);
  for (const std::string& name : mixed) EXPECT_EQ(name.substr(name.size() - 4), ".txt");
}

// Links are judged as entries of the tree and never followed out of it.
TEST(Tool, LinksAreRemovedAsLinksAndNeverEntered) {
#ifdef _WIN32
  GTEST_SKIP() << testing::kNoLinksHere;
#endif
  temp_tree tree;
  tree.make_file("outside/dir/kept.obj");
  tree.make_file("outside/target.pdb");
  tree.make_symlink((tree / "outside/dir").string(), "root/to_dir");
  tree.make_symlink((tree / "outside/dir").string(), "root/to_dir.obj");
  tree.make_symlink((tree / "outside/target.pdb").string(), "root/lib.pdb");
  tree.make_symlink((tree / "outside/target.pdb").string(), "root/lib.txt");
  tree.make_symlink("nowhere", "root/dangling.tmp");

  const tool_run run = run_tool({(tree / "root").string()});
  EXPECT_EQ(run.out, announced((tree / "root").string()) + reported(2));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.entries(), (std::set<std::string>{
                                "outside/", "outside/dir/", "outside/dir/kept.obj",
                                "outside/target.pdb", "root/", "root/to_dir", "root/to_dir.obj",
                                "root/lib.txt"}));
}

TEST(Tool, ARootThatIsALinkIsSweptLikeADirectory) {
#ifdef _WIN32
  GTEST_SKIP() << testing::kNoLinksHere;
#endif
  temp_tree tree;
  tree.make_file("real/a.obj");
  tree.make_file("real/b.cpp");
  tree.make_file("elsewhere/c.obj");
  tree.make_symlink((tree / "elsewhere").string(), "real/inner_link");
  tree.make_symlink((tree / "real").string(), "root_link");

  const tool_run run = run_tool({(tree / "root_link").string()});
  EXPECT_EQ(run.out, announced((tree / "root_link").string()) + reported(1));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.entries(), (std::set<std::string>{"real/", "real/b.cpp", "real/inner_link",
                                                   "root_link", "elsewhere/",
                                                   "elsewhere/c.obj"}));
}

// Names that no narrow code page holds are judged, removed and reported like
// any other.
TEST(Tool, NamesOutsideAnyCodePageAreSweptLikeAnyOther) {
  temp_tree tree;
  for (const char* name : {"源.obj", "源/日本語.pdb", "源/保留.cpp", "Ünïcødé.tlog", "ɸ.txt",
                           "🦀.tmp", "源.obj.bak"}) {
    tree.make_file(name);
  }
  const tool_run run = run_tool({tree.root().string()});
  EXPECT_EQ(run.out, announced(tree.root().string()) + reported(4));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(tree.entries(), (std::set<std::string>{"源/", "源/保留.cpp", "ɸ.txt", "源.obj.bak"}));
}

#ifdef _WIN32
// The commonest failure on Windows: an IDE or a debugger holds a program
// database open. The sweep reports it with the path and the reason and goes on.
TEST(Tool, AFileHeldOpenByAnotherProgramIsReportedAndTheSweepGoesOn) {
  temp_tree tree;
  tree.make_file("Debug/源.pdb");
  tree.make_file("Debug/main.obj");
  tree.make_file("Debug/app.ilk");
  const fs::path held_path = tree / "Debug" / "源.pdb";
  const std::string root = tree.root().string();
  tool_run run;
  {
    const testing::held_file held(held_path);
    run = run_tool({root});
  }
  const std::string reason =
      boost::system::error_code(ERROR_SHARING_VIOLATION, boost::system::system_category())
          .message();
  EXPECT_EQ(run.out, announced(root) + reported(2));
  EXPECT_EQ(run.err, "Error. Cannot remove " + held_path.string() + ": " + reason + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(tree.entries(), (std::set<std::string>{"Debug/", "Debug/源.pdb"}));
}

// What Windows shows of the executable in its Properties and asks of it when
// it starts, read back as Windows reads it.
TEST(Tool, TheExecutableSaysWhatItIsAndAsksForNoElevation) {
  const std::wstring exe = fs::path(PLENVAR_BINARY).wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource: error " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  auto value = [&](const wchar_t* name) {
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* text = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &length)) {
      return std::string("(none)");
    }
    return fs::path(std::wstring(text, length > 0 ? length - 1 : 0)).string();
  };
  EXPECT_EQ(value(L"ProductName"), "plenvar");
  EXPECT_EQ(value(L"ProductVersion"), PLENVAR_VERSION);
  EXPECT_EQ(value(L"FileVersion"), PLENVAR_VERSION);
  EXPECT_EQ(value(L"OriginalFilename"), "plenvar.exe");
  EXPECT_NE(value(L"FileDescription"), "(none)");
  EXPECT_NE(value(L"LegalCopyright").find("MIT licence"), std::string::npos);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  EXPECT_EQ(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                std::to_string(HIWORD(fixed->dwFileVersionLS)),
            PLENVAR_VERSION);

  const HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(image, nullptr);
  const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr) << "no application manifest";
  const char* manifest = static_cast<const char*>(LockResource(LoadResource(image, found)));
  const std::string text(manifest, SizeofResource(image, found));
  FreeLibrary(image);
  EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
  EXPECT_NE(text.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos)
      << "Windows 10 and 11 are not declared: " << text;
}
#endif

#ifndef _WIN32
// What follows needs POSIX: descriptors, permission bits, users, mounts.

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
// per level.
TEST(Tool, SweepsADeepChainOfLongNamesInLittleMemory) {
  temp_tree tree;
  const int root_fd = open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root_fd, 0);
  const int bottom = make_deep_chain(root_fd, 2500, std::string(200, 'L'));
  ASSERT_GE(bottom, 0);
  touch_at(bottom, "deep.pdb");
  close(root_fd);

  run_options options;
  options.measure_peak_memory = true;
  const tool_run run = run_tool({tree.root().string()}, options);
  EXPECT_EQ(run.out, announced(tree.root().string()) + reported(1));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  struct stat info;
  EXPECT_NE(fstatat(bottom, "deep.pdb", &info, 0), 0);
  close(bottom);
#ifdef PLENVAR_SANITIZED_TOOL
  const long bound_kib = 256 * 1024;  // the sanitizers' own shadow and quarantine
#else
  const long bound_kib = 16 * 1024;
#endif
  ASSERT_GT(run.peak_memory_kib, 0);
  EXPECT_LT(run.peak_memory_kib, bound_kib);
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

#ifdef PLENVAR_HAS_TESTFS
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
#endif

#ifdef PLENVAR_HAS_TESTFS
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
#endif

// A name in the tree is shown in a failure line so that it cannot start a
// line of its own or talk to the terminal of whoever runs the sweep.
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
      {"c1\xc2\x9b" "31m.ilk", "c1\\x9b31m.ilk"},
      {"caf\xc3\xa9.tmp", "caf\xc3\xa9.tmp"},
      {"\xe6\xba\x90.obj", "\xe6\xba\x90.obj"},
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
#endif  // !_WIN32

}  // namespace
}  // namespace plenvar
