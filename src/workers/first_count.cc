#include "workers/first_count.h"

#include <algorithm>

namespace plenvar {
namespace {

// Calls that take this many times the CPU they use wait far away: calls
// answered from a local cache use about all the time they take. Far below
// the controller's own mark (kFarCalls), as the root's few calls carry the
// CPU of the sweep's start: a share 1 ms away took 2.9 ms against 120 to
// 175 us, one 200 us away 1.2 to 1.5 ms against 100 to 170 us.
constexpr double kFarRatio = 4;
// A network filesystem whose root came from the client's cache starts at
// this many a CPU.
constexpr double kNetworkPerCpu = 10;
// Below this, a root's calls are too few to tell a wait from being
// scheduled out: a local root lists in tens of microseconds.
constexpr std::chrono::microseconds kLeastFarWait{500};
// Removals that serialise on the volume's log gain nothing past one or two.
constexpr unsigned kSerialisingStart = 2;

}  // namespace

unsigned first_worker_count(host_fs::volume_kind volume, root_calls root, unsigned cpus,
                            unsigned most) {
  cpus = std::max(1u, cpus);
  most = std::max(1u, most);
  const double wall = std::chrono::duration<double>(root.wall).count();
  const double cpu = std::chrono::duration<double>(root.cpu).count();
  const bool waited_far = root.wall >= kLeastFarWait && wall >= kFarRatio * cpu;
  double count = cpus;
  if (waited_far) {
    // As many as keep the CPUs busy if each uses what the root's calls did.
    count = cpu > 0 ? cpus * wall / cpu : most;
  } else if (volume == host_fs::volume_kind::network) {
    count = kNetworkPerCpu * cpus;  // whose root came from the client's cache
  } else if (volume == host_fs::volume_kind::serialising) {
    count = std::min(kSerialisingStart, cpus);
  }
  return static_cast<unsigned>(std::clamp(count, 1.0, static_cast<double>(most)));
}

}  // namespace plenvar
