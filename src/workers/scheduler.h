// The sweep's workers and the directories they share, a unit of its own so
// that its parking and waking can be tested apart from any filesystem.
// Items (directories still to visit) wait on one stack, the last in the first
// out; workers with an index below `wanted` work and the others park between
// items; now and then one worker asks the controller how many are wanted.
// What it promises, and the tests that pin it: README.md beside this file.
#ifndef PLENVAR_WORKERS_SCHEDULER_H_
#define PLENVAR_WORKERS_SCHEDULER_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "workers/progress_tally.h"
#include "workers/worker_controller.h"

namespace plenvar {

// What the scheduler is handed by whoever runs the workers.
struct scheduler_hooks {
  // When set, the workers stop once this reads true.
  const std::atomic<bool>* stop = nullptr;
  // The CPU time, user and system, that the process has used so far: what
  // the controller weighs the workers' throughput against. Zero when unset.
  std::function<std::chrono::nanoseconds()> cpu_time;
  // For tests: when set, called in place of the controller, with the most
  // workers allowed; returns how many work.
  std::function<unsigned(unsigned most)> choose_workers;
  // When set, called with every window that the controller decides (the
  // start first), by one worker at a time.
  std::function<void(const worker_controller::window&)> on_window;
};

template <typename Item>
class scheduler {
 public:
  // `start` workers at first, at most `most`, on `cpus` CPUs; with `fixed`,
  // as many all along, as the caller asked. A start that is already the
  // most (more than 128 CPUs, or a descriptor limit that caps the most at
  // the CPUs) is not fixed: the controller may still want fewer.
  scheduler(unsigned start, unsigned most, unsigned cpus, bool fixed, scheduler_hooks hooks)
      : hooks_(std::move(hooks)), most_(most), fixed_(fixed), wanted_(start),
        controller_(start, most, cpus) {}

  scheduler(const scheduler&) = delete;
  scheduler& operator=(const scheduler&) = delete;
  ~scheduler() { join_helpers(); }

  // Room for every helper, made before the sweep; may throw std::bad_alloc.
  void reserve() { helpers_.reserve(most_ - 1); }

  // Another count to start with, chosen before begin() from what the first
  // visit showed (which took `took` and used `cpu_used`); the controller
  // goes on from it.
  void start_with(unsigned workers, worker_controller::duration took = {},
                  worker_controller::duration cpu_used = {}, bool removals_serialise = false) {
    std::lock_guard<std::mutex> hold(control_lock_);
    const unsigned start = std::clamp(workers, 1u, most_);
    wanted_.store(start, std::memory_order_relaxed);
    controller_.start_at(start, took, cpu_used, removals_serialise);
  }

  // The items that the first visit led to, handed out as by finish(). The
  // caller then works as worker 0, and the helpers start at once when
  // `others_waiting` says that a second item waits (worker 0 then runs on a
  // thread of its own, started with them).
  bool begin(std::vector<Item>& items, std::optional<Item>& next, bool& others_waiting) {
    std::lock_guard<std::mutex> hold(queue_lock_);
    outstanding_ = 1;  // the first visit, done now
    const bool all = hand_out(items, next);
    others_waiting = !stack_.empty();
    return all;
  }

  // The next item for worker `index` to visit: the one it kept, or one from
  // the stack. A worker beyond the number wanted gives back the one it kept
  // and parks first. False when no item is left anywhere, or the sweep was
  // asked to stop.
  bool take(unsigned index, std::optional<Item>& next) {
    if (next && index < wanted_.load(std::memory_order_relaxed) && !stop_requested()) return true;
    std::unique_lock<std::mutex> hold(queue_lock_);
    if (stop_requested() && !stopped_) {
      // The first to see it wakes every worker that waits, to end.
      stopped_ = true;
      work_ready_.notify_all();
      unparked_.notify_all();
    }
    if (stopped_) return false;
    if (index >= wanted_.load(std::memory_order_relaxed)) {
      if (next) {
        try {
          stack_.push_back(std::move(*next));
        } catch (const std::bad_alloc&) {
          return true;  // no room to give it back: this worker goes on with it
        }
        next.reset();
        if (idle_ > 0) work_ready_.notify_one();
      }
      parked_.fetch_add(1, std::memory_order_relaxed);
      unparked_.wait(hold, [&] {
        return index < wanted_.load(std::memory_order_relaxed) || outstanding_ == 0 || stopped_;
      });
      parked_.fetch_sub(1, std::memory_order_relaxed);
      if (stopped_) return false;
    }
    if (next) return true;
    ++idle_;
    work_ready_.wait(hold, [this] { return !stack_.empty() || outstanding_ == 0 || stopped_; });
    --idle_;
    if (stack_.empty() || stopped_) return false;
    next = std::move(stack_.back());
    stack_.pop_back();
    return true;
  }

  // Ends the visit of one item: keeps one of the items it led to in `next`
  // and shares the rest, then wakes the others when work or the end has
  // come. False when memory ran out for some of them, which are then
  // skipped. `others_waiting` says whether any item waits on the stack.
  bool finish(std::vector<Item>& children, std::optional<Item>& next, bool& others_waiting) {
    std::lock_guard<std::mutex> hold(queue_lock_);
    const bool all = hand_out(children, next);
    others_waiting = !stack_.empty();
    return all;
  }

  // How many workers are wanted now.
  unsigned wanted() const { return wanted_.load(std::memory_order_relaxed); }

  // Starts as many helpers as are wanted, each running `body` with its
  // index, and from now on lets the number of workers follow the
  // controller. Called once, by worker 0 or by the thread that starts it.
  void start_helpers(std::function<void(unsigned index)> body) {
    std::lock_guard<std::mutex> hold(control_lock_);
    helper_body_ = std::move(body);
    start_up_to(wanted_);
    helpers_started_ = true;
  }

