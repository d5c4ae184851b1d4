#include "workers/first_count.h"

#include <algorithm>

namespace plenvar {
namespace {

// Below this, the root's few calls are too short to tell a wait from being
// scheduled out (a local root lists in tens of microseconds, a time slice
// is some milliseconds), and the start is one a CPU.
constexpr std::chrono::microseconds kLeastWait{500};
// A network volume whose root came from the client's cache says nothing of
// the round trip behind it: it starts as if each entry waited one LAN round
// trip (about 200 us) for every 20 us of CPU that a local entry takes.
constexpr double kNetworkPerCpu = 10;

}  // namespace

unsigned first_worker_count(host_fs::volume_kind volume, root_calls root, unsigned cpus,
                            unsigned most) {
  cpus = std::max(1u, cpus);
  most = std::max(1u, most);
  const double wall = std::chrono::duration<double>(root.wall).count();
  const double cpu = std::chrono::duration<double>(root.cpu).count();
  // The controller's law on what is known before any helper runs: the
  // volume serves B x T at once, T the time an entry took, and B at most
  // what the CPUs allow, CPUs / CPU an entry.
  double count = cpus;
  if (root.wall >= kLeastWait) {
    count = cpu > 0 ? std::max<double>(cpus, cpus * wall / cpu) : most;
  } else if (volume == host_fs::volume_kind::network) {
    count = kNetworkPerCpu * cpus;
  }
  return static_cast<unsigned>(std::clamp(count, 1.0, static_cast<double>(most)));
}

}  // namespace plenvar
