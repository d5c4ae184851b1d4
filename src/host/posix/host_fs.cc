// The host's filesystem on POSIX systems: descriptors, openat() with
// O_NOFOLLOW, getdents64(), unlinkat() and statx(). The root alone is opened
// by its path, once, following links as a path lookup does, so that the kind
// the driver is told and the directory the sweep walks are the same object.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "host/host_fs.h"
#include "host/posix/cpus.h"

namespace plenvar {
namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::atomic<std::uint64_t> opened_count{0};

boost::system::error_code error_from(int errno_value) {
  return {errno_value, boost::system::system_category()};
}

int descriptor(host_fs::handle directory) { return static_cast<int>(directory); }

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Opens a directory for listing. Where it may not be listed, opens it for
// lookups only, so that the caller can still tell that it is one; *listable
// says which it got.
int open_directory_at(int base, const char* name, bool* listable) {
  int fd = openat(base, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  *listable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = openat(base, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// A path too long for one lookup, opened one component at a time with the
// same meaning: links are followed wherever they stand, as the kernel would.
int open_by_components(const std::string& path, bool* listable) {
  std::vector<std::string> components;
  std::string::size_type start = 0;
  while (start <= path.size()) {
    std::string::size_type end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  const bool absolute = !path.empty() && path[0] == '/';
  if (components.empty()) return open_directory_at(AT_FDCWD, absolute ? "/" : ".", listable);

  int base = absolute ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
  if (absolute && base < 0) return -1;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    const int next = openat(base, components[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    if (base != AT_FDCWD) close(base);
    if (next < 0) {
      errno = error;
      return -1;
    }
    base = next;
  }
  const int fd = open_directory_at(base, components.back().c_str(), listable);
  const int error = errno;
  if (base != AT_FDCWD) close(base);
  errno = error;
  return fd;
}

}  // namespace

namespace host_fs {

void close(handle directory) { ::close(descriptor(directory)); }

handle duplicate(handle directory, boost::system::error_code& error) {
  const int fd = fcntl(descriptor(directory), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) error = error_from(errno);
  return fd < 0 ? kNoHandle : fd;
}

// A directory's device and inode number never change while it is open, so
// they are taken from what the kernel already holds for the descriptor
// (AT_STATX_DONT_SYNC): on a network share or a FUSE filesystem a plain
// fstat() would ask the server again for attributes the open just brought.
// Where statx() is missing (kernels before 4.11, some sandboxes), fstat().
bool identify(handle directory, identity& out, boost::system::error_code& error) {
  struct statx known;
  if (statx(descriptor(directory), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &known) ==
      0) {
    out = identity{static_cast<std::uint64_t>(makedev(known.stx_dev_major, known.stx_dev_minor)), 0,
                   known.stx_ino};
    return true;
  }
  if (errno != ENOSYS && errno != EINVAL && errno != EPERM) {
    error = error_from(errno);
    return false;
  }
  struct stat info;
  if (fstat(descriptor(directory), &info) != 0) {
    error = error_from(errno);
    return false;
  }
  out = identity{static_cast<std::uint64_t>(info.st_dev), 0, static_cast<std::uint64_t>(info.st_ino)};
  return true;
}

handle open_subdirectory(handle parent, native_name name, boost::system::error_code& error) {
  opened_count.fetch_add(1, std::memory_order_relaxed);
  const int fd = openat(descriptor(parent), name.data(), kOpenDirectory);
  if (fd >= 0) return fd;
  // Gone, or no longer a directory (a link now, say): nothing to enter.
  error = error_from(errno);
  if (no_longer_as_listed(error)) error.clear();
  return kNoHandle;
}

handle open_parent(handle directory, boost::system::error_code& error) {
  opened_count.fetch_add(1, std::memory_order_relaxed);
  const int fd = openat(descriptor(directory), "..", kOpenDirectory);
  if (fd < 0) error = error_from(errno);
  return fd < 0 ? kNoHandle : fd;
}

std::uint64_t directories_opened() { return opened_count.load(std::memory_order_relaxed); }

const std::size_t listing::kBufferBytes = 32 * 1024;

bool listing::read(boost::system::error_code& error) {
  const ssize_t got = getdents64(descriptor(directory_), buffer_, kBufferBytes);
  if (got < 0) error = error_from(errno);
  filled_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  offset_ = 0;
  return filled_ > 0;
}

bool listing::next(entry& out) {
  while (offset_ < filled_) {
    const auto* listed = reinterpret_cast<const dirent64*>(static_cast<char*>(buffer_) + offset_);
    offset_ += listed->d_reclen;
    if (is_dot_or_dot_dot(listed->d_name)) continue;
    out.name = listed->d_name;
    switch (listed->d_type) {
      case DT_DIR: out.kind = entry_kind::directory; break;
      case DT_LNK: out.kind = entry_kind::link; break;  // links here carry no kind
      case DT_UNKNOWN: out.kind = entry_kind::unknown; break;
      default: out.kind = entry_kind::other; break;
    }
    return true;
  }
  return false;
}

boost::system::error_code remove(handle directory, native_name name) {
  // Never AT_REMOVEDIR: an entry that became a directory since it was
  // judged stays, and the refusal is reported.
  if (unlinkat(descriptor(directory), name.data(), 0) == 0 || errno == ENOENT) return {};
  return error_from(errno);
}

// Nothing here holds a file against removal: unlinking needs only the
// directory's permission.
bool worth_retrying(const boost::system::error_code&) { return false; }

entry_kind kind_of(handle directory, native_name name, bool follow_link,
                   boost::system::error_code& error) {
  struct stat info;
  if (fstatat(descriptor(directory), name.data(), &info, follow_link ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    error = error_from(errno);
    return entry_kind::unknown;
  }
  return S_ISDIR(info.st_mode) ? entry_kind::directory
         : S_ISLNK(info.st_mode) ? entry_kind::link
                                 : entry_kind::other;
}

bool is_directory_or_link_to_one(const fs::path& path, boost::system::error_code& error) {
  // Links carry no kind of their own here: follow them.
  const fs::file_status status = fs::status(path, error);
  return !error && fs::is_directory(status);
}

volume_kind volume_kind_of(handle directory) {
  struct statfs volume {};
  if (fstatfs(descriptor(directory), &volume) != 0) return volume_kind::local;
  // Filesystem magic numbers, as the kernel's <linux/magic.h> and each
  // filesystem's own sources give them.
  switch (static_cast<std::uint32_t>(volume.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x73757245:  // Coda
      return volume_kind::network;
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
      return volume_kind::serialising;
    default:
      return volume_kind::local;
  }
}

unsigned usable_cpus() {
  const unsigned allowed = posix::cpus_in_affinity(
      [](std::size_t bytes, cpu_set_t* set) { return sched_getaffinity(0, bytes, set); });
  return allowed > 0 ? allowed : std::max(1u, std::thread::hardware_concurrency());
}

std::chrono::nanoseconds cpu_time() {
  timespec used{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return {};
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

std::size_t free_handles() {
  rlimit limit{};
  std::size_t allowed = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    allowed = limit.rlim_cur == RLIM_INFINITY
                  ? std::size_t{1} << 20
                  : static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 20));
  }
  std::size_t in_use = 3;
  if (DIR* open_now = opendir("/proc/self/fd")) {
    in_use = 0;
    while (const dirent* listed = readdir(open_now)) {
      if (!is_dot_or_dot_dot(listed->d_name)) ++in_use;
    }
    closedir(open_now);
    if (in_use > 0) --in_use;  // the listing's own
  }
  return allowed > in_use ? allowed - in_use : 0;
}

boost::system::error_code unusable_name_error() { return error_from(EINVAL); }

opened_root open_root(const fs::path& path) {
  opened_root root;
  bool listable = false;
  int fd = open_directory_at(AT_FDCWD, path.c_str(), &listable);
  if (fd < 0 && errno == ENAMETOOLONG) fd = open_by_components(path.native(), &listable);
  if (fd < 0) {
    const boost::system::error_code error = error_from(errno);
    if (names_nothing(error)) {
      root.kind = root_kind::not_a_directory;
    } else {
      root.kind = root_kind::unchecked;
      root.check_error = error;
    }
    return root;
  }
  root.directory = fd;

  // Sweeping the system's root would take every log and temporary file of
  // the machine with it: a slip such as an empty variable before a slash.
  // A root that cannot be compared with it is not swept either.
  struct stat opened, system_root;
  if (fstat(fd, &opened) != 0 || stat("/", &system_root) != 0) {
    root.kind = root_kind::unchecked;
    root.check_error = error_from(errno);
    return root;
  }
  if (opened.st_dev == system_root.st_dev && opened.st_ino == system_root.st_ino) {
    root.kind = root_kind::system_root;
    return root;
  }
  root.kind = root_kind::directory;
  if (!listable) root.read_error = error_from(EACCES);
  return root;
}

}  // namespace host_fs

}  // namespace plenvar
