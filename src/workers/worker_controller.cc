#include "workers/worker_controller.h"

#include <algorithm>
#include <cmath>

namespace plenvar {
namespace {

double seconds(worker_controller::duration time) {
  return std::chrono::duration<double>(time).count();
}

// What a probe's window showed against its base's.
struct verdict {
  double served;  // how many the volume serves at once, by the model
  bool whole;     // as much as the probe asked
  bool moved;     // more than the base, though less than in proportion
  bool won() const { return whole || moved; }
};

}  // namespace

worker_controller::worker_controller(unsigned start, unsigned most, unsigned cpus)
    : most_(std::max(1u, most)), cpus_(std::max(1u, cpus)), workers_(std::clamp(start, 1u, most_)) {}

void worker_controller::start_at(unsigned start, duration took, duration cpu_used,
                                 bool removals_serialise) {
  if (started_) return;
  removals_serialise_ = removals_serialise;
  workers_ = std::clamp(start, 1u, most_);
  first_calls_took_ = took;
  first_calls_cpu_ = cpu_used;
}

unsigned worker_controller::update(const progress& now) {
  if (!started_) {
    started_ = true;
    window_start_ = sample_start_ = last_ = now;
    start_time_ = now.now;
    // The root's calls, made by one worker alone, for the trace: what the
    // first count was chosen from.
    const double took = seconds(first_calls_took_);
    const double cpu = took > 0 ? seconds(first_calls_cpu_) / took : 0;
    const double call_time = now.calls > 0 ? took / static_cast<double>(now.calls) : 0;
    last_window_ = {duration::zero(), workers_, now.running, 0, 0, cpu, call_time,
                    double(workers_), "start"};
    ++windows_decided_;
    return workers_;
  }
  // Worker-seconds, by the count at each update: Little's law wants the
  // mean number at work.
  working_seconds_ += seconds(now.now - last_.now) * now.running;
  last_ = now;
  some_idle_ = some_idle_ || now.idle > 0;
  const std::uint64_t calls = now.calls - sample_start_.calls;
  const duration elapsed = now.now - sample_start_.now;
  if (elapsed < kSample || calls * kSamplesPerWindow < kLeastCalls) return workers_;
  sample_rates_[samples_++] = static_cast<double>(calls) / seconds(elapsed);
  sample_start_ = now;
  if (samples_ < kSamplesPerWindow) return workers_;

  std::sort(sample_rates_, sample_rates_ + kSamplesPerWindow);
  const double span = seconds(now.now - window_start_.now);
  const double cpus_busy = seconds(now.cpu_time - window_start_.cpu_time) / span;
  const double window_entries = static_cast<double>(handled(now) - handled(window_start_));
  measure measured;
  measured.count = workers_;
  measured.working = working_seconds_ / span;
  measured.rate = sample_rates_[kSamplesPerWindow / 2];
  measured.call_time = measured.working / measured.rate;
  measured.two_best = sample_rates_[kSamplesPerWindow - 2];
  measured.removing =
      window_entries > 0 ? static_cast<double>(now.removed - window_start_.removed) / window_entries
                         : 0;
  measured.cpus_used = cpus_busy;
  measured.some_idle = some_idle_;
  double served = 0;
  const char* decision = decide(measured, served);
  if (least_call_time_ == 0 || measured.call_time < least_call_time_) {
    least_call_time_ = measured.call_time;
  }
  last_window_ = {now.now - start_time_, workers_, now.running, window_entries / span,
                  measured.rate, cpus_busy / std::min(measured.count, cpus_), measured.call_time,
                  served, decision};
  ++windows_decided_;
  window_start_ = now;
  working_seconds_ = 0;
  samples_ = 0;
  some_idle_ = false;
  return workers_;
}

const char* worker_controller::decide(const measure& now, double& served) {
  if (!probing_) {
    served = now.rate * now.call_time;
    base_ = now;
    const bool after_bound = after_bound_;
    after_bound_ = false;
    // Removals on a volume that serialises them on its own log (xfs,
    // btrfs) queue for it one at a time, whatever the count: one worker
    // keeps it busy. Their pace there swings by half and more from one
    // window to the next as the log is written out, more than a probe
    // shows through, so the volume's kind says it, not the windows. Its
    // listings scale, and a walk there climbs again by its probes.
    if (removals_serialise_ && workers_ > 1 && now.removing >= kNoise) {
      workers_ = 1;
      hold_after_round();
      return "serialised";
    }
    // Calls that take twice as long as the least that any window's took
    // queue for something (Vegas reads a queue from delay the same way): a
    // round there starts with fewer. The first round has nothing to compare
    // with, and starts with more.
    const bool queueing = least_call_time_ > 0 && now.call_time > kProbeGain * least_call_time_;
    // A count found between base and probe is tried again at once where
    // its calls do not queue: the rate may grow by degrees (a cold disk, as
    // its queue and the CPUs fill), and the next probe up finds more. Where
    // they queue, the bound is a queue's, and the count holds.
    const bool try_again = after_bound && !queueing;
    if (hold_ > 0 && !try_again) {
      --hold_;
      return "hold";
    }
    hold_ = 0;
    // A round at once after a bound goes up only: the base below the
    // bound did less already, and fewer than the bound would do less yet.
    up_only_ = try_again;
    if (const char* probe = begin_probe(!queueing, !up_only_)) return probe;
    hold_after_round();
    return "only-count";
  }

  // The window of a probe.
  const unsigned before = base_.count, probe = now.count;
  // Workers no longer wanted park only between directories, which on a
  // share far away or on removals that queue can take a while: fewer are
  // judged once they are as few as asked, or fewer than before by more
  // than two windows' noise can hide, and by the workers at work then.
  const bool still_parking = probe < before && now.working > probe * (1 + kNoise);
  if (still_parking && now.working > base_.working * (1 - 2 * kNoise)) {
    return "parking";
  }
  const bool up = probe > before;
  // Where workers waited for a directory to visit, the tree, not the
  // volume, limited what was done: such a window, the base's or the
  // probe's, says nothing of fewer.
  const bool judged = up || !(base_.some_idle || now.some_idle);
  const double tried = now.working, had = base_.working;
  // The volume's bottleneck rate is the more that either count got, its
  // call time (Little's law) the less that either took, and it serves
  // their product at once.
  const auto judge = [&](double base_rate, double rate) {
    const double at_once = std::max(base_rate, rate) *
                           std::min(base_.working / base_rate, now.working / rate);
    const bool whole = up ? at_once >= tried * (1 - kNoise) : at_once <= tried * (1 + kNoise);
    // Fewer that did less, though less than in proportion, are not kept:
    // where each worker more costs all of them a little (locks, caches),
    // the least call time lies at the fewest, and the product would always
    // ask for fewer than do the most.
    const bool moved = up && at_once > had * (1 + kNoise);
    return verdict{at_once, whole, moved};
  };
  const verdict by_median = judge(base_.rate, now.rate);
  served = by_median.served;
  // A stall of three samples decides a window by its median (a share
  // that answered a fifth as fast for 12 ms, at the same places of its
  // tree whatever the count). A probe lost so is measured once more:
  // where its window's samples disagree beyond the noise, and the two
  // best of each window's would have won it. A count that does less does
  // so in every sample, and a window with workers waiting for work shows
  // the tree's pace, not the volume's.
  const bool lost = judged && !by_median.won();
  if (lost && !measured_again_ &&
      !now.some_idle &&
      now.two_best > now.rate * (1 + kNoise) &&
      judge(base_.two_best, now.two_best).won()) {
    measured_again_ = true;
    return "again";
  }
  probing_ = false;
  const bool whole = by_median.whole, moved = by_median.moved;
  if (judged && whole) {
    // As much as the probe asked: the volume may serve more yet (or fewer
    // do as much), and the next probe goes on the same way.
    base_ = now;
    // Fewer judged while some of the others still parked did as much at
    // the count then at work: that count is the base, and the next probe
    // halves it. Halving the count asked instead would keep, or go back
    // to, a count that no window measured.
    if (still_parking) {
      workers_ = base_.count = static_cast<unsigned>(std::lround(now.working));
    }
    lost_ = 0;
    next_hold_ = kFirstHold;
    if (begin_probe(up, false) != nullptr) return up ? "kept-more" : "kept-fewer";
    hold_after_round();
    return "kept";
  }
  if (judged && moved) {
    // Between the two: the volume's own bound, found.
    const double lower = std::min(before, probe) + 1.0, upper = std::max(before, probe) - 1.0;
    workers_ = static_cast<unsigned>(std::clamp(std::round(served), lower, std::max(lower, upper)));
    next_hold_ = kFirstHold;
    hold_after_round();
    after_bound_ = true;
    return "kept";
  }
  workers_ = before;
  if (!judged) {
    hold_after_round();
    return "back-tree-idle";
  }
  if (++lost_ < 2 && !up_only_) {
    if (const char* other = begin_probe(!up, false)) return other;
  }
  hold_after_round();
  return "back";
}

unsigned worker_controller::probe_count(bool up) const {
  const double count = workers_;
  if (up) return static_cast<unsigned>(std::min(count * kProbeGain, static_cast<double>(most_)));
  return static_cast<unsigned>(std::max(1.0, std::floor(count / kProbeGain)));
}

const char* worker_controller::begin_probe(bool up, bool either) {
  for (const bool way : {up, !up}) {
    if (way != up && !either) break;
    const unsigned probe = probe_count(way);
    if (probe == workers_) continue;
    if (!way && !fewer_could_do_as_much(probe)) continue;
    probing_ = true;
    measured_again_ = false;
    workers_ = probe;
    return way ? "more" : "fewer";
  }
  return nullptr;
}

bool worker_controller::fewer_could_do_as_much(unsigned fewer) const {
  // Workers that each keep a CPU busy wait for nothing but the CPUs, and
  // a call takes the CPU time it takes at any count: fewer do as much
  // only where they would still have the CPUs that the calls use now.
  const double cpus_at_work = std::min(base_.working, static_cast<double>(cpus_));
  const bool each_on_a_cpu = base_.cpus_used >= cpus_at_work * (1 - kNoise);
  return !each_on_a_cpu || std::min(fewer, cpus_) * (1 + kNoise) >= base_.cpus_used;
}

void worker_controller::hold_after_round() {
  hold_ = next_hold_;
  next_hold_ = std::min(2 * next_hold_, kLongestHold);
  lost_ = 0;
}

}  // namespace plenvar
