#include "workers/first_count.h"

#include <chrono>

#include <gtest/gtest.h>

namespace plenvar {
namespace {

using namespace std::chrono_literals;
using host_fs::volume_kind;

TEST(FirstWorkerCount, IsAsManyAsTheRootsCallsWouldKeepTheCpusBusyWith) {
  struct scenario {
    const char* what;
    volume_kind volume;
    root_calls root;
    unsigned cpus, most;
    unsigned expected;
  };
  const scenario cases[] = {
      {"a local disk, warm", volume_kind::local, {40us, 38us}, 15, 128, 15},
      {"a local disk, two CPUs", volume_kind::local, {40us, 38us}, 2, 128, 2},
      // Removals there serialise, listings do not: the controller, not the
      // start, makes the difference.
      {"xfs or btrfs", volume_kind::serialising, {40us, 38us}, 15, 128, 15},
      // Calls that waited 40 times the CPU they used: forty workers keep each
      // CPU busy.
      {"a share 1 ms away, two CPUs", volume_kind::network, {4ms, 100us}, 2, 128, 80},
      {"a share, the CPUs filled past the most", volume_kind::network, {4ms, 20us}, 15, 128,
       128},
      {"a share whose root came from the cache", volume_kind::network, {40us, 38us}, 2, 128, 20},
      {"a FUSE server far away, by its calls", volume_kind::local, {2ms, 50us}, 2, 128, 80},
      {"a cold disk, by its calls", volume_kind::local, {8ms, 60us}, 2, 64, 64},
      {"a volume read cold, by its calls", volume_kind::local, {8ms, 400us}, 2, 128, 40},
      {"no CPU time to be seen", volume_kind::local, {2ms, 0us}, 2, 128, 128},
      // A wait too short to tell from being scheduled out.
      {"a short wait", volume_kind::local, {300us, 5us}, 4, 128, 4},
      {"calls that waited three times their CPU", volume_kind::local, {2ms, 600us}, 4, 128, 13},
      {"calls that used all the time they took", volume_kind::local, {2ms, 2ms}, 4, 128, 4},
      {"a share 200 us away, two CPUs", volume_kind::local, {1300us, 140us}, 2, 128, 18},
      {"one worker allowed", volume_kind::network, {4ms, 100us}, 2, 1, 1},
      {"a local disk, fewer allowed than CPUs", volume_kind::local, {40us, 38us}, 15, 6, 6},
  };
  for (const scenario& c : cases) {
    EXPECT_EQ(first_worker_count(c.volume, c.root, c.cpus, c.most), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace plenvar
