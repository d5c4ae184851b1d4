#include "workers/worker_controller.h"

#include <algorithm>
#include <cmath>

namespace plenvar {

worker_controller::worker_controller(unsigned start, unsigned most, unsigned cpus)
    : most_(std::max(1u, most)),
      cpus_(std::max(1u, cpus)),
      workers_(std::clamp(start, 1u, most_)),
      settled_(workers_) {}

void worker_controller::start_at(unsigned start, duration took, duration cpu_used) {
  if (started_) return;
  workers_ = settled_ = std::clamp(start, 1u, most_);
  first_calls_took_ = took;
  first_calls_cpu_ = cpu_used;
}

unsigned worker_controller::update(const progress& now) {
  if (!started_) {
    started_ = true;
    window_start_ = sample_start_ = now;
    start_time_ = now.now;
    const double took = std::chrono::duration<double>(first_calls_took_).count();
    const double cpu = took > 0 ? std::chrono::duration<double>(first_calls_cpu_).count() / took : 0;
    last_window_ = {duration::zero(), workers_, now.running, 0, cpu, cpu, took, "start"};
    ++windows_decided_;
    return workers_;
  }
  const duration elapsed = now.now - sample_start_.now;
  if (settling_) {
    if (elapsed < (measured_once_ ? kSettling : kWarmUp)) return workers_;
    if (now.running != workers_ && elapsed < kLongestSettling) return workers_;
    measured_once_ = true;
    settling_ = false;
    window_start_ = sample_start_ = now;
    if (now.calls != nullptr) now.calls->median_since(latency_mark_);  // calls of the count before
    samples_ = 0;
    return workers_;
  }
  some_idle_ = some_idle_ || now.idle > 0;
  const std::uint64_t entries = handled(now) - handled(sample_start_);
  if (elapsed < kSample) return workers_;
  const auto seconds = [](duration time) { return std::chrono::duration<double>(time).count(); };
  const double busy_now = seconds(now.cpu_time - sample_start_.cpu_time) / seconds(elapsed) /
                          std::min(workers_, cpus_);
  // At a settled count, a sample of calls far away (a share, a cold disk)
  // ends on time however thin: it can only lead to a bold step, which the
  // next window confirms. A trial's samples are never thin by choice.
  const bool far = entries > 0 && workers_ == settled_ && far_calls(busy_now);
  if (entries < kLeastEntries && elapsed < 10 * kSample && !far) return workers_;
  thin_ = thin_ || entries < kLeastEntries;
  sample_rates_[samples_] = static_cast<double>(entries) / seconds(elapsed);
  sample_busy_[samples_] = busy_now;
  ++samples_;
  sample_start_ = now;
  if (samples_ < kSamplesPerWindow) return workers_;

  // A stall, in which every worker waits, decides neither: the rate is the
  // median of the samples, and the workers were busy if they were in any.
  // Only workers busy in most samples keep their CPUs busy, though: one
  // sample of work from the cache between calls that wait is not that.
  std::nth_element(sample_rates_, sample_rates_ + kSamplesPerWindow / 2,
                   sample_rates_ + kSamplesPerWindow);
  const double rate = sample_rates_[kSamplesPerWindow / 2];
  const double busy = *std::max_element(sample_busy_, sample_busy_ + kSamplesPerWindow);
  std::nth_element(sample_busy_, sample_busy_ + kSamplesPerWindow / 2,
                   sample_busy_ + kSamplesPerWindow);
  const double mostly_busy = sample_busy_[kSamplesPerWindow / 2];
  const std::uint64_t window_entries = handled(now) - handled(window_start_);
  const double removing = window_entries == 0 ? 0
                          : static_cast<double>(now.removed - window_start_.removed) /
                                static_cast<double>(window_entries);
  const double latency =
      now.calls == nullptr ? 0 : seconds(now.calls->median_since(latency_mark_));
  const unsigned before = workers_;
  const char* decision = rate > 0 ? measured(rate, busy, mostly_busy, removing, some_idle_,
                                             latency, thin_)
                                  : "nothing-done";
  last_window_ = {now.now - start_time_, workers_, now.running, rate, mostly_busy, busy, latency,
                  decision};
  ++windows_decided_;
  window_start_ = sample_start_ = now;
  samples_ = 0;
  thin_ = some_idle_ = false;
  settling_ = workers_ != before;
  return workers_;
}

double worker_controller::per_worker(double busy) const {
  return busy * std::min(workers_, cpus_) / workers_;
}

bool worker_controller::far_calls(double busy) const {
  return busy < kMostlyOffCpu && per_worker(busy) < kFarCalls;
}

const char* worker_controller::measured(double rate, double busy, double mostly_busy,
                                        double removing, bool some_idle, double latency,
                                        bool thin) {
  // How many workers would keep every CPU busy if their calls waited each
  // on its own.
  const double share = per_worker(busy);
  const double filling = share > 0 ? cpus_ / share : static_cast<double>(most_);
  const bool far = far_calls(mostly_busy);
  // A thin window can only start a bold step towards filling the CPUs; at
  // the settled count it still counts towards a hold.
  if (thin && !(far && workers_ == settled_ && hold_ == 0 && failures_ == 0 && !queued_ &&
                workers_ < most_)) {
    if (workers_ == settled_ && hold_ > 0) --hold_;
    return "thin";
  }
  const auto fill_step = [&] {
    return static_cast<unsigned>(std::clamp(filling / workers_, static_cast<double>(kStepUp),
                                            static_cast<double>(most_)));
  };
  // The least latency is that of calls that wait: where the workers kept
  // their CPUs busy, the calls were answered from a cache (a share's client
  // holds some), and say nothing of how many the server wants in flight.
  const bool off_cpu = mostly_busy < kMostlyOffCpu;
  if (latency > 0 && off_cpu && (least_latency_ == 0 || latency < least_latency_)) {
    least_latency_ = latency;
  }
  if (workers_ < settled_ && some_idle) {
    workers_ = settled_;  // fewer, where the tree leaves some idle: no conclusion
    hold_after_round();
    return "back-tree-idle";
  }
  if (workers_ != settled_) {  // the window of a trial
    // How latency grew with the count, as a power of the growth in workers:
    // about 0 where calls wait each on its own, 1 where they queue.
    const bool latency_known = latency > 0 && settled_latency_ > 0;
    const double growth =
        latency_known ? std::log(latency / settled_latency_) /
                            std::log(static_cast<double>(workers_) / settled_)
                      : 0.5;
    // More workers are kept only if their calls did not merely queue:
    // throughput that rose while every call took longer in proportion is
    // noise, which the next stall takes back. Fewer workers that mostly
    // wait are kept only if their calls did not take as long as before:
    // fewer calls in flight that each wait as long do less, whatever a
    // window caught while the tree was still opening up or the workers no
    // longer wanted were still at work. Workers each busy for a larger share
    // of the time (removals on a local disk) make calls that take about as
    // long at any count, and there throughput alone decides.
    const bool queues = latency_known && growth > kLatencyQueued;
    const bool latency_flat = latency_known && growth < kLatencyFlat;
    // More workers whose calls wait far away (each on its CPU less than
    // kFarCalls of the time) and took as long, while their CPUs were not
    // busy and none waited for work, have more calls in flight, each as
    // quick: they do more, whatever a window caught (a few hundred entries
    // swing by half from one window to the next). Not so where calls are
    // local: on xfs the median removal takes as long at any count, and the
    // waits on the filesystem's own work hide in the slowest few.
    const bool better = workers_ > settled_
                            ? (rate > settled_rate_ * (1 + kClearGain) && !queues) ||
                                  (latency_flat && per_worker(mostly_busy) < kFarCalls &&
                                   mostly_busy < kBusy && !some_idle)
                            : rate >= settled_rate_ * (1 - kSmallLoss) &&
                                  !(latency_flat && per_worker(mostly_busy) < kBoldShare);
    if (better) {
      // Workers that mostly wait, each on its CPU for a small share of the
      // time, and did nearly in proportion to their number or whose calls
      // took as long: their calls wait each on its own, and the next step is
      // bold, to as many as would fill the CPUs. Workers each busy for a
      // larger share (removals on a local disk, whose locks and log a window
      // of noise can hide) step as usual.
      const bool independent =
          workers_ > settled_ && busy < kMostlyOffCpu && per_worker(mostly_busy) < kBoldShare &&
          (latency_flat ||
           rate > settled_rate_ * (1 + kNearlyLinear * static_cast<double>(workers_ - settled_) /
                                           settled_));
      step_up_ = independent ? std::max(kBoldStepUp, fill_step()) : kStepUp;
      settled_ = workers_;
      settled_rate_ = rate;
      settled_latency_ = latency;
      moved_ = moved_before_ = true;
      next_hold_ = kFirstHold;
      if (try_step()) return up_ ? "kept-more" : "kept-fewer";  // on as long as it pays
      hold_after_round();
      return "kept";
    }
    // Calls that took longer in proportion to the workers queue, whether
    // more were tried or fewer: fewer are tried next, even after a trial of
    // fewer, since one stall can hide what they do.
    if (queues) queued_ = true;
    workers_ = settled_;
    settled_rate_ = -1;  // measured anew before the next trial
    step_up_ = kStepUp;
    // Back where it came from, the other way is known to be worse, if
    // there is another way.
    if (!moved_ && ++failures_ < 2) up_ = queued_ ? false : !up_;
    if (moved_ || failures_ == 2 || !can_step(up_)) hold_after_round();
    return "back";
  }
  // Throughput at the same count moved by far more than noise: the sweep
  // has reached another kind of tree, or the system's load changed. The
  // next trial is judged against the window after this one: this one may
  // have caught a moment in which the filesystem slowed (on xfs, to half
  // its pace for 30 ms), against which any trial looks better.
  if (settled_rate_ >= 0 && std::abs(rate - settled_rate_) > kNewConditions * settled_rate_) {
    hold_ = 1;
    next_hold_ = kFirstHold;
    queued_ = false;
    least_latency_ = off_cpu ? latency : 0;
  }
  settled_rate_ = rate;
  settled_latency_ = latency;
  if (hold_ > 0) {
    --hold_;
    return "hold";
  }
  unsigned up_to = 0;  // a trial of more to this count, not by the factor, where set
  if (failures_ == 0) {  // a round begins
    // Workers that keep their CPUs busy want more CPUs, not more workers.
    const bool busy_workers = mostly_busy >= kBusy;
    if (busy_workers && workers_ == cpus_) return "busy";
    if (busy_workers) {
      up_ = workers_ < cpus_;
      // Busy workers that list more than they remove (a walk from the
      // cache, after a start low for removals) scale with the CPUs: the
      // trial goes straight to one worker a CPU.
      if (removing < kRemovalHeavy) up_to = cpus_;
    } else if (queued_) {
      up_ = false;
    } else if (!moved_before_) {
      up_ = removing < kRemovalHeavy || busy >= kMostlyOffCpu || far || workers_ <= 2;
    }  // else the way the last change went
    if (thin) up_ = true;
    if (!up_ && some_idle) return "tree-idle";  // fewer would be judged on what the tree allows
    if (up_ && far) step_up_ = std::max(step_up_, fill_step());
  }
  // Calls that queue: fewer, as many as keep calls in flight without a
  // queue, by the least latency seen against the latency now (the way of
  // Vegas and Gradient limiters), and at most half as many.
  step_down_to_ = 0;
  if (!up_ && queued_ && latency > least_latency_ && least_latency_ > 0) {
    step_down_to_ = static_cast<unsigned>(std::ceil(workers_ * least_latency_ / latency));
  }
  if (try_step(up_to)) return trial();
  up_ = !up_;
  if (try_step()) return trial();
  hold_after_round();  // one count is all there is
  return "only-count";
}

bool worker_controller::can_step(bool up) const { return up ? workers_ < most_ : workers_ > 1; }

bool worker_controller::try_step(unsigned up_to) {
  const unsigned down = step_down_to_ > 0 ? std::min(step_down_to_, workers_ / 2)
                                           : workers_ / kStepDown;
  const unsigned up = up_to > workers_ ? up_to : workers_ * step_up_;
  const unsigned next = up_ ? std::min(most_, up) : std::max(1u, down);
  if (next == workers_) return false;
  workers_ = next;
  return true;
}

void worker_controller::hold_after_round() {
  hold_ = next_hold_;
  next_hold_ = std::min(2 * next_hold_, kLongestHold);
  moved_ = false;
  failures_ = 0;
}

}  // namespace plenvar
