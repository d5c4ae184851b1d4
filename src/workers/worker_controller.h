// How many of the sweep's workers run: as many as the filesystem rewards.
// Throughput (entries handled per second) decides whether a trial of more or
// fewer workers is kept; how long the host's calls take (call_latency.h)
// chooses the next trial, as TCP Vegas reads queueing from delay. The rules,
// their constants and the tests that pin them: README.md beside this file.
//
// It only decides; it reads no clock and starts no thread, so it is tested
// with made-up times, throughputs and latencies.
#ifndef PLENVAR_WORKERS_WORKER_CONTROLLER_H_
#define PLENVAR_WORKERS_WORKER_CONTROLLER_H_

#include <chrono>
#include <cstdint>

#include "workers/call_latency.h"

namespace plenvar {

class worker_controller {
 public:
  using duration = std::chrono::nanoseconds;

  // Throughput is measured over a window of five samples: its rate is
  // their median, and its CPU use the most any sample used, so that a stall
  // of the filesystem (a journal being written out) does not decide. A
  // sample lasts at least `kSample` and holds at least `kLeastEntries`,
  // unless it has lasted ten times as long; a window with such a thin
  // sample, or whose rate is zero, decides nothing.
  //
  // Where workers wait for a directory to visit (a narrow part of the tree:
  // one big directory, a chain), the tree, not the filesystem, limits what
  // they do: such a window says nothing about fewer workers, so no trial of
  // fewer starts from it, and one under way goes back.
  static constexpr duration kSample = std::chrono::milliseconds(4);
  static constexpr int kSamplesPerWindow = 5;
  static constexpr std::uint64_t kLeastEntries = 64;
  // Nothing is measured at first, while the first directories are shared
  // out; so the first window ends some 30 ms into the sweep.
  static constexpr duration kWarmUp = std::chrono::milliseconds(8);
  // After a change, the workers take a moment to start, wake or park (a
  // worker parks once it has swept the directory at hand), and the
  // filesystem to work off what the count before left queued. The settling
  // ends once as many run as wanted, or after the longest settling.
  static constexpr duration kSettling = std::chrono::milliseconds(10);
  static constexpr duration kLongestSettling = std::chrono::milliseconds(30);
  // A trial doubles the workers, or divides them by four: where fewer are
  // better, one or two usually are, and a bold step shows through noise.
  static constexpr unsigned kStepUp = 2;
  static constexpr unsigned kStepDown = 4;
  // Where twice the workers did nearly twice as much, their calls wait each
  // on its own (a share, a cold disk), and the next step up is bolder.
  // So are calls whose latency grew by less than this power of the growth
  // in workers (0: not at all; 1: in proportion).
  static constexpr double kNearlyLinear = 0.6;
  static constexpr double kLatencyFlat = 0.3;
  static constexpr unsigned kBoldStepUp = 4;
  // Only workers each on a CPU less than this share of the time step boldly:
  // calls to a share or a cold disk wait far longer than they compute.
  static constexpr double kBoldShare = 0.15;
  // Calls whose latency grew by more than this power of the growth in
  // workers queue for one resource: more workers only make the queue longer.
  static constexpr double kLatencyQueued = 0.7;
  // Workers each on a CPU less than this share of the time make calls that
  // take twenty times the CPU they use: the next step up goes to as many as
  // would keep the CPUs busy, and such calls are tried with more first.
  static constexpr double kFarCalls = 0.05;
  // More workers are kept when they handle this much more than the count
  // before; fewer, when they handle no less than this much less: as much
  // done with fewer is better, for the CPUs, the filesystem and the handles.
  static constexpr double kClearGain = 0.10;
  static constexpr double kSmallLoss = 0.05;
  // A change in throughput at the same count that ends a hold.
  static constexpr double kNewConditions = 0.5;
  // The share of their CPUs' time that workers use, above which they are
  // busy: where there is a CPU for each, nothing is tried.
  static constexpr double kBusy = 0.85;
  // Removals are what contends (unlinks serialise on the filesystem's locks
  // and log, while listings scale), so where they are at least this share
  // of what is handled and more than two workers mostly wait, fewer are
  // tried first, and more otherwise (two contend the least, and one more
  // shows as soon whether more help). Once a change was kept, a round starts the way it
  // went.
  static constexpr double kRemovalHeavy = 0.25;
  // Below this share of their CPUs, workers are mostly off them: their
  // calls wait on the filesystem.
  static constexpr double kMostlyOffCpu = 0.5;
  // Windows to hold the count after a round that found nothing better: the
  // first hold, doubled after each such round up to the last.
  static constexpr unsigned kFirstHold = 8;
  static constexpr unsigned kLongestHold = 64;

