#include "rule/garbage_rule.h"

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "testing/run_tool.h"
#include "testing/temp_tree.h"

namespace plenvar {
namespace {

class GarbageRule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (garbage_extensions.empty()) fill_garbage_extensions();
  }
  testing::temp_tree tree_;
};

struct named_case {
  const char* name;
  bool garbage;
};

// Each name is made as a regular file and judged through the whole rule.
const named_case kNames[] = {
    // Every listed extension.
    {"a.obj", true}, {"b.log", true}, {"c.sdf", true}, {"d.ipch", true},
    {"e.idb", true}, {"lib.pdb", true}, {"app.ilk", true}, {"step.dep", true},
    {"f.tmp", true}, {"cl.read.1.tlog", true}, {"Proj.lastbuildstate", true},
    {"c.opensdf", true},
    // Only the last dot counts; a leading dot may start the extension.
    {".tmp", true}, {".obj", true}, {"..obj", true}, {"build.cache.obj", true},
    {"moc.x.ilk", true}, {" .obj", true},
    // Names beyond ASCII.
    {"源.obj", true}, {"Ünïcødé.tlog", true}, {"源.Obj", false},
    // Case, suffixes and prefixes of an extension do not match.
    {"A.OBJ", false}, {"a.Obj", false}, {"x.Pdb", false}, {"a.OPENSDF", false},
    {"a.obj.txt", false}, {"notes.obj.bak", false}, {"a.objx", false},
    {"x.tlogs", false}, {"a.ob", false}, {"a.lastbuildstat", false},
    {"a.obj ", false},
    // No extension, or a lone dot.
    {"a", false}, {"obj", false}, {"a.", false}, {"tmp.", false},
};

#ifndef _WIN32
// Names are bytes here: no encoding is assumed, and any byte but '/' may stand.
const named_case kPosixNames[] = {
    {"\xff\xfe.pdb", true}, {"line\nbreak.log", true}, {"a.obj\n", false},
    {"a.\xe6obj", false},
};
#endif

void expect_judged(const testing::temp_tree& tree, const named_case& c) {
  tree.make_file(c.name);
  EXPECT_EQ(is_garbage(tree / c.name), c.garbage) << "name: \"" << c.name << '"';
  EXPECT_EQ(has_garbage_extension(fs::path(c.name).native()), c.garbage)
      << "name: \"" << c.name << '"';
}

TEST_F(GarbageRule, JudgesRegularFilesByTheirLastExtensionOnly) {
  for (const named_case& c : kNames) expect_judged(tree_, c);
#ifndef _WIN32
  for (const named_case& c : kPosixNames) expect_judged(tree_, c);
#endif
}

TEST_F(GarbageRule, ReadOnlyAndHiddenFilesAreJudgedLikeAnyOther) {
  tree_.make_file(".hidden.pdb");
  tree_.make_file("readonly.obj");
  tree_.set_mode("readonly.obj", 0444);
  EXPECT_TRUE(is_garbage(tree_ / ".hidden.pdb"));
  EXPECT_TRUE(is_garbage(tree_ / "readonly.obj"));
}

TEST_F(GarbageRule, DirectoriesAreNeverGarbage) {
  tree_.make_dir("Debug.tlog");
  tree_.make_dir("proj.ipch");
  EXPECT_FALSE(is_garbage(tree_ / "Debug.tlog"));
  EXPECT_FALSE(is_garbage(tree_ / "proj.ipch"));
}

TEST_F(GarbageRule, AnEntryGoneSinceTheListingIsJudgedByItsName) {
  EXPECT_TRUE(is_garbage(tree_ / "vanished.obj"));
  EXPECT_FALSE(is_garbage(tree_ / "vanished.txt"));
}

TEST_F(GarbageRule, LinksAreJudgedByWhatTheyLeadTo) {
#ifdef _WIN32
  GTEST_SKIP() << testing::kNoLinksHere;
#endif
  tree_.make_dir("Debug.tlog");
  tree_.make_file("target.txt");
  tree_.make_symlink("Debug.tlog", "to_dir.obj");
  tree_.make_symlink("to_dir.obj", "to_link_to_dir.pdb");
  tree_.make_symlink("target.txt", "lib.pdb");
  tree_.make_symlink("missing", "dangling.tmp");
  tree_.make_symlink("loop.log", "loop.log");
  EXPECT_FALSE(is_garbage(tree_ / "to_dir.obj"));
  EXPECT_FALSE(is_garbage(tree_ / "to_link_to_dir.pdb"));
  EXPECT_TRUE(is_garbage(tree_ / "lib.pdb"));
  EXPECT_TRUE(is_garbage(tree_ / "dangling.tmp"));
  EXPECT_TRUE(is_garbage(tree_ / "loop.log"));
}

#ifndef _WIN32
TEST_F(GarbageRule, SpecialFilesGoToTheNameTest) {
  tree_.make_fifo("pipe.log");
  tree_.make_fifo("pipe.txt");
  tree_.make_socket("sock.tmp");
  EXPECT_TRUE(is_garbage(tree_ / "pipe.log"));
  EXPECT_FALSE(is_garbage(tree_ / "pipe.txt"));
  EXPECT_TRUE(is_garbage(tree_ / "sock.tmp"));
}

TEST_F(GarbageRule, AQuestionTheHostCannotAnswerIsAFailureNamingThePath) {
  tree_.make_file("shut/inner.obj");
  tree_.set_mode("shut", 0600);  // listable, but nothing in it can be looked up
  tree_.hand_to_ordinary_user();
  const fs::path inner = tree_ / "shut/inner.obj";
  const int outcome = testing::run_as_ordinary_user([&inner] {
    try {
      is_garbage(inner);
      return 1;  // no failure
    } catch (const fs::filesystem_error& error) {
      if (error.path1() != inner) return 2;
      return error.code() == boost::system::errc::permission_denied ? 0 : 3;
    }
  });
  EXPECT_EQ(outcome, 0) << "1: no failure; 2: wrong path; 3: wrong reason";
}
#endif  // !_WIN32

}  // namespace
}  // namespace plenvar
