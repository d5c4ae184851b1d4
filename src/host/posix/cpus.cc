#include "host/posix/cpus.h"

#include <cerrno>
#include <memory>

namespace plenvar::posix {

unsigned cpus_in_affinity(const affinity_call& ask) {
  // The kernel's own mask may be larger than any CPU count user space sees
  // (nr_cpu_ids is fixed at boot): EINVAL says the set was too small.
  constexpr std::size_t kMostCpus = std::size_t{1} << 22;
  const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
  for (std::size_t cpus = 1024; cpus <= kMostCpus; cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(cpus), free_set);
    if (!set) return 0;
    CPU_ZERO_S(bytes, set.get());
    if (ask(bytes, set.get()) == 0) return static_cast<unsigned>(CPU_COUNT_S(bytes, set.get()));
    if (errno != EINVAL) return 0;
  }
  return 0;
}

}  // namespace plenvar::posix
