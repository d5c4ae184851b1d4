// What one worker has done and not yet told the scheduler: the entries it
// listed and removed and the calls it made of the volume. A worker tells
// after a call once a control step has passed since it last told, so that
// what it does in a sample is counted in that sample, on a share far away
// too, and the telling costs little next to local calls. Told every eight
// entries instead, on a share 1 ms away a worker kept eight round trips
// untold, the workers a probe up woke were counted late, the probes up were
// lost, and a removal of that share from two CPUs took 2.9 s where it takes
// 1.2 s told within a step.
#ifndef PLENVAR_WORKERS_PROGRESS_TALLY_H_
#define PLENVAR_WORKERS_PROGRESS_TALLY_H_

#include <chrono>
#include <cstdint>

namespace plenvar {

// How often a worker looks whether the controller is due, and the longest
// that a worker keeps what it did untold, but for the call under way: a
// quarter of a sample.
constexpr std::chrono::milliseconds kControlStep{1};

struct progress_tally {
  std::uint64_t listed = 0;
  std::uint64_t removed = 0;
  std::uint64_t calls = 0;
  std::chrono::nanoseconds told_at{};  // on the steady clock

  // Counts a call that ended at `now`; true when the tally is due.
  bool call_made(std::chrono::nanoseconds now) {
    ++calls;
    if (now - told_at < kControlStep) return false;
    told_at = now;
    return true;
  }
  // What was told is no longer to tell.
  void told() { listed = removed = calls = 0; }
};

}  // namespace plenvar

#endif  // PLENVAR_WORKERS_PROGRESS_TALLY_H_
