// plenvar: removes the by-products of IDE builds from a source tree.
//
// Usage: plenvar DIRECTORY. Every argument after the first is ignored, and
// the first is always a path, never an option.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

#include "rule/garbage_rule.h"
#include "sweep/sweep.h"

namespace fs = boost::filesystem;

namespace {

// A standard stream that the caller closed gets /dev/null, so that the first
// directory the sweep opens can never take its number and receive output.
void keep_standard_streams_open() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) close(null_fd);  // fd was not the lowest free
    }
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  keep_standard_streams_open();
  // A message that cannot be written is lost; it must not end the run.
  signal(SIGPIPE, SIG_IGN);

  if (argc < 2) {
    std::cout << "Usage: .\\plenvar path_to_directory\n" << std::flush;
    return 0;
  }
  std::cout << "Deleting garbage in: " << argv[1] << '\n' << std::flush;

  const fs::path root(argv[1]);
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
