// How long the host's calls take, as the worker controller reads it.
//
// A worker times one call in `kEvery` (an open, a listing read, a removal)
// and records it here; the controller takes the median of what was recorded
// over a window. Medians, because a cold cache answers some calls at once
// and others after a disk seek. Calls that queue for one resource (the
// locks and log of a filesystem) take longer in proportion to the workers
// making them; calls that wait each on its own (a share's round trips, a
// disk with a deep queue) take as long however many are made.
#ifndef PLENVAR_WORKERS_CALL_LATENCY_H_
#define PLENVAR_WORKERS_CALL_LATENCY_H_

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace plenvar {

class call_latency {
 public:
  using duration = std::chrono::nanoseconds;
  static constexpr unsigned kEvery = 16;
  // The most recent calls that a median is taken over.
  static constexpr std::size_t kKept = 256;

  // Whether the calling thread times its next call.
  static bool time_this_call() {
    thread_local unsigned calls = 0;
    return ++calls % kEvery == 0;
  }

  // Any thread, at any time.
  void record(duration took) {
    const std::uint64_t at = recorded_.fetch_add(1, std::memory_order_relaxed);
    slots_[at % kKept].store(std::max<std::int64_t>(1, took.count()), std::memory_order_relaxed);
  }

  // The median of the calls recorded since `mark` (of the last kKept of
  // them), and `mark` moved past them; zero when none was.
  duration median_since(std::uint64_t& mark) const {
    const std::uint64_t end = recorded_.load(std::memory_order_relaxed);
    const std::uint64_t begin = std::max(mark, end > kKept ? end - kKept : 0);
    mark = end;
    std::array<std::int64_t, kKept> taken{};
    std::size_t count = 0;
    for (std::uint64_t at = begin; at < end; ++at) {
      // A slot that a recording thread has claimed but not yet filled holds
      // an older call, or nothing yet.
      const std::int64_t took = slots_[at % kKept].load(std::memory_order_relaxed);
      if (took > 0) taken[count++] = took;
    }
    if (count == 0) return duration::zero();
    std::nth_element(taken.begin(), taken.begin() + count / 2, taken.begin() + count);
    return duration(taken[count / 2]);
  }

  // Times `call` if this is the thread's call in kEvery, and returns what
  // it returns.
  template <typename Call>
  auto timed(Call&& call) {
    if (!time_this_call()) return call();
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    record(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - start));
    return result;
  }

 private:
  std::atomic<std::uint64_t> recorded_{0};
  std::array<std::atomic<std::int64_t>, kKept> slots_{};
};

}  // namespace plenvar

#endif  // PLENVAR_WORKERS_CALL_LATENCY_H_
