// How the directory handles (descriptors on POSIX hosts) that the process
// may still open are shared out in a sweep. The budget's invariant:
//
//   kSpareHandles + 1 + kHandlesPerWorker * most_workers + kept limit
//     <= the handles free at the start
//
// whenever that many are free as one worker needs (kSpareHandles + 1 +
// kHandlesPerWorker): some are left to the C library and the sanitizers'
// runtimes, one is the root's, each worker holds at most kHandlesPerWorker
// at a time, and the directories keep at most the kept limit to come back
// to. fit_handle_budget() makes the sum fit; directory_tree keeps the kept
// ones within their limit by giving handles up past the thresholds of
// kept_handle_limits. Two kinds are reckoned apart, as they can never be
// given up: the root's (the one above), and those of directories without
// an identity, which could not be proved the same when reopened.
#ifndef PLENVAR_SWEEP_HANDLE_BUDGET_H_
#define PLENVAR_SWEEP_HANDLE_BUDGET_H_

#include <cstddef>
#include <optional>

namespace plenvar {

// Handles that each worker may hold beyond the kept ones: the one it lists
// or opens, and two kept beyond the limit for a moment: the directory it
// listed last, until it has opened a subdirectory through it, or the one it
// reopened, and on the way to that one, the step before.
constexpr std::size_t kHandlesPerWorker = 3;
// Left for the C library and the sanitizers' runtimes.
constexpr std::size_t kSpareHandles = 4;
// The most workers there may be: past the CPUs, workers only help while
// calls wait, and then as many as keep calls in flight, whatever the CPUs
// (a share 1 ms away wants a hundred), within half the handles, so that
// plenty stay for directories to keep.
constexpr unsigned kMostWorkers = 128;

struct handle_budget {
  unsigned start_workers = 1;
  unsigned most_workers = 1;
  std::size_t kept_limit = 0;  // handles kept by directories to come back to
};

// With `fixed_workers` (nonzero), that many all along, as far as the handles
// allow; otherwise one per CPU of `cpus` to start with, up to kMostWorkers
// while those beyond the CPUs take at most half of the handles. The kept
// limit is `kept` where given, else what the workers leave.
handle_budget fit_handle_budget(std::size_t free_handles, unsigned fixed_workers, unsigned cpus,
                                std::optional<std::size_t> kept);

// The thresholds on the handles that directories keep, all from the limit.
// In a walk that goes deep first the oldest kept handle is needed last, so
// handles are given up oldest first, and the cheap to get back first.
struct kept_handle_limits {
  explicit kept_handle_limits(std::size_t limit)
      : most(limit), led_back_most(limit - limit / 4), offered_from(led_back_most / 2) {}

  // Past it, any idle directory gives its handle up, the oldest first; one
  // that must then be reopened from above costs an open a level.
  const std::size_t most;
  // Past three quarters of it, idle directories that a step up from a
  // subdirectory leads back to give theirs up: one open gets each back. The
  // last quarter is the room kept for those before the costly ones go.
  const std::size_t led_back_most;
  // Past half of that, every directory that gains a handle is queued, the
  // oldest first, so that the queue holds the oldest by the time handles
  // are given up.
  const std::size_t offered_from;
};

}  // namespace plenvar

#endif  // PLENVAR_SWEEP_HANDLE_BUDGET_H_
