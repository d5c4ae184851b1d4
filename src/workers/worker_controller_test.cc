#include "workers/worker_controller.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "workers/progress_tally.h"

namespace plenvar {
namespace {

using namespace std::chrono_literals;

// What a filesystem gives a number of workers, at a time in seconds since
// the sweep began: calls answered per second, and CPUs kept busy by the
// sweep's own process. The sweep may be removing (a share of the entries
// it handles) or only walking.
struct filesystem {
  std::function<double(unsigned workers, double seconds)> rate;
  std::function<double(unsigned workers, double seconds)> cpus_busy;
  std::function<double(double seconds)> removal_share = [](double) { return 0.35; };
  // The calls an entry costs where the sweep is then: one, unless the tree
  // mixes directories (opened, listed, closed) and files (listed with
  // others, at no call of their own) unevenly.
  std::function<double(double seconds)> calls_per_entry = [](double) { return 1.0; };
  // Workers that find no directory to visit: where the tree is narrow.
  std::function<unsigned(unsigned workers, double seconds)> idle = [](unsigned, double) {
    return 0u;
  };
  // Workers park only between items: after a step down, those no longer
  // wanted run on, one after another, for this many seconds (on a share
  // far away, a directory takes a round trip an entry).
  double parking = 0;
  // A volume that serialises removals on its own log, by its kind (xfs,
  // btrfs).
  bool removals_serialise = false;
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

constexpr double kSpread = 0.05;  // the noise of every millisecond
// The pace a volume keeps drifts too: by up to 8% from one 25 ms to the
// next, as removal on ext4 did from one window to the next.
constexpr double kDrift = 0.08;
constexpr int kDriftMs = 25;

struct run_record {
  double handled_from = 0;                // calls answered from the time asked for on
  std::map<unsigned, double> seconds_from;  // time at each count from then on
  unsigned last = 0;
  std::string decisions;  // "time: count decision" a window, as the tool's trace has them
  std::vector<unsigned> wanted;  // the count each window decided
};

// Drives the controller as the sweep does, every millisecond of made-up
// time, with noise drawn for every millisecond; or, where `fixed` is set,
// runs that many workers all along.
run_record simulate(unsigned start, unsigned most, unsigned cpus, const filesystem& fs,
                    double seconds, double from, unsigned fixed = 0) {
  worker_controller controller(start, most, cpus);
  repeatable_noise noise{kSpread}, drift{kDrift, 0x9E3779B97F4A7C15ULL};
  double pace = 1;
  run_record record;
  // The root's listing, 100 entries by one worker alone, comes first.
  const double root_calls = 100 * fs.calls_per_entry(0);
  const double root_took = root_calls / fs.rate(1, 0);
  double cpu_seconds = 0;
  controller.start_at(start, std::chrono::nanoseconds(static_cast<std::int64_t>(root_took * 1e9)),
                      std::chrono::nanoseconds(static_cast<std::int64_t>(
                          root_took * std::min<double>(1, fs.cpus_busy(1, 0)) * 1e9)),
                      fs.removals_serialise);
  // What the workers told, and what each did and has not told yet, as the
  // walk tells it: after a call a step after the last telling.
  worker_controller::progress told{0ns, 100, 0, static_cast<std::uint64_t>(root_calls), 0ns,
                                   start};
  struct worker_state {
    double calls = 0, entries = 0, removed = 0;  // done, the parts of one to come
    progress_tally untold;
  };
  std::vector<worker_state> each(most);
  unsigned workers = fixed != 0 ? fixed : controller.update(told);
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
    // Workers that would use more CPUs than there are wait for them.
    const double cpus_wanted = fs.cpus_busy(n, now);
    const double on_cpu = cpus_wanted > cpus ? cpus / cpus_wanted : 1;
    if (ms % kDriftMs == 0) pace = drift.next();
    const double answered = fs.rate(n, now) * on_cpu / 1000 * noise.next() * pace;
    cpu_seconds += std::min<double>(cpus_wanted, cpus) / 1000;
    if (now > from) {
      record.handled_from += answered;
      record.seconds_from[workers] += 0.001;
    }
    if (fixed != 0) continue;
    const std::chrono::nanoseconds at = std::chrono::milliseconds(ms);
    const auto tell = [&](progress_tally& tally) {
      told.listed += tally.listed;
      told.removed += tally.removed;
      told.calls += tally.calls;
      tally.told();
    };
    for (unsigned i = 0; i < std::min(n, most); ++i) {
      worker_state& worker = each[i];
      worker.calls += answered / n;
      worker.entries += answered / n / fs.calls_per_entry(now);
      worker.removed += answered / n / fs.calls_per_entry(now) * fs.removal_share(now);
      const auto take_whole = [](double& done) {
        const double whole = std::floor(done);
        done -= whole;
        return static_cast<std::uint64_t>(whole);
      };
      worker.untold.listed += take_whole(worker.entries);
      worker.untold.removed += take_whole(worker.removed);
      for (; worker.calls >= 1; --worker.calls) {
        if (worker.untold.call_made(at)) tell(worker.untold);
      }
    }
    const unsigned before = workers;
    told.now = at;
    told.cpu_time = std::chrono::microseconds(static_cast<std::int64_t>(cpu_seconds * 1e6));
    told.running = n;
    told.idle = fs.idle(n, now);
    workers = controller.update(told);
    if (workers < before && fs.parking > 0) parked_a_ms = (running - workers) / (fs.parking * 1000);
    EXPECT_GE(workers, 1u);
    EXPECT_LE(workers, most);
    if (controller.windows_decided() != windows) {  // what the trace says is what was decided
      windows = controller.windows_decided();
      const worker_controller::window& window = controller.last_window();
      EXPECT_EQ(window.wanted, workers);
      record.wanted.push_back(window.wanted);
      record.decisions += std::to_string(now) + ": " + std::to_string(window.wanted) + " " +
                          window.decision + "\n";
    }
  }
  record.last = workers;
  return record;
}

// Every fixed count from 1 to the most, run alike: what the best of them
// handles from `from` on, and the fewest workers that handle 0.9 of that.
struct best_fixed {
  double handled = 0;
  unsigned fewest_near_best = 0;
};
best_fixed find_best_fixed(unsigned most, unsigned cpus, const filesystem& fs, double seconds,
                           double from) {
  std::vector<double> handled(most + 1, 0);
  best_fixed best;
  for (unsigned count = 1; count <= most; ++count) {
    handled[count] = simulate(count, most, cpus, fs, seconds, from, count).handled_from;
    best.handled = std::max(best.handled, handled[count]);
  }
  for (unsigned count = most; count >= 1; --count) {
    if (handled[count] >= 0.9 * best.handled) best.fewest_near_best = count;
  }
  return best;
}

// The controller handles at least 0.9 of what the best fixed count does
// from `within` seconds on, and ends no higher than one probe above the
// fewest workers that do that well: a count that overshoots to the most
// where far fewer serve as well does not pass.
struct scenario {
  const char* what;
  unsigned start, most, cpus;
  filesystem fs;
  double within;  // seconds it may take to reach the best
  double seconds = 0;  // the run; zero: one second past `within`
};

void expect_near_the_best(const scenario& c, double share = 0.9) {
  const double seconds = c.seconds > 0 ? c.seconds : c.within + 1;
  const best_fixed best = find_best_fixed(c.most, c.cpus, c.fs, seconds, c.within);
  const run_record record = simulate(c.start, c.most, c.cpus, c.fs, seconds, c.within);
  EXPECT_GE(record.handled_from, share * best.handled)
      << c.what << ": " << record.handled_from / best.handled << " of the best\n"
      << record.decisions;
  unsigned most_at_end = 0;
  for (const auto& [workers, spent] : record.seconds_from) {
    if (spent > 0.1 * (seconds - c.within)) most_at_end = std::max(most_at_end, workers);
  }
  EXPECT_LE(most_at_end, worker_controller::kProbeGain * best.fewest_near_best)
      << c.what << ": the fewest near the best are " << best.fewest_near_best << "\n"
      << record.decisions;
}

// Calls that wait each on its own: every worker adds a call in flight, up
// to `in_flight`, each `wait` seconds long, and uses `cpu` of a CPU.
filesystem waiting(double wait, unsigned in_flight, double cpu) {
  return {[=](unsigned n, double) { return std::min(n, in_flight) / wait; },
          [=](unsigned n, double) { return cpu * n; }};
}
// A server that serves one request at a time, `serve` seconds each, behind
// a round trip: past (round trip + serve) / serve workers calls queue at
// the server, and fewer leave the round trip unfilled. Four entries a call.
filesystem one_at_a_time(double round_trip, double serve = 60e-6) {
  return {[=](unsigned n, double) { return 4 * std::min(n / (round_trip + serve), 1 / serve); },
          [](unsigned n, double) { return 0.01 * n; }};
}
// Removals that contend for the filesystem's log: each worker more costs
// all of them.
filesystem contending(double cpu_each) {
  return {[](unsigned n, double) { return 200000.0 / (1 + 0.2 * n); },
          [=](unsigned n, double) { return cpu_each * n; }};
}
// Workers that each keep a CPU busy.
const filesystem on_cpu{[](unsigned n, double) { return 30000.0 * n; },
                        [](unsigned n, double) { return 1.0 * n; }, [](double) { return 0.0; }};
// Alternates between two filesystems: `b` for the last `b_ms` of every
// `period_ms`.
filesystem now_and_then(const filesystem& a, const filesystem& b, int period_ms, int b_ms) {
  const auto in_b = [=](double t) {
    return static_cast<int>(t * 1000) % period_ms >= period_ms - b_ms;
  };
  return {[=](unsigned n, double t) { return in_b(t) ? b.rate(n, t) : a.rate(n, t); },
          [=](unsigned n, double t) { return in_b(t) ? b.cpus_busy(n, t) : a.cpus_busy(n, t); }};
}

TEST(WorkerController, RunsNearTheBestFixedCountOnEveryGround) {
  const filesystem far_share = waiting(1e-3, 128, 0.012);
  // A share 200 us away whose server answers 64 calls at once.
  const filesystem near_share = waiting(200e-6, 64, 0.03);
  // The server 200 us away that serves one at a time, as removals from it
  // go: its pace swings by up to a quarter from one 10 ms to the next, and
  // the workers no longer wanted take 100 ms to park.
  const filesystem serial_near = one_at_a_time(200e-6);
  filesystem serial_swinging{[=](unsigned n, double t) {
                               const auto at = static_cast<std::uint32_t>(t * 100);
                               const double swing = static_cast<double>((at * 2654435761u >> 8) % 1001) / 2000;
                               return (0.75 + swing) * serial_near.rate(n, t);
                             },
                             serial_near.cpus_busy};
  serial_swinging.parking = 0.1;
  // A server 1 ms away that serves one at a time, 250 us a call (as
  // removals from one took 250 to 500 us), whose workers no longer wanted
  // take 100 ms to park: a probe of fewer is judged while some still park.
  filesystem serial_far_parking = one_at_a_time(1e-3, 250e-6);
  serial_far_parking.parking = 0.1;
  // A server on the sweep's own two CPUs: each entry takes 20 us of the
  // sweep's CPU and 80 us of the server's, and waits 200 us on top; the
  // sweep's process sees only its own CPU.
  const filesystem server_on_our_cpus{
      [](unsigned n, double) { return std::min(n / 300e-6, 2 / 100e-6); },
      [](unsigned n, double) { return 20e-6 * std::min(n / 300e-6, 2 / 100e-6); }};
  // A cold disk: 40 in flight, 200 us each.
  const filesystem cold_disk = waiting(200e-6, 40, 0.05);
  // Half busy, and as much done by any number.
  const filesystem flat{[](unsigned, double) { return 100000.0; },
                        [](unsigned n, double) { return 0.6 * n; }};
  // Removals on a local disk, where each worker more costs every one of
  // them 3% (locks, caches): more still do more, up to the CPUs.
  const filesystem costs_a_little{[](unsigned n, double) { return 30000.0 * n / (1 + 0.03 * n); },
                                  [](unsigned n, double) { return 1.0 * n; }};
  // A lock that admits four at once, where each worker past them costs 2%.
  const filesystem four_at_once{
      [](unsigned n, double) { return 20000.0 * std::min(n, 4u) * std::max(0.0, 1 - 0.02 * (n - std::min(n, 4u))); },
      [](unsigned, double) { return 0.5; }};
  // Eight at once, then a queue: a disk array, a server with eight threads.
  const filesystem eight = waiting(1.0 / 6000, 8, 0.02);
  // So slow that a sample needs longer than its time to fill.
  const filesystem trickle = waiting(1.0 / 2000, 8, 0.01);
  // A cold disk from two CPUs: the more calls in flight, the more the
  // disk serves, by less and less, until the two CPUs are full at 16. A
  // cold walk on two CPUs did 1.72, 1.45 and 1.32 times as much at each
  // doubling from two threads; this does 1.67, 1.56 and 1.39.
  const auto cold_disk_rate = [](unsigned n) { return 20000.0 * n / (1 + 0.1 * n); };
  const filesystem cold_disk_two_cpus{
      [=](unsigned n, double) { return cold_disk_rate(n); },
      [=](unsigned n, double) { return 2 * cold_disk_rate(n) / cold_disk_rate(16); }};
  // A cold part of the tree, then a warm one that contends.
  const filesystem cold_then_contending{
      [=](unsigned n, double t) { return t < 1 ? cold_disk.rate(n, t) : 200000.0 / (1 + 0.2 * n); },
      [](unsigned n, double) { return 0.05 * n; }};
  // The far share, stopped for 300 ms: no call returns.
  const filesystem stops{
      [=](unsigned n, double t) { return t > 0.3 && t < 0.6 ? 0.0 : far_share.rate(n, t); },
      far_share.cpus_busy};
  // The far share on one CPU, where half the entries come from the
  // client's cache, at 10 us of CPU each: a worker's time goes mostly to
  // the far half, and more workers still help.
  const filesystem far_with_cache{
      [](unsigned n, double) { return n / (0.5 * 10e-6 + 0.5 * 1e-3); },
      [](unsigned n, double) { return n / (0.5 * 10e-6 + 0.5 * 1e-3) * (0.5 * 10e-6 + 0.5 * 12e-6); }};
  // A walk of the far share from one CPU, through stretches of the tree
  // that change every 7 ms: narrow directories (two calls an entry), wide
  // ones of files (a call in ten entries), and between. The entries a
  // window handles say more of where the walk is than of the volume; its
  // root is a wide directory, listed at a call in ten entries too.
  filesystem far_walk_mixed = far_share;
  far_walk_mixed.removal_share = [](double) { return 0.0; };
  far_walk_mixed.calls_per_entry = [](double t) {
    const auto stretch = static_cast<std::uint32_t>(t * 1000 / 7);
    constexpr double kCallsPerEntry[] = {0.1, 0.5, 2.0};
    return kCallsPerEntry[(stretch * 2654435761u >> 7) % 3];
  };
  // A walk of the far share from one CPU whose server answers a seventh as
  // fast for 12 ms at three places of the tree, whatever the count: the
  // test filesystem 1 ms away did so 70, 125 and 225 ms into every walk of
  // its tree, at 48 workers held and at 96.
  const filesystem far_stalling{[=](unsigned n, double t) {
                                  const int ms = static_cast<int>(t * 1000);
                                  const bool stalled = (ms >= 70 && ms < 82) ||
                                                       (ms >= 125 && ms < 137) ||
                                                       (ms >= 225 && ms < 237);
                                  return (stalled ? 0.15 : 1.0) * far_share.rate(n, t);
                                },
                                far_share.cpus_busy};
  // The same walk as the tool makes it: its calls fill the one CPU at 50
  // workers (held at 48, it walked the test filesystem 1 ms away from one
  // CPU faster than at 36 or 96), and workers no longer wanted take 50 ms
  // to park.
  filesystem far_stalling_cpu_full{far_stalling.rate, [](unsigned n, double) { return 0.02 * n; }};
  far_stalling_cpu_full.removal_share = [](double) { return 0.0; };
  far_stalling_cpu_full.parking = 0.05;
  const filesystem cache{[](unsigned, double) { return 1e5; }, [](unsigned n, double) { return 1.0 * n; }};
  // A server serving one at a time, where for 25 ms in every 250 the calls
  // come from the client's cache (the root's, from the server).
  const filesystem serial_with_cache = now_and_then(one_at_a_time(1e-3), cache, 250, 25);
  // The far share, where for 8 ms in every 40 a directory comes from the
  // client's cache: a burst in most windows.
  const filesystem far_with_bursts = now_and_then(far_share, cache, 40, 8);
  // The far share, whose workers no longer wanted take 600 ms to park.
  filesystem parking_slowly = waiting(1e-3, 128, 0.02);
  parking_slowly.parking = 0.6;
  // Removals that contend, whose workers no longer wanted take 100 ms to
  // park: each finishes the directory at hand, whose removals queue.
  filesystem contends_parking_slowly = contending(0.05);
  contends_parking_slowly.parking = 0.1;
  // Every 37 ms the filesystem stops for 8 ms, whatever the count.
  const filesystem contends = contending(0.05);
  const filesystem stalling{[=](unsigned n, double t) {
                              return static_cast<int>(t * 1000) % 37 < 8 ? 0.0 : contends.rate(n, t);
                            },
                            contends.cpus_busy};
  // Removals on xfs: they contend, and their pace swings to a third for
  // 60 ms in every 150 as the log is written out, whatever the count.
  filesystem xfs_removals{[=](unsigned n, double t) {
                            return (static_cast<int>(t * 1000) % 150 < 60 ? 0.35 : 1.0) *
                                   contends.rate(n, t);
                          },
                          contends.cpus_busy};
  xfs_removals.removals_serialise = true;
  xfs_removals.parking = 0.1;
  // A walk there from the cache: its listings scale with the CPUs.
  filesystem xfs_walk = on_cpu;
  xfs_walk.removals_serialise = true;
  // A journal written out every 60 ms stops busy workers for 10 ms.
  const auto journal = [](double t) { return static_cast<int>(t * 1000) % 60 < 10; };
  const filesystem busy_with_stalls{
      [=](unsigned n, double t) { return journal(t) ? 0.0 : 30000.0 * n; },
      [=](unsigned n, double t) { return journal(t) ? 0.0 : 1.0 * n; }};
  // Removals that contend and go at 40% for 30 ms once in a while (xfs
  // catching up on its freed inodes).
  const filesystem catching_up{[=](unsigned n, double t) {
                                 return (static_cast<int>(t * 1000) % 400 < 30 ? 0.4 : 1.0) *
                                        contends.rate(n, t);
                               },
                               contends.cpus_busy};
  // A chain for a second, in which two workers find all there is to do and
  // the others wait for work, then a wide tree on a cold disk.
  filesystem narrow_then_wide{
      [=](unsigned n, double t) { return t < 1 ? 5000.0 * std::min(n, 2u) : cold_disk.rate(n, t); },
      cold_disk.cpus_busy};
  narrow_then_wide.idle = [](unsigned n, double t) { return t < 1 && n > 2 ? n - 2 : 0u; };

  const scenario cases[] = {
      // Calls that wait far away: more workers, up to what keeps the round
      // trips full.
      {"a share 1 ms away, from 2 CPUs", 2, 128, 2, far_share, 0.2},
      {"a share 1 ms away, from one CPU", 1, 128, 1, far_share, 0.4},
      {"a share 200 us away serving 64 at once", 2, 128, 2, near_share, 0.2},
      {"a walk of a far share from one CPU, stalling at three places", 13, 128, 1, far_stalling,
       0.2, 0.45},
      {"the same walk, the CPU full at 50 workers, parking in 50 ms", 16, 128, 1,
       far_stalling_cpu_full, 0.2, 0.6},
      {"the same walk from 32 workers", 32, 128, 1, far_stalling_cpu_full, 0.2, 0.6},
      {"a cold disk, 40 in flight", 15, 64, 15, cold_disk, 0.2},
      {"eight at once", 2, 128, 2, eight, 0.3},
      {"a cold disk from two CPUs", 3, 128, 2, cold_disk_two_cpus, 0.2, 0.6},
      {"a trickle", 2, 16, 2, trickle, 0.5},
      // A server that serves one request at a time.
      {"one at a time 1 ms away, from 20", 20, 128, 2, one_at_a_time(1e-3), 0.3},
      {"one at a time 1 ms away, from 128", 128, 128, 2, one_at_a_time(1e-3), 0.3},
      {"one at a time 200 us away", 20, 128, 2, one_at_a_time(200e-6), 0.3},
      {"one at a time 200 us away, its pace swinging, parking slowly", 18, 128, 2,
       serial_swinging, 0.3, 2.5},
      {"one at a time 1 ms away, 250 us a call, parking in 100 ms", 32, 128, 2, serial_far_parking,
       0.3},
      {"a server on the sweep's own CPUs", 2, 128, 2, server_on_our_cpus, 0.3},
      // Calls answered from the client's cache now and then.
      {"a far share from one CPU, half of it from the cache", 1, 128, 1, far_with_cache, 0.5},
      {"a walk of a far share from one CPU, through unlike stretches", 13, 128, 1, far_walk_mixed,
       0.4},
      {"one at a time 1 ms away, some from the cache", 20, 128, 2, serial_with_cache, 0.3, 2},
      {"a far share whose workers park slowly", 94, 128, 5, parking_slowly, 0.3},
      {"a far share, a burst from the cache in most windows", 16, 128, 2, far_with_bursts, 0.5},
      {"a far share that stops answering", 2, 128, 2, stops, 0.3, 1.5},
      // Workers that keep their CPUs busy: one a CPU.
      {"busy CPUs", 15, 64, 15, on_cpu, 0.1},
      {"busy workers and idle CPUs", 1, 64, 15, on_cpu, 0.2},
      {"a walk from the cache, from two", 2, 128, 15, on_cpu, 0.2},
      {"busy CPUs and a journal", 15, 64, 15, busy_with_stalls, 0.1},
      {"busy CPUs, each worker more costing all a little", 15, 64, 15, costs_a_little, 0.1},
      // Removals that serialise on the volume: fewer.
      {"removals that contend", 15, 64, 15, contends, 0.3},
      {"removals that contend, each worker a fifth on its CPU", 2, 128, 15, contending(0.2), 0.2},
      {"removals that contend, with stalls", 15, 64, 15, stalling, 0.3},
      {"removals that contend, whose workers park slowly", 15, 64, 15, contends_parking_slowly,
       0.6},
      {"removals that contend, catching up now and then", 1, 128, 15, catching_up, 0.1, 3},
      {"as much done by fewer", 15, 64, 15, flat, 0.3},
      {"removals on xfs, whose pace swings", 15, 64, 15, xfs_removals, 0.1},
      {"a walk on xfs", 15, 64, 15, xfs_walk, 0.1},
      {"a lock that admits four at once", 15, 64, 15, four_at_once, 0.3},
      // Grounds that change under the sweep.
      {"a cold part, then removals that contend", 15, 64, 15, cold_then_contending, 1.3, 2.3},
      {"a chain, then a wide cold tree", 15, 64, 15, narrow_then_wide, 1.2, 2.2},
      // Bounds.
      {"one worker allowed", 1, 1, 1, cold_disk, 0},
      {"192 CPUs, one worker a CPU at most, removals that contend", 192, 192, 192, contends, 0.3},
      {"a descriptor limit that caps the most at the 15 CPUs", 15, 15, 15, flat, 0.3},
  };
  for (const scenario& c : cases) expect_near_the_best(c);
}

// Once settled, the probes that find nothing better cost little: the holds
// between them grow to 64 windows, so that a probe that loses half a
// window's work costs under 1% of a long sweep (3% allowed for the start).
TEST(WorkerController, CostsLittleOnceSettled) {
  const scenario cases[] = {
      {"busy CPUs", 15, 64, 15, on_cpu, 0.5, 6},
      {"removals that contend", 15, 64, 15, contending(0.05), 0.5, 6},
      {"a share 1 ms away, from 2 CPUs", 2, 128, 2, waiting(1e-3, 128, 0.012), 0.5, 6},
      {"one at a time 1 ms away", 20, 128, 2, one_at_a_time(1e-3), 0.5, 6},
  };
  for (const scenario& c : cases) expect_near_the_best(c, 0.97);
}

// Where calls take twice as long as the least that a window's took, they
// queue for the volume: after the first round, which has nothing to
// compare with and tries more, each round tries fewer first, and on
// removals that contend that first probe is the only window above the
// count the sweep started with.
TEST(WorkerController, TriesFewerFirstWhereCallsQueue) {
  for (const unsigned cpus : {2u, 15u, 64u}) {
    const run_record record = simulate(cpus, 128, cpus, contending(0.05), 2, 0);
    EXPECT_LE(std::count_if(record.wanted.begin(), record.wanted.end(),
                            [&](unsigned count) { return count > cpus; }),
              1)
        << cpus << " CPUs\n"
        << record.decisions;
  }
}

// Workers that keep their CPUs busy, one a CPU, are never halved: the
// fewer would lack the CPUs that the calls use, and a short walk on two
// CPUs lost a tenth of its time to the window at one.
TEST(WorkerController, TriesNoFewerWhereTheWorkersKeepTheirCpusBusy) {
  for (const unsigned cpus : {2u, 15u}) {
    const run_record record = simulate(cpus, 128, cpus, on_cpu, 1, 0);
    EXPECT_EQ(std::count_if(record.wanted.begin(), record.wanted.end(),
                            [&](unsigned count) { return count < cpus; }),
              0)
        << cpus << " CPUs\n"
        << record.decisions;
  }
}

// The first window is decided a few tens of milliseconds in: a short sweep
// does not pay for the search.
TEST(WorkerController, DecidesItsFirstWindowEarly) {
  worker_controller controller(2, 128, 2);
  controller.update({0ns, 0, 0, 0, 0ns, 2});
  std::uint64_t handled = 0;
  int ms = 1;
  for (; controller.windows_decided() < 2 && ms < 1000; ++ms) {
    handled += 100;
    controller.update(
        {std::chrono::milliseconds(ms), handled, 0, handled, std::chrono::milliseconds(ms), 2});
  }
  EXPECT_LE(ms, 30);
}

}  // namespace
}  // namespace plenvar
