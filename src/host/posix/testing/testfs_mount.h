// The project's test filesystem (testfs.cc) mounted over a scratch
// directory, for the cases of a sweep on a volume that is slow or fails: a
// fixed delay before every request, as on a network share, and failures of
// the requests that rules name by request, errno and a part of the name.
#ifndef PLENVAR_HOST_POSIX_TESTING_TESTFS_MOUNT_H_
#define PLENVAR_HOST_POSIX_TESTING_TESTFS_MOUNT_H_

#include <cstdint>
#include <map>
#include <string>

#include <boost/filesystem/path.hpp>

namespace plenvar::testing {

namespace fs = boost::filesystem;

class testfs_mount {
 public:
  // Empty where a mount can be made here; otherwise why not, for a test to
  // skip with.
  static std::string why_unavailable();

  // Mounts `backing` at `mount_point`, an empty directory, failing what
  // `rules` says: lines "REQUEST ERRNO PART", such as "getattr ESTALE stale",
  // and waiting `delay_us` microseconds before each request. `scratch` is a
  // directory outside both for its files. Throws when the mount cannot be
  // made.
  testfs_mount(const fs::path& backing, const fs::path& mount_point, const fs::path& scratch,
               const std::string& rules, unsigned delay_us = 0);
  // Unmounts, if `unmount` has not, and waits for the filesystem to end.
  ~testfs_mount();
  testfs_mount(const testfs_mount&) = delete;
  testfs_mount& operator=(const testfs_mount&) = delete;

  // Unmounts and returns how many requests of each kind ("lookup",
  // "getattr", ...) the filesystem served while it was mounted.
  std::map<std::string, std::uint64_t> unmount();

 private:
  void stop();

  fs::path log_file_;
  int server_ = -1;  // the filesystem's process
};

}  // namespace plenvar::testing

#endif  // PLENVAR_HOST_POSIX_TESTING_TESTFS_MOUNT_H_
