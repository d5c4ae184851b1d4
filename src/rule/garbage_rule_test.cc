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
    // Bytes are bytes: no encoding is assumed.
    {"\xe6\xba\x90.obj", true}, {"\xff\xfe.pdb", true}, {"line\nbreak.log", true},
    // Case, suffixes and prefixes of an extension do not match.
    {"A.OBJ", false}, {"a.Obj", false}, {"x.Pdb", false}, {"a.OPENSDF", false},
    {"a.obj.txt", false}, {"notes.obj.bak", false}, {"a.objx", false},
    {"x.tlogs", false}, {"a.ob", false}, {"a.lastbuildstat", false},
    {"a.obj ", false}, {"a.obj\n", false}, {"a.\xe6obj", false},
    // No extension, or a lone dot.
    {"a", false}, {"obj", false}, {"a.", false}, {"tmp.", false},
};

TEST_F(GarbageRule, JudgesRegularFilesByTheirLastExtensionOnly) {
  for (const named_case& c : kNames) {
    tree_.make_file(c.name);
    EXPECT_EQ(is_garbage(tree_ / c.name), c.garbage) << "name: \"" << c.name << '"';
    EXPECT_EQ(has_garbage_extension(c.name), c.garbage) << "name: \"" << c.name << '"';
  }
}

TEST_F(GarbageRule, ReadOnlyAndHiddenFilesAreJudgedLikeAnyOther) {
  tree_.make_file(".hidden.pdb");
  tree_.make_file("readonly.obj");
  tree_.set_mode("readonly.obj", 0444);
  EXPECT_TRUE(is_garbage(tree_ / ".hidden.pdb"));
  EXPECT_TRUE(is_garbage(tree_ / "readonly.obj"));
}

TEST_F(GarbageRule, DirectoriesAndLinksToThemAreNeverGarbage) {
  tree_.make_dir("Debug.tlog");
  tree_.make_dir("proj.ipch");
  tree_.make_symlink("Debug.tlog", "to_dir.obj");
  tree_.make_symlink("to_dir.obj", "to_link_to_dir.pdb");
  EXPECT_FALSE(is_garbage(tree_ / "Debug.tlog"));
  EXPECT_FALSE(is_garbage(tree_ / "proj.ipch"));
  EXPECT_FALSE(is_garbage(tree_ / "to_dir.obj"));
  EXPECT_FALSE(is_garbage(tree_ / "to_link_to_dir.pdb"));
}

TEST_F(GarbageRule, OtherEntriesGoToTheNameTest) {
  tree_.make_file("target.txt");
  tree_.make_symlink("target.txt", "lib.pdb");
  tree_.make_symlink("missing", "dangling.tmp");
  tree_.make_symlink("loop.log", "loop.log");
  tree_.make_fifo("pipe.log");
  tree_.make_fifo("pipe.txt");
  EXPECT_TRUE(is_garbage(tree_ / "lib.pdb"));
  EXPECT_TRUE(is_garbage(tree_ / "dangling.tmp"));
  EXPECT_TRUE(is_garbage(tree_ / "loop.log"));
  EXPECT_TRUE(is_garbage(tree_ / "pipe.log"));
  EXPECT_FALSE(is_garbage(tree_ / "pipe.txt"));
  // An entry gone since the listing is judged by its name.
  EXPECT_TRUE(is_garbage(tree_ / "vanished.obj"));
  EXPECT_FALSE(is_garbage(tree_ / "vanished.txt"));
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

}  // namespace
}  // namespace plenvar
