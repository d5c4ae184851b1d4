// The fixture of the walk's tests on every host: the walk run in the test's
// own process on a scratch tree, its failures collected as lines.
#ifndef PLENVAR_TESTING_WALK_FIXTURE_H_
#define PLENVAR_TESTING_WALK_FIXTURE_H_

#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>
#include <gtest/gtest.h>

#include "rule/garbage_rule.h"
#include "sweep/sweep.h"
#include "testing/host_cases.h"
#include "testing/temp_tree.h"

namespace plenvar {

class Walk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (garbage_extensions.empty()) fill_garbage_extensions();
    volume_profile_ = testing::use_volume_profile_from_environment();
  }

  // Where the volume gives no ID to prove a reopened directory the same
  // (the "ids-ignored-index" profile), no directory gives its handle up.
  static bool handles_never_given_up() { return volume_profile_ == "ids-ignored-index"; }
  static inline std::string volume_profile_;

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

  // Four levels, 48 leaves: what a worker parks, wakes or stops in.
  static void make_bushy_tree(std::vector<std::string>& garbage, std::vector<std::string>& kept) {
    for (const char* top : {"a", "b", "c", "d"}) {
      for (const char* middle : {"e", "f", "g", "h"}) {
        for (const char* leaf : {"i", "j", "k"}) {
          const std::string dir = std::string(top) + "/" + middle + "/" + leaf;
          garbage.insert(garbage.end(), {dir + "/one.obj", dir + "/two.tlog"});
          kept.push_back(dir + "/keep.cpp");
        }
        garbage.push_back(std::string(top) + "/" + middle + "/mid.ilk");
      }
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

}  // namespace plenvar

#endif  // PLENVAR_TESTING_WALK_FIXTURE_H_
