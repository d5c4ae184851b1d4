#include "sweep/worker_controller.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace plenvar {
namespace {

using namespace std::chrono_literals;

// Entries per second that a filesystem gives to a number of workers, at a
// time in seconds since the sweep began.
using throughput = std::function<double(unsigned workers, double seconds)>;

// Noise that repeats from run to run: within ±`spread` of 1.
struct repeatable_noise {
  double spread;
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  double next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return 1 + spread * (static_cast<double>(state % 2001) / 1000 - 1);
  }
};

struct run_record {
  std::map<unsigned, double> seconds_at;  // time spent at each count
  std::map<unsigned, double> last_second_at;
  unsigned last = 0;
};

// Drives the controller as the sweep does, every millisecond of made-up
// time, with noise drawn once per millisecond.
run_record simulate(unsigned start, unsigned most, const throughput& rate, double seconds,
                    double noise_spread) {
  worker_controller controller(start, most);
  repeatable_noise noise{noise_spread};
  run_record record;
  double handled = 0;
  unsigned workers = controller.update(0ns, 0);
  for (int ms = 1; ms <= seconds * 1000; ++ms) {
    const double now = ms / 1000.0;
    handled += rate(workers, now) / 1000 * noise.next();
    record.seconds_at[workers] += 0.001;
    if (now > seconds - 1) record.last_second_at[workers] += 0.001;
    workers = controller.update(std::chrono::milliseconds(ms), static_cast<std::uint64_t>(handled));
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, most);
  }
  record.last = workers;
  return record;
}

unsigned most_used(const std::map<unsigned, double>& seconds_at) {
  unsigned best = 0;
  double longest = -1;
  for (const auto& [workers, spent] : seconds_at) {
    if (spent > longest) best = workers, longest = spent;
  }
  return best;
}

TEST(WorkerController, FollowsWhatTheFilesystemRewards) {
  // Calls that wait: every worker adds up to 40 in flight.
  const throughput waits = [](unsigned n, double) { return 5000.0 * std::min(n, 40u); };
  // Calls that contend: each worker more costs all of them.
  const throughput contends = [](unsigned n, double) { return 200000.0 / (1 + 0.2 * n); };
  // CPU work: nothing gained past the 15 CPUs.
  const throughput cpu_bound = [](unsigned n, double) { return 30000.0 * std::min(n, 15u); };
  const throughput flat = [](unsigned, double) { return 100000.0; };
  // Best at four: more help until the filesystem's lock is the limit.
  const throughput peaks = [](unsigned n, double) {
    return 20000.0 * std::min<double>(n, 16.0 / n);
  };
  // A cold part of the tree, then a warm one that contends.
  const throughput changes = [&](unsigned n, double t) { return t < 3 ? waits(n, t) : contends(n, t); };
  // So slow that a window needs more than its interval to fill.
  const throughput trickle = [](unsigned n, double) { return 2000.0 * std::min(n, 8u); };

  struct scenario {
    const char* what;
    unsigned start, most;
    const throughput& rate;
    double noise;
    unsigned least_at_end, most_at_end;  // the count it ran most in the last second
    double least_share_at_start;         // of the whole run spent at `start`
  };
  const scenario cases[] = {
      {"waiting calls, 15 CPUs", 15, 64, waits, 0.05, 40, 64, 0},
      {"waiting calls, 2 CPUs", 2, 16, waits, 0.05, 16, 16, 0},
      {"contending calls", 15, 64, contends, 0.05, 1, 1, 0},
      {"CPU-bound calls", 15, 64, cpu_bound, 0.05, 15, 15, 0.75},
      {"flat", 15, 64, flat, 0, 15, 15, 0.8},
      {"flat, noisy", 15, 64, flat, 0.04, 15, 15, 0.75},
      {"a peak at four", 15, 64, peaks, 0.05, 3, 7, 0},
      {"waiting, then contending", 15, 64, changes, 0.05, 1, 1, 0},
      {"a trickle", 2, 16, trickle, 0.05, 8, 16, 0},
      {"one worker allowed", 1, 1, waits, 0.05, 1, 1, 1},
  };
  for (const scenario& c : cases) {
    const run_record record = simulate(c.start, c.most, c.rate, 6, c.noise);
    const unsigned at_end = most_used(record.last_second_at);
    EXPECT_GE(at_end, c.least_at_end) << c.what;
    EXPECT_LE(at_end, c.most_at_end) << c.what;
    EXPECT_GE(record.seconds_at.count(c.start) ? record.seconds_at.at(c.start) / 6 : 0,
              c.least_share_at_start)
        << c.what;
  }
}

// What it gains or loses in the first half second: a short sweep must not
// pay for the search.
TEST(WorkerController, FindsItsWayQuickly) {
  const throughput contends = [](unsigned n, double) { return 200000.0 / (1 + 0.2 * n); };
  const run_record contending = simulate(15, 64, contends, 0.5, 0.05);
  EXPECT_LE(contending.last, 3u);
  const throughput waits = [](unsigned n, double) { return 5000.0 * std::min(n, 40u); };
  const run_record waiting = simulate(2, 16, waits, 0.5, 0.05);
  EXPECT_EQ(waiting.last, 16u);
}

}  // namespace
}  // namespace plenvar
