// plenvar: removes the by-products of IDE builds from a source tree.
//
// Usage: plenvar DIRECTORY. Every argument after the first is ignored, and
// the first is always a path, never an option.
#include <iostream>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "driver/host.h"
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

// std::cerr is tied to std::cout, so pending output is flushed first.
void report_failure(plenvar::failed_step step, const fs::filesystem_error& error) {
  std::cerr << "Error. " << describe(step) << ' ' << error.path1().string() << ": "
            << error.code().message() << '\n';
}

// The arguments come in the host's own encoding, so that a root whose name
// no narrow code page holds still reaches the filesystem intact.
int run(int argc, const fs::path::value_type* const* argv) {
  plenvar::prepare_host();
  if (argc < 2) {
    std::cout << "Usage: .\\plenvar path_to_directory\n" << std::flush;
    return 0;
  }
  const fs::path root(argv[1]);
  std::cout << "Deleting garbage in: " << root.string() << '\n' << std::flush;

  try {
    if (!plenvar::is_directory_or_link_to_one(root)) {
      std::cerr << "Error. Specified path is not a directory\n";
      return 0;
    }
  } catch (const fs::filesystem_error& error) {
    report_failure(plenvar::failed_step::check, error);
    return 1;
  }

  plenvar::fill_garbage_extensions();
  const plenvar::sweep_result result = plenvar::sweep(root, report_failure);
  std::cout << "Items deleted: " << result.deleted_count << '\n' << std::flush;
  return result.failure_count == 0 ? 0 : 1;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return run(argc, argv); }
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
