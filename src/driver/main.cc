// plenvar: removes the by-products of IDE builds from a source tree.
//
// Usage: plenvar DIRECTORY. Every argument after the first is ignored, and
// the first is always a path, never an option. The process starts in the
// host's entry point (host/<host>/entry_point.cc), which calls run_tool().
#include <chrono>
#include <cstdio>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "driver/printable.h"
#include "host/console.h"
#include "rule/garbage_rule.h"
#include "sweep/sweep.h"

namespace fs = boost::filesystem;

namespace {

const char* describe(plenvar::failed_step step) {
  switch (step) {
    case plenvar::failed_step::check: return "Cannot check";
    case plenvar::failed_step::read_directory: return "Cannot read directory";
    case plenvar::failed_step::remove: return "Cannot remove";
  }
  return "Cannot handle";
}

// One write per line, so that no other output lands inside it. std::cerr is
// tied to std::cout, so pending output is flushed first. A name from the
// tree may hold anything; what is shown of it cannot leave its line or talk
// to the terminal.
void report_failure(plenvar::failed_step step, const fs::filesystem_error& error) {
  const std::string line = std::string("Error. ") + describe(step) + ' ' + plenvar::printable_path(error.path1()) +
                           ": " + plenvar::printable(error.code().message()) + '\n';
  std::cerr << line;
}

// A tool built with PLENVAR_TRACE_WORKERS writes a line to standard error
// for every window that its workers' controller decides, as bench/ draws
// it: seconds since the helpers started, the count wanted from then on and
// the workers running, entries handled a second, calls made a second, the
// share of their CPUs the workers used, the milliseconds of a worker's time
// a call took, how many the volume serves at once by the controller's
// model, and the decision.
#ifndef PLENVAR_TRACE_WORKERS
#define PLENVAR_TRACE_WORKERS 0
#endif
constexpr bool kTraceWorkers = PLENVAR_TRACE_WORKERS;

void trace_window(const plenvar::worker_controller::window& window) {
  char line[256];
  std::snprintf(line, sizeof line,
                "plenvar trace: t=%.4f wanted=%u running=%u rate=%.0f calls=%.0f cpu=%.3f "
                "call_ms=%.4f served=%.1f decision=%s\n",
                std::chrono::duration<double>(window.since_start).count(), window.wanted,
                window.running, window.rate, window.calls, window.cpu, window.call_time * 1e3,
                window.served, window.decision);
  std::cerr << line;
}

int run(int argc, fs::path::value_type** argv) {
  plenvar::prepare_host();
  const std::optional<fs::path::string_type> argument = plenvar::root_argument(argc, argv);
  if (!argument) {
    std::cout << "Usage: .\\plenvar path_to_directory\n" << std::flush;
    return 0;
  }
  const fs::path root_path(*argument);
  // As given: whoever typed it sees what they typed.
  std::cout << "Deleting garbage in: " << plenvar::utf8_path(root_path) << '\n' << std::flush;

  const plenvar::sweep_root root(root_path);
  switch (root.what()) {
    case plenvar::sweep_root::kind::not_a_directory:
      std::cerr << "Error. Specified path is not a directory\n";
      return 0;
    case plenvar::sweep_root::kind::unchecked:
      report_failure(plenvar::failed_step::check,
                     fs::filesystem_error("check", root_path, root.check_error()));
      return 1;
    case plenvar::sweep_root::kind::system_root:
      std::cerr << "Error. Refusing to sweep the root directory of the system\n";
      return 1;
    case plenvar::sweep_root::kind::directory:
      break;
  }

  plenvar::fill_garbage_extensions();
  plenvar::sweep_options options;
  options.stop = &plenvar::stop_requested();
  if (kTraceWorkers) options.on_window = trace_window;
  const plenvar::sweep_result result = plenvar::sweep(root, report_failure, options);
  std::cout << "Items deleted: " << result.deleted_count << '\n' << std::flush;
  if (plenvar::stop_requested()) return plenvar::interrupted_status();
  return result.failure_count == 0 ? 0 : 1;
}

}  // namespace

int plenvar::run_tool(int argc, fs::path::value_type** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "Error. Out of memory\n";
    return 1;
  }
}
