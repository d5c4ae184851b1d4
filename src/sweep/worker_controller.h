// How many of the sweep's workers run: as many as the filesystem rewards.
//
// Where every call is work for a CPU (a warm cache), one worker per CPU is
// right. Where calls wait (a cold cache, a slow disk, a network share, the
// filter drivers of Windows), more workers keep more calls in flight. Where
// calls contend for the filesystem's own locks and log (removal on xfs and
// btrfs), fewer do more. A blocked worker looks the same in all of these, so
// the controller does not ask why: it watches the entries handled per unit
// of time and climbs towards the count that handles the most. It doubles or
// halves the count, keeps a change only when throughput rose clearly beyond
// noise, and otherwise goes back; after a round that found nothing better it
// waits longer and longer before it tries again.
//
// It only decides; it reads no clock and starts no thread, so it is tested
// with made-up times and throughputs.
#ifndef PLENVAR_SWEEP_WORKER_CONTROLLER_H_
#define PLENVAR_SWEEP_WORKER_CONTROLLER_H_

#include <chrono>
#include <cstdint>

namespace plenvar {

class worker_controller {
 public:
  using duration = std::chrono::nanoseconds;

  // A window in which throughput is measured: it lasts at least `interval`
  // and holds at least `least_entries`, unless it has lasted ten intervals.
  static constexpr duration kInterval = std::chrono::milliseconds(20);
  static constexpr std::uint64_t kLeastEntries = 256;
  // After a change, the workers take a moment to start, wake or park.
  static constexpr duration kSettling = std::chrono::milliseconds(5);
  // A change is kept when it handles this much more than the count before.
  static constexpr double kClearGain = 0.10;
  // A change in throughput at the same count that ends a wait.
  static constexpr double kNewConditions = 0.25;
  // Windows to stay put after a round that found nothing better: the first
  // wait, doubled after each such round up to the last.
  static constexpr unsigned kFirstWait = 8;
  static constexpr unsigned kLongestWait = 64;

  // Starts at `start` workers, never fewer than one nor more than `most`.
  worker_controller(unsigned start, unsigned most);

  // Told the time (on any steady clock) and the entries handled since the
  // sweep began; returns the number of workers to run from now on.
  unsigned update(duration now, std::uint64_t handled);

  unsigned workers() const { return workers_; }

 private:
  void measured(double rate);
  bool try_step();  // to the next count in `up_`'s direction; false at a bound
  void wait_after_round();

  const unsigned most_;
  unsigned workers_;       // running now
  unsigned settled_;       // the count that a trial is compared with
  double settled_rate_ = -1;  // its entries per second; below zero: not yet measured
  bool up_ = true;         // the direction of the next trial
  bool moved_ = false;     // this round kept a change
  unsigned failures_ = 0;  // trials given up in this round
  unsigned wait_ = 0;      // windows still to stay put
  unsigned next_wait_ = kFirstWait;

  bool started_ = false;
  bool settling_ = true;   // the current window is not measured
  duration window_start_{};
  std::uint64_t window_handled_ = 0;
};

}  // namespace plenvar

#endif  // PLENVAR_SWEEP_WORKER_CONTROLLER_H_
