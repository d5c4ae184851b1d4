// How many workers a sweep starts with, decided before the first helper
// starts from what costs nothing to learn: how long the root's own calls
// took against the CPU they used, and whether the volume is a network's.
// It is the controller's model applied to those calls; the controller then
// confirms or corrects the start with its probes.
#ifndef PLENVAR_WORKERS_FIRST_COUNT_H_
#define PLENVAR_WORKERS_FIRST_COUNT_H_

#include <chrono>

#include "host/host_fs.h"

namespace plenvar {

// The root's identity and listing, timed on the only thread then running.
struct root_calls {
  std::chrono::nanoseconds wall{0};
  std::chrono::nanoseconds cpu{0};  // user and system
};

// As many as would keep the CPUs busy if each worker waited and computed
// as the root's calls did (CPUs x wall / CPU), between 1 and `most`.
unsigned first_worker_count(host_fs::volume_kind volume, root_calls root, unsigned cpus,
                            unsigned most);

}  // namespace plenvar

#endif  // PLENVAR_WORKERS_FIRST_COUNT_H_
