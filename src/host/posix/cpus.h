// How many CPUs the process may run on, on Linux: its affinity mask, in a
// set sized to what the kernel holds, since the fixed cpu_set_t covers only
// 1,024 CPUs and the kernel refuses a smaller set than its own.
#ifndef PLENVAR_HOST_POSIX_CPUS_H_
#define PLENVAR_HOST_POSIX_CPUS_H_

#include <sched.h>

#include <cstddef>
#include <functional>

namespace plenvar::posix {

// Asks the kernel for the mask into a set of `bytes`: sched_getaffinity's
// answer, 0 or -1 with errno set.
using affinity_call = std::function<int(std::size_t bytes, cpu_set_t* set)>;

// The CPUs in the affinity mask, asked with a set that grows until the
// kernel takes it; 0 when it cannot be told.
unsigned cpus_in_affinity(const affinity_call& ask);

}  // namespace plenvar::posix

#endif  // PLENVAR_HOST_POSIX_CPUS_H_
