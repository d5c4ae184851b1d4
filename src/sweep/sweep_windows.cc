// The sweep on Windows walks with Boost.Filesystem's directory iterators, one
// per directory on the way down, and removes each garbage entry by its full
// path, wide all the way to the filesystem. (The recursive iterator ends or
// leaves the parent directory when a subdirectory cannot be opened; a stack of
// plain iterators skips just that subdirectory.)
#include "sweep/sweep.h"

#include <windows.h>

#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/system/error_code.hpp>

#include "rule/garbage_rule.h"

namespace plenvar {
namespace {

// Only a real directory is entered: a directory symbolic link or a junction
// may lead out of the tree.
bool is_directory_to_enter(const fs::path& entry) {
  const DWORD attributes = GetFileAttributesW(entry.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// One directory on the way down from the root, open for listing.
struct open_listing {
  fs::directory_iterator position;
  fs::path path;
  bool started = false;  // whether `position` has been yielded yet
};

class iterator_sweep {
 public:
  explicit iterator_sweep(const failure_handler& on_failure) : on_failure_(on_failure) {}

  sweep_result run(const fs::path& root) {
    enter(root);
    while (!open_.empty()) step();
    return result_;
  }

 private:
  // Takes the next entry of the innermost open directory, or closes that
  // directory when its listing is exhausted or fails.
  void step() {
    open_listing& here = open_.back();
    if (here.started) {
      boost::system::error_code error;
      here.position.increment(error);
      if (error) {
        fail(failed_step::read_directory, here.path, error);
        open_.pop_back();
        return;
      }
    }
    here.started = true;
    if (here.position == fs::directory_iterator()) {
      open_.pop_back();
      return;
    }
    const fs::path entry = here.position->path();
    if (visit(entry)) enter(entry);  // `here` dies
  }

  // Removes the entry if it is garbage; true when it is a directory to enter.
  bool visit(const fs::path& entry) {
    try {
      if (!is_garbage(entry)) return is_directory_to_enter(entry);
    } catch (const fs::filesystem_error& failure) {
      fail(failed_step::check, entry, failure.code());
      return false;
    }
    boost::system::error_code error;
    fs::remove(entry, error);  // an entry already gone counts as removed
    if (error) {
      fail(failed_step::remove, entry, error);
    } else {
      ++result_.deleted_count;
    }
    return false;
  }

  void enter(const fs::path& directory) {
    boost::system::error_code error;
    fs::directory_iterator position(directory, fs::directory_options::none, error);
    if (error) {
      // A directory gone since the listing is nothing to enter.
      if (!names_nothing(error)) fail(failed_step::read_directory, directory, error);
      return;
    }
    open_.push_back(open_listing{std::move(position), directory});
  }

  void fail(failed_step step, const fs::path& path, const boost::system::error_code& error) {
    ++result_.failure_count;
    on_failure_(step, fs::filesystem_error("sweep", path, error));
  }

  const failure_handler& on_failure_;
  std::vector<open_listing> open_;  // the root first, the innermost last
  sweep_result result_;
};

}  // namespace

sweep_root::sweep_root(const fs::path& path) : path_(path) {
  try {
    kind_ = is_directory_or_link_to_one(path) ? kind::directory : kind::not_a_directory;
  } catch (const fs::filesystem_error& failure) {
    kind_ = kind::unchecked;
    check_error_ = failure.code();
    return;
  }
  // The root directory of the system drive holds the system itself.
  wchar_t drive[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
  if (kind_ == kind::directory && length > 0 && length < MAX_PATH) {
    boost::system::error_code error;
    if (fs::equivalent(path, fs::path(std::wstring(drive, length) + L"\\"), error)) {
      kind_ = kind::system_root;
    }
  }
}

sweep_root::~sweep_root() = default;

sweep_result sweep(const sweep_root& root, const failure_handler& on_failure,
                   const sweep_options&) {
  return iterator_sweep(on_failure).run(root.path());
}

}  // namespace plenvar