  // Starts at `start` workers, never fewer than one nor more than `most`,
  // on a process that may run on `cpus` CPUs.
  worker_controller(unsigned start, unsigned most, unsigned cpus);

  // Another start, chosen before the first update() from the first calls,
  // which took `took` and used `cpu_used` of the CPU (for the trace).
  void start_at(unsigned start, duration took = {}, duration cpu_used = {});

  // What the sweep has done so far.
  struct progress {
    duration now;           // on any steady clock
    std::uint64_t listed;   // entries listed since the sweep began
    std::uint64_t removed;  // entries removed
    duration cpu_time;      // user and system, of the whole process
    unsigned running;       // workers started and not parked
    unsigned idle = 0;      // of those, workers waiting for a directory to visit
    const call_latency* calls = nullptr;  // how long the host's calls take, if timed
  };

  // Returns the number of workers to run from now on.
  unsigned update(const progress& now);

  // What a window showed and what was decided from it, for a trace of the
  // controller (a build option of the tool). The first is the start, whose
  // latency is how long the first calls took (the root's, before any helper
  // started) and whose CPU use is the CPU time they used over that.
  struct window {
    duration since_start;  // since the first update()
    unsigned wanted;       // the count decided, from now on
    unsigned running;      // workers running as the window ended
    double rate;           // entries handled per second, the samples' median
    double cpu;            // the share of their CPUs the workers used, the median sample
    double cpu_peak;       // the same, the busiest sample
    double latency;        // the median call in seconds; zero: not timed
    const char* decision;  // one word: what was decided, and why
  };
  // How many windows have been decided (the start counts), and the last.
  std::uint64_t windows_decided() const { return windows_decided_; }
  const window& last_window() const { return last_window_; }

 private:
  static std::uint64_t handled(const progress& at) { return at.listed + at.removed; }
  // `busy`: the share of their CPUs that the workers used in the busiest
  // sample of the window; `mostly_busy`, in the median one.
  // Returns the decision, in a word.
  const char* measured(double rate, double busy, double mostly_busy, double removing,
                       bool some_idle, double latency, bool thin);
  // The share of its CPU's time that each worker used, from the share of
  // their CPUs' time that all used.
  double per_worker(double busy) const;
  bool far_calls(double busy) const;  // for workers using this share of their CPUs
  bool can_step(bool up) const;
  // To the next count in `up_`'s direction (up: to `up_to`, where that is
  // above the count now, in place of the factor); false at a bound.
  bool try_step(unsigned up_to = 0);
  const char* trial() const { return up_ ? "more" : "fewer"; }  // the one try_step() began
  void hold_after_round();

  const unsigned most_;
  const unsigned cpus_;
  unsigned workers_;          // running now
  unsigned settled_;          // the count that a trial is compared with
  double settled_rate_ = -1;  // its entries per second; below zero: not yet measured
  double settled_latency_ = 0;  // the median call there, in seconds; zero: not known
  bool queued_ = false;       // calls were seen to queue: rounds start with fewer
  double least_latency_ = 0;  // the least median call seen in these conditions
  unsigned step_down_to_ = 0;  // where calls queue, the next trial of fewer; else a quarter
  bool up_ = true;            // the direction of the next trial
  unsigned step_up_ = kStepUp;  // the factor of the next trial up
  bool moved_ = false;        // this round kept a change
  bool moved_before_ = false;  // some round did
  unsigned failures_ = 0;     // trials given up in this round
  unsigned hold_ = 0;         // windows still to hold the count
  unsigned next_hold_ = kFirstHold;

  bool thin_ = false;         // the window holds a thin sample
  bool some_idle_ = false;  // some worker was idle, waiting for work, during the window
  bool started_ = false;
  bool measured_once_ = false;
  bool settling_ = true;  // the time since `sample_start_` is not measured
  progress window_start_{}, sample_start_{};
  std::uint64_t latency_mark_ = 0;  // calls timed before it belong to earlier windows
  int samples_ = 0;
  double sample_rates_[kSamplesPerWindow] = {};
  double sample_busy_[kSamplesPerWindow] = {};  // the share of their CPUs' time used
  duration start_time_{};
  duration first_calls_took_{}, first_calls_cpu_{};
  std::uint64_t windows_decided_ = 0;
  window last_window_{};
};

}  // namespace plenvar

#endif  // PLENVAR_WORKERS_WORKER_CONTROLLER_H_
