// The walk on Windows, run in the test's own process on real trees: files
// that other programs hold open.
#include <windows.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "host/host_fs.h"
#include "testing/run_tool.h"
#include "testing/walk_fixture.h"

namespace plenvar {
namespace {

// A volume whose device says it is remote is a share, and the sweep starts
// on it as on one; the others are local.
TEST_F(Walk, AVolumeIsASharePreciselyWhenItsDeviceSaysItIsRemote) {
  tree_.make_dir("root");
  const sweep_root opened(tree_ / "root");
  ASSERT_EQ(opened.what(), sweep_root::kind::directory);
  EXPECT_EQ(host_fs::volume_kind_of(opened.handle()),
            volume_profile_ == "remote" ? host_fs::volume_kind::network
                                        : host_fs::volume_kind::local)
      << "profile " << volume_profile_;
}

// Files held by another program: one only for a moment, let go 30 ms after
// the rest is swept, and one the whole time. The first goes on a later try;
// the second is reported once, after the last.
TEST_F(Walk, AFileHeldForAMomentIsRemovedWhenTriedAgain) {
  for (const char* file : {"Debug/brief.pdb", "Debug/held.pdb", "Debug/a.obj", "Release/b.obj"}) {
    tree_.make_file(file);
  }
  std::optional<testing::held_file> brief(std::in_place, tree_ / "Debug" / "brief.pdb");
  const testing::held_file held(tree_ / "Debug" / "held.pdb");
  sweep_options options;
  options.threads = 4;
  options.kept_descriptors = 0;  // the retry reopens the directory
  int retries = 0;
  std::thread releaser;  // lets go of brief.pdb 30 ms into the retries, as a scanner would
  options.before_retrying = [&] {
    ++retries;
    EXPECT_TRUE(tree_.has("Debug/brief.pdb"));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      brief.reset();
    });
  };
  const sweep_result result = sweep_tree(tree_.root(), options);
  if (releaser.joinable()) releaser.join();

  const std::string reason =
      boost::system::error_code(ERROR_SHARING_VIOLATION, boost::system::system_category())
          .message();
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(failures_, std::vector<std::string>{(tree_ / "Debug" / "held.pdb").string() + ": " +
                                                reason});
  EXPECT_EQ(result.deleted_count, 3);
  EXPECT_EQ(tree_.entries(), (std::set<std::string>{"Debug/", "Debug/held.pdb", "Release/"}));
}

}  // namespace
}  // namespace plenvar
