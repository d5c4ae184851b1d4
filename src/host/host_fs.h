// What the walk and the rule ask of the host's filesystem, and nothing more:
// how a name is held, the opening of the root, a few calls on open
// directories, and one question about a path. Each host answers them in one
// file of its own (posix/host_fs.cc, windows/host_fs.cc) with its system's
// own calls; what an error means is the same on every host
// (host_fs_errors.cc); the walk itself (sweep/walk.cc) is written once, for
// all of them, and nothing here knows of it.
//
// Every call on the tree is made relative to an open directory and by one
// name as its listing gave it, never by a path, and no call follows a link
// below the root.
#ifndef PLENVAR_HOST_HOST_FS_H_
#define PLENVAR_HOST_HOST_FS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace plenvar {

namespace fs = boost::filesystem;

// An entry's name in the host's own encoding: bytes on POSIX hosts, UTF-16
// code units on Windows.
using native_name = std::basic_string_view<fs::path::value_type>;

}  // namespace plenvar

namespace plenvar::host_fs {

// An open directory: a descriptor on POSIX hosts, a handle on Windows.
using handle = std::intptr_t;
constexpr handle kNoHandle = -1;

void close(handle directory);

// What the root's path names, as far as a sweep is concerned.
enum class root_kind {
  directory,        // to be swept
  not_a_directory,  // names nothing, or something other than a directory
  system_root,      // the system's own root directory, never swept
  unchecked,        // the host could not tell; check_error says why
};

struct opened_root {
  root_kind kind = root_kind::not_a_directory;
  // Open whenever the path could be opened, whatever the kind; the caller
  // closes it.
  handle directory = kNoHandle;
  boost::system::error_code check_error;
  // A directory that could be judged but not opened for listing.
  boost::system::error_code read_error;
};

// Opens the root once by its path, following links as a path lookup does,
// so that what is judged here is what the sweep walks, even if the path is
// changed in between.
opened_root open_root(const fs::path& path);

// The same directory once more, to be closed apart from the original.
handle duplicate(handle directory, boost::system::error_code& error);

// What tells one directory from every other while the sweep runs. All zero
// when the volume gives nothing that identifies it.
struct identity {
  std::uint64_t volume = 0;
  std::uint64_t file_high = 0;
  std::uint64_t file_low = 0;
  bool operator==(const identity& other) const {
    return volume == other.volume && file_high == other.file_high && file_low == other.file_low;
  }
  bool identifies() const { return !(*this == identity{}); }
};

// False, with `error` set, when the host cannot ask; true with an identity
// that identifies nothing when the volume answers but has no ID to give.
bool identify(handle directory, identity& out, boost::system::error_code& error);

// Opens the subdirectory `name` of `parent` for listing without following a
// link. kNoHandle with `error` clear when there is nothing to enter under
// that name any more: gone, or no longer a plain directory (a link or a
// junction swapped in, a file).
handle open_subdirectory(handle parent, native_name name, boost::system::error_code& error);

// Opens the directory that holds `directory` for listing: one step back up,
// whatever the depth. What it opens is the directory's parent now, which
// the caller checks against the identity it recorded, as directories move.
// kNoHandle with `error` set when it cannot, and always where the host has
// no such step (Windows: NT resolves no ".." below a handle).
handle open_parent(handle directory, boost::system::error_code& error);

// How many directories this process has opened through this layer, for
// tests that count what a walk costs.
std::uint64_t directories_opened();

enum class entry_kind {
  directory,       // to be entered
  directory_link,  // a link the host marks as one to a directory: never entered nor removed
  link,            // any other link: whether it leads to a directory decides
  other,           // a file, a pipe, a device, a placeholder: the name decides
  unknown,         // the listing did not say: ask kind_of()
  unusable_name,   // listed, but no single component of a path: never opened
};

struct entry {
  // Points into the listing's buffer until the next read(). Where the host's
  // calls need a terminating NUL, one follows the name.
  native_name name;
  entry_kind kind = entry_kind::unknown;
};

// The entries of one open directory, a batch at a time, read into a buffer
// of the caller's, aligned for any entry. "." and ".." are left out.
class listing {
 public:
  static const std::size_t kBufferBytes;

  listing(handle directory, void* buffer) : directory_(directory), buffer_(buffer) {}

  // Reads the next batch: false at the end, or on failure with `error` set.
  bool read(boost::system::error_code& error);
  // The next entry of the batch: false when the batch is done.
  bool next(entry& out);

 private:
  handle directory_;
  void* buffer_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
};

// Removes the entry `name` of `directory`, never a directory, a link itself
// rather than what it leads to. Clear when it is gone, also when another
// process removed it first.
boost::system::error_code remove(handle directory, native_name name);

// Whether a removal refused with `error` may go through a moment later: the
// file was held by another program (on Windows, a sharing violation).
bool worth_retrying(const boost::system::error_code& error);

// What `name` in `directory` is, by asking the filesystem: with
// `follow_link`, what a link leads to. Set `error` when it cannot be told.
entry_kind kind_of(handle directory, native_name name, bool follow_link,
                   boost::system::error_code& error);

// The rule's directory question about a path: whether it names a directory
// or a link that leads to one (on Windows, a directory link or a junction
// carries the directory attribute itself, whether or not what it leads to is
// there). False with `error` set when the host does not answer.
bool is_directory_or_link_to_one(const fs::path& path, boost::system::error_code& error);

// What kind of volume a directory is on, as far as the sweep's start is
// concerned.
enum class volume_kind {
  local,        // or not known
  network,      // a share: every call goes to a server
  serialising,  // removals serialise on the volume's own log (xfs, btrfs)
};
volume_kind volume_kind_of(handle directory);

// The CPUs that this process may run on.
unsigned usable_cpus();

// The CPU time, user and system, that the process has used so far.
std::chrono::nanoseconds cpu_time();

// How many more directories the process may hold open at once.
std::size_t free_handles();

// The reason given for an entry of kind unusable_name.
boost::system::error_code unusable_name_error();

// Whether an error from asking about a path only means that the path names
// nothing: it does not exist, a directory on its way is missing, or the host
// rejects the name. Such a path is simply not a directory.
bool names_nothing(const boost::system::error_code& error);

// Whether an error about a name that a listing of the tree gave only means
// that the entry is no longer as listed: removed meanwhile, or no longer a
// directory (a file now, or a link swapped in, which an open that follows no
// link refuses as a loop); for a link followed, that it leads nowhere. Any
// other refusal of a listed name, "too long" included, is the filesystem's
// and is reported: that name was there a moment ago.
bool no_longer_as_listed(const boost::system::error_code& error);

}  // namespace plenvar::host_fs

#endif  // PLENVAR_HOST_HOST_FS_H_
