// Opening the root on POSIX hosts: once, following links as a path lookup
// does, so that the kind the driver is told and the directory the sweep
// walks are the same object.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "rule/garbage_rule.h"
#include "sweep/sweep.h"

namespace plenvar {
namespace {

boost::system::error_code error_from(int errno_value) {
  return {errno_value, boost::system::system_category()};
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

bool same_directory(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

sweep_root::sweep_root(const fs::path& path) : path_(path) {
  bool listable = false;
  int fd = open_directory_at(AT_FDCWD, path.c_str(), &listable);
  if (fd < 0 && errno == ENAMETOOLONG) fd = open_by_components(path.native(), &listable);
  if (fd < 0) {
    const boost::system::error_code error = error_from(errno);
    if (names_nothing(error)) {
      kind_ = kind::not_a_directory;
    } else {
      kind_ = kind::unchecked;
      check_error_ = error;
    }
    return;
  }
  descriptor_ = fd;
  kind_ = kind::directory;

  // Sweeping the system's root would take every log and temporary file of
  // the machine with it: a slip such as an empty variable before a slash.
  struct stat opened, system_root;
  if (fstat(fd, &opened) == 0 && stat("/", &system_root) == 0 &&
      same_directory(opened, system_root)) {
    kind_ = kind::system_root;
    return;
  }
  if (!listable) read_error_ = error_from(EACCES);
}

sweep_root::~sweep_root() {
  if (descriptor_ >= 0) close(descriptor_);
}

}  // namespace plenvar
