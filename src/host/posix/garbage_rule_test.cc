// The garbage rule on POSIX hosts: names only POSIX can hold, kinds of file
// only POSIX has, and a question the host refuses to answer.
#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "rule/garbage_rule.h"
#include "testing/rule_fixture.h"
#include "testing/run_tool.h"

namespace plenvar {
namespace {

// Names are bytes here: no encoding is assumed, and any byte but '/' may stand.
const named_case kPosixNames[] = {
    {"\xff\xfe.pdb", true}, {"line\nbreak.log", true}, {"a.obj\n", false},
    {"a.\xe6obj", false},
};

TEST_F(GarbageRule, NamesThatAreAnyBytesAreJudgedByTheirLastExtensionOnly) {
  for (const named_case& c : kPosixNames) expect_judged(tree_, c);
}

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

}  // namespace
}  // namespace plenvar
