// The fixture of the garbage rule's tests on every host: names made as
// files in a scratch tree and judged through the whole rule.
#ifndef PLENVAR_TESTING_RULE_FIXTURE_H_
#define PLENVAR_TESTING_RULE_FIXTURE_H_

#include <gtest/gtest.h>

#include "rule/garbage_rule.h"
#include "testing/temp_tree.h"

namespace plenvar {

class GarbageRule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (garbage_extensions.empty()) fill_garbage_extensions();
  }
  testing::temp_tree tree_;
};

// A name, and whether the rule calls a regular file of that name garbage.
struct named_case {
  const char* name;
  bool garbage;
};

// Makes `c.name` as a regular file and judges it through the whole rule.
inline void expect_judged(const testing::temp_tree& tree, const named_case& c) {
  tree.make_file(c.name);
  EXPECT_EQ(is_garbage(tree / c.name), c.garbage) << "name: \"" << c.name << '"';
  EXPECT_EQ(has_garbage_extension(fs::path(c.name).native()), c.garbage)
      << "name: \"" << c.name << '"';
}

}  // namespace plenvar

#endif  // PLENVAR_TESTING_RULE_FIXTURE_H_
