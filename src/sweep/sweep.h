// The sweep: one walk of the tree below a root that removes every garbage
// entry at the moment the walk reaches it.
#ifndef PLENVAR_SWEEP_SWEEP_H_
#define PLENVAR_SWEEP_SWEEP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "host/host_fs.h"
#include "workers/worker_controller.h"

namespace plenvar {

namespace fs = boost::filesystem;

// What the sweep was doing when the filesystem refused.
enum class failed_step {
  check,           // asking what kind of entry a name is
  read_directory,  // opening or listing a directory
  remove,          // removing a garbage entry
};

// Told about every failure as it happens, from one thread at a time; the
// sweep then skips the entry (for a directory, its whole subtree) and goes
// on. The error names the path as the walk builds it (the root joined with
// the names on the way down) and the system's reason.
using failure_handler =
    std::function<void(failed_step, const fs::filesystem_error&)>;

// The root, opened once by its path (a link to a directory followed): what
// is judged here is what the sweep walks, even if the path is changed in
// between. Its handle is open while the object lives.
class sweep_root {
 public:
  using kind = host_fs::root_kind;

  explicit sweep_root(const fs::path& path) : path_(path), opened_(host_fs::open_root(path)) {}
  ~sweep_root() {
    if (opened_.directory != host_fs::kNoHandle) host_fs::close(opened_.directory);
  }
  sweep_root(const sweep_root&) = delete;
  sweep_root& operator=(const sweep_root&) = delete;

  kind what() const { return opened_.kind; }
  const fs::path& path() const { return path_; }
  const boost::system::error_code& check_error() const { return opened_.check_error; }
  // A directory that could be judged but not opened for listing.
  const boost::system::error_code& read_error() const { return opened_.read_error; }
  host_fs::handle handle() const { return opened_.directory; }

 private:
  const fs::path path_;
  const host_fs::opened_root opened_;
};

struct sweep_options {
  // Worker threads, that many all along; 0 means as many as the
  // filesystem's throughput rewards, from one to 128 (or one per CPU, where
  // there are more) within half the handles, starting with one for each CPU
  // the process may run on.
  unsigned threads = 0;
  // Directory handles (descriptors on POSIX hosts) the sweep may keep open
  // to come back to, beyond the few each worker uses at a time; unset means
  // fitted to what the process may hold.
  std::optional<std::size_t> kept_descriptors;
  // When set, the sweep stops once this reads true: between one entry and
  // the next, opening no further directory and trying nothing again. The
  // count is then of what was removed until that moment.
  const std::atomic<bool>* stop = nullptr;
  // For tests: called, from whichever worker did it, with a directory's path
  // when the sweep has given up its handle and will have to reopen it.
  std::function<void(const fs::path&)> after_giving_up;
  // For tests: called once the tree is swept, before the files that another
  // program held are tried again.
  std::function<void()> before_retrying;
  // For tests: when threads is 0, called after every listed batch instead of
  // the controller, with the most workers allowed; returns how many work.
  std::function<unsigned(unsigned most)> choose_workers;
  // When set, called with every window that the workers' controller decides
  // (the start first), by one worker at a time: the trace of a tool built
  // to write one.
  std::function<void(const worker_controller::window&)> on_window;
};

struct sweep_result {
  std::int64_t deleted_count = 0;  // garbage entries removed, or already gone
  std::int64_t failure_count = 0;  // failures passed to the handler
};

// Walks the tree below a root of kind directory and removes each garbage
// entry as it is reached. Links met inside the tree are never followed into;
// directories are never removed. The garbage rule must be filled first.
sweep_result sweep(const sweep_root& root, const failure_handler& on_failure,
                   const sweep_options& options = {});

}  // namespace plenvar

#endif  // PLENVAR_SWEEP_SWEEP_H_
