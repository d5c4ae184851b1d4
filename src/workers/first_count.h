// How many workers a sweep starts with, decided before the first helper
// starts from what costs nothing to learn: what kind of volume the root is
// on, and how long the root's own calls took against the CPU they used. The
// controller then confirms or corrects the start with its trials.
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

// Calls far away (a network filesystem by its kind, or root calls that
// waited many times the CPU they used: a share, a cold disk, a FUSE server)
// start at as many as would keep the CPUs busy; volumes whose removals
// serialise on their own log, at two; any other, one a CPU. Between 1 and
// `most`.
unsigned first_worker_count(host_fs::volume_kind volume, root_calls root, unsigned cpus,
                            unsigned most);

}  // namespace plenvar

#endif  // PLENVAR_WORKERS_FIRST_COUNT_H_
