// The sweep: one depth-first walk of the tree below a root that removes every
// garbage entry at the moment the walk reaches it.
#ifndef PLENVAR_SWEEP_SWEEP_H_
#define PLENVAR_SWEEP_SWEEP_H_

#include <cstdint>
#include <functional>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/path.hpp>

namespace plenvar {

namespace fs = boost::filesystem;

// What the sweep was doing when the filesystem refused.
enum class failed_step {
  check,           // asking what kind of entry a name is
  read_directory,  // opening or listing a directory
  remove,          // removing a garbage entry
};

// Told about every failure as it happens; the sweep then skips the entry (for
// a directory, its whole subtree) and goes on. The error names the path as
// the walk builds it (the root joined with the names on the way down) and
// the system's reason.
using failure_handler =
    std::function<void(failed_step, const fs::filesystem_error&)>;

struct sweep_result {
  std::int64_t deleted_count = 0;  // garbage entries removed, or already gone
  std::int64_t failure_count = 0;  // failures passed to the handler
};

// Walks the tree below `root` (a directory, or a link to one) in pre-order,
// in the order the listings deliver, and removes each garbage entry as it is
// reached. Links met inside the tree are never followed into; directories are
// never removed. The garbage rule must be filled first.
sweep_result sweep(const fs::path& root, const failure_handler& on_failure);

}  // namespace plenvar

#endif  // PLENVAR_SWEEP_SWEEP_H_
