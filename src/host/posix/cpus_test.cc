#include "host/posix/cpus.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

namespace plenvar::posix {
namespace {

// A kernel built for `kernel_cpus` CPUs that lets the process run on
// `allowed`: it refuses a set smaller than its own mask, as Linux does.
affinity_call kernel_with(std::size_t kernel_cpus, std::vector<std::size_t> allowed) {
  return [=](std::size_t bytes, cpu_set_t* set) {
    if (bytes < CPU_ALLOC_SIZE(kernel_cpus)) {
      errno = EINVAL;
      return -1;
    }
    for (std::size_t cpu : allowed) CPU_SET_S(cpu, bytes, set);
    return 0;
  };
}

TEST(Cpus, TheAffinityMaskIsCountedWhateverTheKernelsNumberOfCpus) {
  struct machine {
    std::size_t kernel_cpus;
    std::vector<std::size_t> allowed;
  };
  for (const machine& each : {machine{8, {0, 1, 2, 3}}, machine{1024, {1023}},
                              machine{1025, {1024}}, machine{4096, {12, 13, 14}},
                              machine{4096, {2000, 4095}}}) {
    SCOPED_TRACE(std::to_string(each.kernel_cpus) + " CPUs in the kernel");
    EXPECT_EQ(cpus_in_affinity(kernel_with(each.kernel_cpus, each.allowed)), each.allowed.size());
  }
}

TEST(Cpus, AKernelThatCannotBeAskedTellsNothing) {
  EXPECT_EQ(cpus_in_affinity([](std::size_t, cpu_set_t*) {
              errno = EPERM;
              return -1;
            }),
            0u);
  EXPECT_EQ(cpus_in_affinity([](std::size_t, cpu_set_t*) {
              errno = EINVAL;  // no set is ever large enough
              return -1;
            }),
            0u);
}

}  // namespace
}  // namespace plenvar::posix
