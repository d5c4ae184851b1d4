#include "sweep/worker_controller.h"

#include <algorithm>
#include <cmath>

namespace plenvar {

worker_controller::worker_controller(unsigned start, unsigned most)
    : most_(std::max(1u, most)),
      workers_(std::clamp(start, 1u, most_)),
      settled_(workers_) {}

unsigned worker_controller::update(duration now, std::uint64_t handled) {
  if (!started_) {
    started_ = true;
    window_start_ = now;
    window_handled_ = handled;
    return workers_;
  }
  const duration elapsed = now - window_start_;
  if (settling_) {
    if (elapsed < kSettling) return workers_;
    settling_ = false;
    window_start_ = now;
    window_handled_ = handled;
    return workers_;
  }
  const std::uint64_t entries = handled - window_handled_;
  if (elapsed < kInterval || (entries < kLeastEntries && elapsed < 10 * kInterval)) {
    return workers_;
  }
  const unsigned before = workers_;
  measured(static_cast<double>(entries) / std::chrono::duration<double>(elapsed).count());
  window_start_ = now;
  window_handled_ = handled;
  settling_ = workers_ != before;
  return workers_;
}

void worker_controller::measured(double rate) {
  if (workers_ != settled_) {  // the window of a trial
    if (rate > settled_rate_ * (1 + kClearGain)) {
      settled_ = workers_;
      settled_rate_ = rate;
      moved_ = true;
      next_wait_ = kFirstWait;
      if (!try_step()) wait_after_round();  // on as long as it pays
      return;
    }
    workers_ = settled_;
    settled_rate_ = -1;  // measured anew before the next trial
    // Back where it came from, the other way is known to be worse.
    if (moved_ || ++failures_ == 2) {
      wait_after_round();
    } else {
      up_ = !up_;
    }
    return;
  }
  // Throughput at the same count moved by far more than noise: the sweep
  // has reached another kind of tree, or the system's load changed.
  if (settled_rate_ >= 0 && std::abs(rate - settled_rate_) > kNewConditions * settled_rate_) {
    wait_ = 0;
    next_wait_ = kFirstWait;
  }
  settled_rate_ = rate;
  if (wait_ > 0) {
    --wait_;
    return;
  }
  if (try_step()) return;
  up_ = !up_;
  if (!try_step()) wait_after_round();  // one count is all there is
}

bool worker_controller::try_step() {
  const unsigned next = up_ ? std::min(most_, workers_ * 2) : std::max(1u, workers_ / 2);
  if (next == workers_) return false;
  workers_ = next;
  return true;
}

void worker_controller::wait_after_round() {
  wait_ = next_wait_;
  next_wait_ = std::min(2 * next_wait_, kLongestWait);
  moved_ = false;
  failures_ = 0;
}

}  // namespace plenvar