  // Waits for every helper to end; none starts from then on. A worker still
  // at the controller (after a stop) finds its lock taken and goes on.
  void join_helpers() {
    std::lock_guard<std::mutex> hold(control_lock_);
    joined_ = true;
    for (std::thread& helper : helpers_) {
      if (helper.joinable()) helper.join();
    }
  }

  // Counts what a worker has handled and the calls it made for it; now and
  // then one worker asks the controller how many should run, and parks or
  // wakes the others for it.
  void tell(progress_tally& tally) {
    listed_.fetch_add(tally.listed, std::memory_order_relaxed);
    removed_.fetch_add(tally.removed, std::memory_order_relaxed);
    calls_.fetch_add(tally.calls, std::memory_order_relaxed);
    tally.told();
    if (!helpers_started_.load(std::memory_order_relaxed) || fixed_) return;
    const auto now = std::chrono::duration_cast<worker_controller::duration>(
        std::chrono::steady_clock::now().time_since_epoch());
    const bool for_tests = static_cast<bool>(hooks_.choose_workers);
    if (!for_tests && now < next_control_.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> hold(control_lock_, std::try_to_lock);
    if (!hold.owns_lock()) return;  // another worker is at it
    next_control_.store(now + kControlStep, std::memory_order_relaxed);
    const unsigned wanted =
        for_tests ? std::clamp(hooks_.choose_workers(most_), 1u, most_)
                  : controller_.update({now, listed_.load(std::memory_order_relaxed),
                                        removed_.load(std::memory_order_relaxed),
                                        calls_.load(std::memory_order_relaxed),
                                        process_cpu_time(), running(),
                                        static_cast<unsigned>(idle_.load(std::memory_order_relaxed))});
    if (hooks_.on_window && controller_.windows_decided() != windows_traced_) {
      windows_traced_ = controller_.windows_decided();
      hooks_.on_window(controller_.last_window());
    }
    const unsigned before = wanted_.load(std::memory_order_relaxed);
    if (wanted == before) return;
    if (wanted > before) start_up_to(wanted);
    {
      std::lock_guard<std::mutex> hold_queue(queue_lock_);
      wanted_.store(wanted, std::memory_order_relaxed);
    }
    if (wanted > before) unparked_.notify_all();
  }

  bool stop_requested() const {
    return hooks_.stop != nullptr && hooks_.stop->load(std::memory_order_relaxed);
  }

 private:
  // Called with queue_lock_ held.
  bool hand_out(std::vector<Item>& children, std::optional<Item>& next) {
    --outstanding_;
    if (!children.empty()) {
      next = std::move(children.back());
      children.pop_back();
      ++outstanding_;
    }
    const bool more = !children.empty();
    bool all = true;
    if (stack_.empty() && children.capacity() > stack_.capacity()) {
      // Onto an empty stack, the listing's own vector becomes the stack, so
      // that a wide directory's subdirectories are not held twice at once.
      outstanding_ += children.size();
      stack_.swap(children);
    } else {
      for (Item& child : children) {
        try {
          stack_.push_back(std::move(child));
          ++outstanding_;
        } catch (const std::bad_alloc&) {
          all = false;
        }
      }
    }
    if (idle_ > 0 && (more || outstanding_ == 0)) work_ready_.notify_all();
    if (outstanding_ == 0) unparked_.notify_all();
    return all;
  }

  // Starts helpers until `count` workers exist. Called with control_lock_
  // held.
  void start_up_to(unsigned count) {
    if (joined_) return;
    for (auto index = static_cast<unsigned>(helpers_.size()) + 1; index < count; ++index) {
      try {
        helpers_.emplace_back(helper_body_, index);
      } catch (const std::exception&) {
        break;  // no more threads to be had: sweep with those there are
      }
    }
  }

  worker_controller::duration process_cpu_time() const {
    return hooks_.cpu_time ? hooks_.cpu_time() : worker_controller::duration::zero();
  }

  // Workers started and not parked. Called with control_lock_ held.
  unsigned running() const {
    return static_cast<unsigned>(helpers_.size() + 1 - parked_.load(std::memory_order_relaxed));
  }

  const scheduler_hooks hooks_;
  const unsigned most_;
  const bool fixed_;  // as many all along, as the caller asked: no controller

  std::mutex queue_lock_;  // guards the five below (idle_ changes under it)
  std::condition_variable work_ready_;
  std::vector<Item> stack_;      // the last in is the first out
  std::size_t outstanding_ = 0;  // items to visit, shared or not
  std::atomic<std::size_t> idle_{0};  // workers waiting for work
  bool stopped_ = false;         // asked to stop: no worker takes more

  // Workers with an index below wanted_ work, the others park.
  std::atomic<unsigned> wanted_;
  std::condition_variable unparked_;
  std::atomic<std::size_t> parked_{0};
  std::atomic<std::uint64_t> listed_{0};  // entries listed so far
  std::atomic<std::uint64_t> removed_{0};
  std::atomic<std::uint64_t> calls_{0};  // calls made of the volume so far
  std::atomic<bool> helpers_started_{false};
  std::atomic<worker_controller::duration> next_control_{};

  std::mutex control_lock_;  // guards the five below
  worker_controller controller_;
  std::uint64_t windows_traced_ = 0;
  std::function<void(unsigned index)> helper_body_;
  std::vector<std::thread> helpers_;
  bool joined_ = false;
};

}  // namespace plenvar

#endif  // PLENVAR_WORKERS_SCHEDULER_H_
