// The scratch trees on POSIX hosts, relative to descriptors where a tree may
// be deeper than PATH_MAX.
#include "testing/temp_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

namespace plenvar::testing {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Calls visit(dir_fd, name) for every entry of the directory open on `dir_fd`
// ("." and ".." left out), then closes it.
template <typename Visit>
void for_each_entry(int dir_fd, Visit visit) {
  // On success the stream owns dir_fd and closedir closes it; on failure it is still ours to
  // close. Either way the caller must not use it again.
  DIR* stream = fdopendir(dir_fd);
  if (stream == nullptr) {
    // close may overwrite errno, which fail is about to read.
    const int error = errno;
    close(dir_fd);
    errno = error;
    fail("fdopendir", "");
  }
  while (const dirent* entry = readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") visit(dirfd(stream), name);
  }
  closedir(stream);
}

int open_directory(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  return fd;
}

// Returns -1 for a file, a link or a directory that cannot be opened; the callers take that as
// nothing to descend into.
int open_child(int dir_fd, const std::string& name) {
  return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes everything below an open directory, relative to descriptors so
// that trees deeper than PATH_MAX go too; unreadable directories are opened
// up first.
void remove_contents(int dir_fd) {
  // Works depth first, and each level keeps its directory open until the levels below are done, so
  // a deep tree needs about as many descriptors as it has levels.
  for_each_entry(dir_fd, [](int parent, const std::string& name) {
    struct stat info;
    if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    // This test must come before the chmod below, which follows links: a link is unlinked here,
    // and its target's mode stays as it was.
    if (!S_ISDIR(info.st_mode)) {
      unlinkat(parent, name.c_str(), 0);
      return;
    }
    if (fchmodat(parent, name.c_str(), 0700, 0) != 0) {
      // Not ours to open up: it may still be readable as it is.
    }
    const int child = open_child(parent, name);
    if (child >= 0) remove_contents(child);
    // Removes only an empty directory. If something below could not be deleted, this fails quietly
    // and the parents stay as well.
    unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  });
}

void hand_over(int dir_fd) {
  for_each_entry(dir_fd, [](int parent, const std::string& name) {
    // AT_SYMLINK_NOFOLLOW gives away the link itself, never what it points to, which may lie
    // outside the tree.
    if (fchownat(parent, name.c_str(), kOrdinaryUid, kOrdinaryGid, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("chown", name);
    }
    const int child = open_child(parent, name);
    if (child >= 0) hand_over(child);
  });
}

}  // namespace

temp_tree::temp_tree() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the tree would be made directly under "/".
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                        "/plenvar-test-XXXXXX";
  // mkdtemp writes the name it chose over the X's in place, so pattern is the real path
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp", pattern);
  root_ = pattern;
}

temp_tree::~temp_tree() {
  // A test may have taken away the owner's access to the root, and without it the tree could not
  // be opened and emptied.
  chmod(root_.c_str(), 0700);
  const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    try {
      remove_contents(fd);
    } catch (const std::exception&) {
      // What is left stays in the temporary directory.
    }
  }
  rmdir(root_.c_str());
}

void temp_tree::make_file(const std::string& relative, const std::string& contents) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("create", path);
  const ssize_t written = write(fd, contents.data(), contents.size());
  close(fd);
  if (written != static_cast<ssize_t>(contents.size())) fail("write", path);
}

void temp_tree::make_fifo(const std::string& relative) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  if (mkfifo(path.c_str(), 0644) != 0) fail("mkfifo", path);
}

void temp_tree::make_socket(const std::string& relative) const {
  const fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps a byte for the terminating NUL, which strcpy below relies on: with the 108 bytes
  // Linux gives sun_path, the longest path that fits has 107.
  if (path.native().size() >= sizeof(address.sun_path)) fail("socket path too long for", path);
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) fail("socket", path);
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  // bind has already made the entry in the directory, and it stays there after the socket is
  // closed.
  close(fd);
  if (bound != 0) fail("bind", path);
}

std::vector<std::string> temp_tree::listing_order(const std::string& relative) const {
  std::vector<std::string> names;
  // Names are kept in the order readdir gives them, unsorted, since that order is what is asked
  // for.
  for_each_entry(open_directory(root_ / relative),
                 [&names](int, const std::string& name) { names.push_back(name); });
  return names;
}

std::size_t temp_tree::count_entries(int dir_fd) {
  // Opening "." gives a descriptor with its own read position, which for_each_entry may close. A
  // dup would share the caller's position, and dir_fd itself must stay open for the caller.
  const int own_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own_fd < 0) fail("open", ".");
  std::size_t count = 0;
  for_each_entry(own_fd, [&count](int, const std::string&) { ++count; });
  return count;
}

void temp_tree::hand_to_ordinary_user() const {
  // Without root, run_as_ordinary_user keeps the current user, so ownership need not change.
  if (geteuid() != 0) return;
  // hand_over covers only what lies below the directory it is given, so the root is handed over
  // separately.
  if (chown(root_.c_str(), kOrdinaryUid, kOrdinaryGid) != 0) fail("chown", root_);
  hand_over(open_directory(root_));
}

}  // namespace plenvar::testing
