#include "rule/garbage_rule.h"

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "testing/host_cases.h"
#include "testing/rule_fixture.h"

namespace plenvar {
namespace {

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

TEST_F(GarbageRule, JudgesRegularFilesByTheirLastExtensionOnly) {
  for (const named_case& c : kNames) expect_judged(tree_, c);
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
  if (const char* why = testing::why_no_links()) GTEST_SKIP() << why;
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


}  // namespace
}  // namespace plenvar
