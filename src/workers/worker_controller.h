// How many of the sweep's workers run: as many as the volume serves at once.
// By Little's law, workers that make X calls a second while w of them work
// take w / X of a worker's time a call; the volume serves B x T at once, B
// the most calls a second it gave and T the least time a call took. The
// controller measures both at the count it runs and at a probe above or
// below it, and runs at their product. The model, its constants
// and the tests that pin each rule: README.md beside this file.
//
// It only decides; it reads no clock and starts no thread, so it is tested
// with made-up times and throughputs.
#ifndef PLENVAR_WORKERS_WORKER_CONTROLLER_H_
#define PLENVAR_WORKERS_WORKER_CONTROLLER_H_

#include <chrono>
#include <cstdint>

namespace plenvar {

class worker_controller {
 public:
  using duration = std::chrono::nanoseconds;

  // A window is five samples, each of at least `kSample` and a fifth of
  // `kLeastCalls`; its rate is their median, so that a moment unlike the
  // rest in two of them (a stall while a journal is written out, a burst
  // from a client's cache) does not decide. Four milliseconds hold
  // hundreds of local calls and a few round trips to a share; five is
  // the fewest whose median outvotes two.
  static constexpr duration kSample = std::chrono::milliseconds(4);
  static constexpr int kSamplesPerWindow = 5;
  // How far two windows at one count differ on noise alone: a change of
  // count that the model asks for is made only beyond it. Seen: removal on
  // ext4 at two workers, windows of 271,000 to 306,000 entries a second,
  // within 6% of their middle.
  static constexpr double kNoise = 0.10;
  // Counting alone moves a count of k calls by about its square root: a
  // window of 1 / kNoise^2 calls keeps that below kNoise.
  static constexpr std::uint64_t kLeastCalls =
      static_cast<std::uint64_t>(1 / (kNoise * kNoise) + 0.5);
  // A probe doubles the workers or halves them: the smallest change whose
  // effect on the rate stands out of kNoise wherever the count matters
  // (twice the workers on calls that wait do twice as much).
  static constexpr double kProbeGain = 2;
  // Windows to hold the count after a round whose probes found nothing
  // better, doubled after each such round: a lost probe costs at most a
  // window's work, so a hold of 64 keeps that under 1% of the sweep.
  static constexpr unsigned kFirstHold = 8;
  static constexpr unsigned kLongestHold = 64;

  // Starts at `start` workers, never fewer than one nor more than `most`,
  // on a process that may run on `cpus` CPUs.
  worker_controller(unsigned start, unsigned most, unsigned cpus);

  // Another start, chosen before the first update() from the first calls,
  // which took `took` and used `cpu_used` of the CPU, on a volume whose
  // removals serialise on its own log or not (xfs, btrfs).
  void start_at(unsigned start, duration took = {}, duration cpu_used = {},
                bool removals_serialise = false);

  // What the sweep has done so far.
  struct progress {
    duration now;           // on any steady clock
    std::uint64_t listed;   // entries listed since the sweep began
    std::uint64_t removed;  // entries removed
    // Calls made of the volume: the unit of its work. An entry may cost none
    // (a file listed with others) or several (a directory opened, listed
    // and closed), and a window's mix of them is the tree's, not the count's.
    std::uint64_t calls;
    duration cpu_time;      // user and system, of the whole process
    unsigned running;       // workers started and not parked
    unsigned idle = 0;      // of those, workers waiting for a directory to visit
  };

  // Returns the number of workers to run from now on.
  unsigned update(const progress& now);

  // What a window showed and what was decided from it, for a trace of the
  // controller (a build option of the tool). The first is the start, whose
  // call time is how long the first calls took (the root's, before any
  // helper started) and whose CPU use is the CPU time they used over that.
  struct window {
    duration since_start;  // since the first update()
    unsigned wanted;       // the count decided, from now on
    unsigned running;      // workers running as the window ended
    double rate;           // entries handled per second, over the window
    double calls;          // calls made per second, the samples' median
    double cpu;            // the share of their CPUs the workers used
    double call_time;      // seconds of a worker's time a call took
    double served;         // how many the volume serves at once, by the model
    const char* decision;  // one word: what was decided, and why
  };
  // How many windows have been decided (the start counts), and the last.
  std::uint64_t windows_decided() const { return windows_decided_; }
  const window& last_window() const { return last_window_; }

 private:
  // What one window measured, at one count.
  struct measure {
    unsigned count = 0;       // the workers wanted
    double working = 0;       // the workers at work, on average: parking takes a moment
    double rate = 0;          // calls a second
    double call_time = 0;     // seconds of a worker's time a call
    double two_best = 0;      // calls a second that the two best samples reached
    double removing = 0;      // the share of entries handled that were removed
    double cpus_used = 0;     // CPUs busy, on average
    bool some_idle = false;   // some worker waited for a directory to visit
  };
  static std::uint64_t handled(const progress& at) { return at.listed + at.removed; }
  // Returns the decision, in a word; `served` is set to the model's count.
  const char* decide(const measure& now, double& served);
  // The count a probe in that direction goes to; the count now where there
  // is none.
  unsigned probe_count(bool up) const;
  // Begins a probe in that direction, or the other if `either`; returns the
  // decision, or nullptr where there is no probe to make.
  const char* begin_probe(bool up, bool either);
  // Whether `fewer` workers might do as much as the base's did.
  bool fewer_could_do_as_much(unsigned fewer) const;
  void hold_after_round();

  const unsigned most_;
  const unsigned cpus_;
  unsigned workers_;        // wanted from now on
  double least_call_time_ = 0;  // the least any window's calls took; 0: no window yet
  measure base_;            // the last window at the count the sweep settled on
  bool removals_serialise_ = false;
  bool probing_ = false;    // the window under way is a probe's
  bool measured_again_ = false;  // the probe under way lost a window to a stall
  unsigned lost_ = 0;       // probes lost in this round
  unsigned hold_ = 0;       // windows still to hold the count
  bool after_bound_ = false;  // the count was just found between base and probe
  bool up_only_ = false;    // the round began at once after a bound, and goes up only
  unsigned next_hold_ = kFirstHold;

  bool started_ = false;
  bool some_idle_ = false;  // some worker waited for work during the window
  progress window_start_{}, sample_start_{}, last_{};
  double working_seconds_ = 0;  // worker-seconds of the window
  int samples_ = 0;
  double sample_rates_[kSamplesPerWindow] = {};
  duration start_time_{};
  duration first_calls_took_{}, first_calls_cpu_{};
  std::uint64_t windows_decided_ = 0;
  window last_window_{};
};

}  // namespace plenvar

#endif  // PLENVAR_WORKERS_WORKER_CONTROLLER_H_
