#include "workers/worker_controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace plenvar {
namespace {

using namespace std::chrono_literals;

// What a filesystem gives a number of workers, at a time in seconds since
// the sweep began: entries handled per second, and CPUs kept busy.
// The sweep may be removing (a share of what it handles) or only walking.
struct filesystem {
  std::function<double(unsigned workers, double seconds)> rate;
  std::function<double(unsigned workers, double seconds)> cpus_busy;
  std::function<double(double seconds)> removal_share = [](double) { return 0.35; };
  // How long one call takes, in seconds; none: calls are not timed.
  std::function<double(unsigned workers, double seconds)> latency = nullptr;
  // Workers that find no directory to visit: where the tree is narrow.
  std::function<unsigned(unsigned workers, double seconds)> idle = [](unsigned, double) {
    return 0u;
  };
  // Workers park only between items: after a step down, those no longer
  // wanted run on, one after another, for this many seconds (on a share
  // far away, a directory takes a round trip an entry).
  double parking = 0;
};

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
  std::map<unsigned, double> first_at;  // when each count first ran
  unsigned last = 0;
  std::string decisions;  // "time: count decision" a window, as the tool's trace has them
};

// Drives the controller as the sweep does, every millisecond of made-up
// time, with noise drawn for every millisecond.
run_record simulate(unsigned start, unsigned most, unsigned cpus, const filesystem& fs,
                    double seconds, double noise_spread) {
  worker_controller controller(start, most, cpus);
  repeatable_noise noise{noise_spread};
  call_latency calls;
  run_record record;
  double listed = 0, removed = 0, cpu_seconds = 0;
  unsigned workers = controller.update({0ns, 0, 0, 0ns, start});
  std::uint64_t windows = 0;
  double running = workers, parked_a_ms = 0;  // workers still running, and how fast they park
  for (int ms = 1; ms <= seconds * 1000; ++ms) {
    const double now = ms / 1000.0;
    if (running > workers && fs.parking > 0) {
      running = std::max<double>(workers, running - parked_a_ms);
    } else {
      running = workers;
    }
    const auto n = static_cast<unsigned>(std::ceil(running));
    const double handled = fs.rate(n, now) / 1000 * noise.next();
    removed += handled * fs.removal_share(now);
    listed += handled * (1 - fs.removal_share(now));
    cpu_seconds += std::min<double>(fs.cpus_busy(n, now), cpus) / 1000;
    if (fs.latency) {
      for (int call = 0; call < 4; ++call) {  // timed calls of this millisecond
        calls.record(std::chrono::nanoseconds(
            static_cast<std::int64_t>(fs.latency(n, now) * 1e9 * noise.next())));
      }
    }
    record.first_at.emplace(workers, now);
    record.seconds_at[workers] += 0.001;
    if (now > seconds - 1) record.last_second_at[workers] += 0.001;
    const unsigned before = workers;
    workers = controller.update(
        {std::chrono::milliseconds(ms), static_cast<std::uint64_t>(listed),
         static_cast<std::uint64_t>(removed),
         std::chrono::microseconds(static_cast<std::int64_t>(cpu_seconds * 1e6)), n,
         fs.idle(n, now), fs.latency ? &calls : nullptr});
    if (workers < before && fs.parking > 0) parked_a_ms = (running - workers) / (fs.parking * 1000);
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, most);
    if (controller.windows_decided() != windows) {  // what the trace says is what was decided
      windows = controller.windows_decided();
      const worker_controller::window& window = controller.last_window();
      EXPECT_EQ(window.wanted, workers);
      record.decisions += std::to_string(now) + ": " + std::to_string(window.wanted) + " " +
                          window.decision + "\n";
    }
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

// The count it ran most in the last second lies within [least, most].
void expect_ends_within(const run_record& record, unsigned least, unsigned most,
                        const char* what) {
  const unsigned at_end = most_used(record.last_second_at);
  EXPECT_GE(at_end, least) << what << "\n" << record.decisions;
  EXPECT_LE(at_end, most) << what << "\n" << record.decisions;
}

// A walk whose calls wait for a disk: every worker adds up to 40 in
// flight, and each keeps a CPU busy a twentieth of the time.
const filesystem waits{[](unsigned n, double) { return 5000.0 * std::min(n, 40u); },
                       [](unsigned n, double) { return 0.05 * n; }, [](double) { return 0.0; }};
// Removals that contend for the filesystem's log: each worker more costs
// all of them, and less than one CPU is ever busy.
const filesystem contends{[](unsigned n, double) { return 200000.0 / (1 + 0.2 * n); },
                          [](unsigned, double) { return 0.8; }};

TEST(WorkerController, FollowsWhatTheFilesystemRewards) {
  // CPU work: nothing gained past the 15 CPUs, which are all busy.
  const filesystem cpu_bound{[](unsigned n, double) { return 30000.0 * std::min(n, 15u); },
                             [](unsigned n, double) { return 1.0 * n; }};
  // Half busy, and the same done by any number.
  const filesystem flat{[](unsigned, double) { return 100000.0; },
                        [](unsigned n, double) { return 0.6 * n; }};
  // Best at four: more help until the filesystem's lock is the limit.
  const filesystem peaks{[](unsigned n, double) { return 20000.0 * std::min<double>(n, 16.0 / n); },
                         [](unsigned, double) { return 0.5; }};
  // A cold part of the tree, then a warm one that contends.
  const filesystem changes{
      [](unsigned n, double t) { return t < 3 ? waits.rate(n, t) : contends.rate(n, t); },
      [](unsigned n, double) { return 0.05 * n; }, [](double t) { return t < 3 ? 0.0 : 0.35; }};
  // So slow that a sample needs longer than its time to fill.
  const filesystem trickle{[](unsigned n, double) { return 2000.0 * std::min(n, 8u); },
                           [](unsigned n, double) { return 0.01 * n; }, [](double) { return 0.0; }};
  // Removals whose calls wait for a disk: fewer are tried first, and lose.
  const filesystem removals_wait{waits.rate, waits.cpus_busy};
  struct scenario {
    const char* what;
    unsigned start, most, cpus;
    const filesystem& fs;
    double noise;
    unsigned least_at_end, most_at_end;  // the count it ran most in the last second
    double least_share_at_start;         // of the whole run spent at `start`
  };
  const scenario cases[] = {
      {"waiting calls, 15 CPUs", 15, 64, 15, waits, 0.05, 40, 64, 0},
      {"waiting calls, 2 CPUs", 2, 16, 2, waits, 0.05, 16, 16, 0},
      {"waiting removals", 15, 64, 15, removals_wait, 0.05, 40, 64, 0},
      {"contending calls", 15, 64, 15, contends, 0.05, 1, 1, 0},
      {"busy CPUs", 15, 64, 15, cpu_bound, 0.05, 15, 15, 1},
      {"busy workers and idle CPUs", 1, 64, 15, cpu_bound, 0.05, 15, 16, 0},
      {"flat: as much done with fewer", 15, 64, 15, flat, 0, 1, 1, 0},
      {"flat, noisy", 15, 64, 15, flat, 0.04, 1, 1, 0},
      {"a peak at four", 15, 64, 15, peaks, 0.05, 3, 7, 0},
      {"waiting, then contending", 15, 64, 15, changes, 0.05, 1, 1, 0},
      {"a trickle", 2, 16, 2, trickle, 0.05, 8, 16, 0},
      {"one worker allowed", 1, 1, 1, waits, 0.05, 1, 1, 1},
  };
  for (const scenario& c : cases) {
    const run_record record = simulate(c.start, c.most, c.cpus, c.fs, 6, c.noise);
    expect_ends_within(record, c.least_at_end, c.most_at_end, c.what);
    const double share = record.seconds_at.count(c.start) ? record.seconds_at.at(c.start) / 6 : 0;
    EXPECT_GE(share + 1e-9, c.least_share_at_start) << c.what;
  }
}

// Where it stands after a fraction of a second: a short sweep must not pay
// for the search, and a stall of the filesystem in one sample must not
// mislead it.
TEST(WorkerController, FindsItsWayQuicklyAndPastStalls) {
  EXPECT_LE(simulate(15, 64, 15, contends, 0.2, 0.05).last, 3u);
  EXPECT_EQ(simulate(2, 16, 2, waits, 0.6, 0.05).last, 16u);
  // Every 37 ms the filesystem stops for 8 ms, whatever the count.
  const filesystem stalling{[](unsigned n, double t) {
                              return static_cast<int>(t * 1000) % 37 < 8 ? 0.0 : contends.rate(n, t);
                            },
                            [](unsigned, double) { return 0.8; }};
  EXPECT_LE(simulate(15, 64, 15, stalling, 0.5, 0.05).last, 3u);
  // Removals that contend, where one worker does best, and that go at 40%
  // for 30 ms once it has settled there (xfs catching up on its freed
  // inodes): the trial that the slow window sets off is judged against the
  // window after it and loses. Such a change of pace starts the rounds
  // anew, which costs a trial or two of 30 ms, not a wait at two.
  const filesystem one_stall{[](unsigned n, double t) {
                               return (t > 0.8 && t < 0.83 ? 0.4 : 1.0) * contends.rate(n, t);
                             },
                             contends.cpus_busy};
  const auto time_above_one = [](const run_record& record) {
    double spent = 0;
    for (const auto& [workers, seconds] : record.seconds_at) spent += workers > 1 ? seconds : 0;
    return spent;
  };
  const run_record stalled_once = simulate(15, 64, 15, one_stall, 1.5, 0.05);
  EXPECT_LE(time_above_one(stalled_once),
            time_above_one(simulate(15, 64, 15, contends, 1.5, 0.05)) + 0.1)
      << stalled_once.decisions;
  // A journal written out every 60 ms stops busy workers for 10 ms: they
  // stay as they are.
  const auto journal = [](double t) { return static_cast<int>(t * 1000) % 60 < 10; };
  const filesystem busy_with_stalls{
      [&](unsigned n, double) { return 30000.0 * std::min(n, 15u); },
      [&](unsigned n, double t) { return journal(t) ? 0.0 : 1.0 * n; }};
  const filesystem busy_then_stalled{
      [&](unsigned n, double t) { return journal(t) ? 0.0 : 30000.0 * std::min(n, 15u); },
      busy_with_stalls.cpus_busy};
  EXPECT_EQ(simulate(15, 64, 15, busy_then_stalled, 2, 0.05).seconds_at.size(), 1u);
  // A chain for three seconds, in which two workers find all there is to do
  // and the others wait for work, then a wide tree whose calls wait: what
  // the chain allowed said nothing about fewer workers, so they are there
  // when the tree widens.
  filesystem narrow_then_wide{
      [](unsigned n, double t) { return t < 3 ? 5000.0 * std::min(n, 2u) : waits.rate(n, t); },
      waits.cpus_busy, [](double) { return 0.0; }};
  narrow_then_wide.idle = [](unsigned n, double t) { return t < 3 && n > 2 ? n - 2 : 0u; };
  EXPECT_GE(simulate(15, 64, 15, narrow_then_wide, 3.3, 0.05).last, 15u);
  // Calls that wait, on a share that stops answering for 300 ms: windows of
  // nothing decide nothing, so the workers are there when it answers again.
  const filesystem stops{
      [](unsigned n, double t) { return t > 1 && t < 1.3 ? 0.0 : waits.rate(n, t); },
      waits.cpus_busy, [](double) { return 0.0; }};
  EXPECT_GE(simulate(15, 64, 15, stops, 1.4, 0.05).last, 15u);
  // A walk from the cache, after a start low for removals (xfs, btrfs):
  // each worker keeps a CPU busy, up to the 15 there are. One worker a CPU
  // is tried at the first window and kept.
  const filesystem cached_walk{[](unsigned n, double) { return 30000.0 * std::min(n, 15u); },
                               [](unsigned n, double) { return 1.0 * n; },
                               [](double) { return 0.0; }};
  const run_record walk = simulate(2, 128, 15, cached_walk, 0.2, 0.05);
  ASSERT_EQ(walk.first_at.count(15), 1u) << walk.decisions;
  EXPECT_LE(walk.first_at.at(15), 0.03) << walk.decisions;
  EXPECT_EQ(walk.last, 15u) << walk.decisions;
  // A walk of a share 1 ms away: every worker adds a call in flight, up to
  // 128, and they mostly wait. Where twice the workers did nearly twice as
  // much, the next step up is bolder.
  const filesystem far_share{[](unsigned n, double) { return 1000.0 * std::min(n, 128u); },
                             [](unsigned n, double) { return 0.01 * n; },
                             [](double) { return 0.0; }};
  EXPECT_EQ(simulate(2, 128, 2, far_share, 0.6, 0.05).last, 128u);
}

// How long the host's calls take tells calls that wait each on its own from
// calls that queue for one resource, by Little's law: a worker makes calls
// one after another, so n workers handling X calls a second wait n / X for
// each call. Removals are a third of what is handled in each.
TEST(WorkerController, ReadsQueueingFromHowLongCallsTake) {
  const auto removing = [](double) { return 0.35; };
  // A share 1 ms away: every worker adds a call in flight, and they hardly
  // use their CPUs.
  const filesystem far_share{[](unsigned n, double) { return 1000.0 * std::min(n, 128u); },
                             [](unsigned n, double) { return 0.012 * n; }, removing,
                             [](unsigned, double) { return 1e-3; }};
  // A share 200 us away whose server answers 64 calls at once: beyond
  // that, calls queue.
  const filesystem near_share{
      [](unsigned n, double) { return 5000.0 * std::min(n, 64u); },
      [](unsigned n, double) { return 0.03 * n; }, removing,
      [](unsigned n, double) { return std::max(200e-6, n / (5000.0 * 64)); }};
  // Removals serialised on one lock: any number does as much as one, and
  // each call waits for all the others.
  const filesystem serialised{[](unsigned n, double) { return 40000.0 / (1 + 0.01 * n); },
                              [](unsigned, double) { return 0.4; }, removing,
                              [](unsigned n, double) { return n * (1 + 0.01 * n) / 40000.0; }};
  // Eight at once, then a queue: a disk array, a server with eight threads.
  const filesystem mixed{[](unsigned n, double) { return 6000.0 * std::min(n, 8u); },
                         [](unsigned n, double) { return 0.02 * n; }, removing,
                         [](unsigned n, double) { return n / (6000.0 * std::min(n, 8u)); }};
  // The far share, stopped for 300 ms after half a second: no call returns.
  const filesystem stalled{
      [](unsigned n, double t) { return t > 0.5 && t < 0.8 ? 0.0 : 1000.0 * std::min(n, 128u); },
      far_share.cpus_busy, removing,
      [](unsigned, double t) { return t > 0.5 && t < 0.8 ? 0.3 : 1e-3; }};
  // The far share while the sweep starts: for the first 0.4 s the workers
  // together do as much whatever their number (threads still starting, a
  // tree still opening up), yet each call takes as long, so fewer workers
  // would make fewer calls: that they did as much says nothing of fewer.
  const filesystem starting{
      [](unsigned n, double t) { return t < 0.4 ? 30000.0 : 1000.0 * std::min(n, 128u); },
      far_share.cpus_busy, removing, far_share.latency};
  // The far share on one CPU, where a directory now and then comes from the
  // cache: every 25 ms, 8 ms of work on the CPU at 100,000 entries a second.
  // One such sample in a window is no sign of workers that keep the CPU
  // busy, nor one in every window. (Windows that caught more of the cache
  // than others make trials misjudge, so reaching the far share's count
  // takes a while.)
  const auto from_cache = [](double t) { return static_cast<int>(t * 1000) % 25 < 8; };
  const filesystem cached_now_and_then{
      [=](unsigned n, double t) { return from_cache(t) ? 1e5 : far_share.rate(n, t); },
      [=](unsigned n, double t) { return from_cache(t) ? 1.0 : far_share.cpus_busy(n, t); },
      removing, far_share.latency};
  // A share 1 ms away whose server answers one request at a time, 60 us
  // each (some serve each client from one process): past 17 workers calls
  // queue at the server, and fewer leave the round trip unfilled. Four
  // entries a call.
  const auto one_at_a_time = [=](double round_trip) {
    constexpr double kServe = 60e-6;
    return filesystem{
        [=](unsigned n, double) { return 4 * std::min(n / (round_trip + kServe), 1 / kServe); },
        [](unsigned n, double) { return 0.01 * n; }, removing,
        [=](unsigned n, double) { return std::max(round_trip + kServe, n * kServe); }};
  };
  const filesystem serial_far = one_at_a_time(1e-3), serial_near = one_at_a_time(200e-6);
  // The same, where for 25 ms in every 250 the calls come from the client's
  // cache: they take microseconds and keep a CPU busy, and say nothing of
  // how many the server wants.
  const auto cached = [](double t) { return static_cast<int>(t * 1000) % 250 < 25; };
  const filesystem serial_far_cached{
      [=](unsigned n, double t) { return cached(t) ? 1e5 : serial_far.rate(n, t); },
      [=](unsigned n, double t) { return cached(t) ? 1.0 * n : serial_far.cpus_busy(n, t); },
      removing,
      [=](unsigned n, double t) { return cached(t) ? 3e-6 : serial_far.latency(n, t); }};
  // A share 1 ms away swept from five CPUs, where 128 workers keep half of
  // them busy, and those no longer wanted take 600 ms to park (a directory
  // takes a round trip an entry): a trial of fewer judged before they have
  // parked judges more than it tried, and finds as much done; only the
  // calls, which take as long, tell that fewer do less.
  filesystem parking_slowly{far_share.rate, [](unsigned n, double) { return 0.02 * n; },
                            removing, far_share.latency};
  parking_slowly.parking = 0.6;
  // A walk of a share 1 ms away from one CPU, where a window of a few
  // hundred entries catches a few directories or many: the one in which the
  // first trial of more was judged caught less than half, while each call
  // took as long and the CPU was far from busy. More calls in flight, each
  // as quick, do more: the trial is kept, not tried again a round later.
  const auto thin_patch = [](double t) { return t > 0.028 && t < 0.06 ? 0.4 : 1.0; };
  const filesystem far_walk_with_a_thin_patch{
      [=](unsigned n, double t) { return thin_patch(t) * 1000.0 * std::min(n, 64u); },
      [=](unsigned n, double t) { return thin_patch(t) * 0.03 * n; }, [](double) { return 0.0; },
      [](unsigned, double) { return 1.2e-3; }};
  // Removals on xfs: the median call takes as long at any count, since the
  // waits on the filesystem's own work hide in the slowest few, while each
  // worker more costs all of them; each is on its CPU a fifth of the time.
  const filesystem tail_waits{[](unsigned n, double) { return 200000.0 / (1 + 0.2 * n); },
                              [](unsigned n, double) { return 0.2 * n; }, removing,
                              [](unsigned, double) { return 12e-6; }};
  struct scenario {
    const char* what;
    unsigned start, most, cpus;
    const filesystem& fs;
    double seconds;
    unsigned least_at_end, most_at_end;  // the count it ran most in the last second
    double longest_before;  // seconds before it first ran a count in that range, at most
  };
  const scenario cases[] = {
      {"a far share, 2 CPUs", 2, 128, 2, far_share, 3, 128, 128, 0.05},
      {"a near share, 2 CPUs", 2, 128, 2, near_share, 3, 64, 128, 0.05},
      {"serialised removals, 15 CPUs", 15, 128, 15, serialised, 3, 1, 2, 0.3},
      {"removals whose waits hide in the slowest calls, from 2", 2, 128, 15, tail_waits, 0.6, 1,
       2, 0.05},

      {"eight at once, 2 CPUs", 2, 128, 2, mixed, 3, 8, 16, 0.4},
      {"a far share that stalls", 2, 128, 2, stalled, 1.8, 128, 128, 0.05},
      {"a far share while the sweep starts", 5, 128, 5, starting, 3, 128, 128, 0.05},
      {"a far share on one CPU, some from the cache", 1, 128, 1, cached_now_and_then, 3, 64, 128,
       1.0},
      {"a far share whose workers park slowly", 94, 128, 5, parking_slowly, 3, 64, 128, 0.05},
      {"a far walk from one CPU, a window thin", 17, 128, 1, far_walk_with_a_thin_patch, 0.6,
       34, 128, 0.05},
      {"a far server serving one at a time, from 20", 20, 128, 2, serial_far, 3, 15, 128, 0.05},
      {"a far server serving one at a time, from 128", 128, 128, 2, serial_far, 3, 15, 128, 0.05},
      {"a near server serving one at a time", 20, 128, 2, serial_near, 3, 4, 128, 0.05},

      {"a far server serving one at a time, some from the cache", 20, 128, 2, serial_far_cached,
       3, 15, 128, 0.05},
  };
  for (const scenario& c : cases) {
    const run_record record = simulate(c.start, c.most, c.cpus, c.fs, c.seconds, 0.05);
    expect_ends_within(record, c.least_at_end, c.most_at_end, c.what);
    double reached = c.seconds;
    for (const auto& [workers, first] : record.first_at) {
      if (workers >= c.least_at_end && workers <= c.most_at_end) {
        reached = std::min(reached, first);
      }
    }
    EXPECT_LE(reached, c.longest_before) << c.what;
  }
}

}  // namespace
}  // namespace plenvar
