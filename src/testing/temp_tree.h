// Scratch trees on the real filesystem for the tests.
#ifndef PLENVAR_TESTING_TEMP_TREE_H_
#define PLENVAR_TESTING_TEMP_TREE_H_

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace plenvar::testing {

namespace fs = boost::filesystem;

// A fresh directory in the temporary folder, removed with all below it when
// the object goes, whatever the tests did to its permissions. Relative names
// given to the helpers are taken below it, in UTF-8 where names are wide;
// parents are made as needed.
class temp_tree {
 public:
  temp_tree();
  ~temp_tree();
  temp_tree(const temp_tree&) = delete;
  temp_tree& operator=(const temp_tree&) = delete;

  const fs::path& root() const { return root_; }
  fs::path operator/(const std::string& relative) const { return root_ / relative; }

  // Any depth, also past MAX_PATH on Windows.
  void make_file(const std::string& relative, const std::string& contents = "") const;
  void make_dir(const std::string& relative) const;
  void make_symlink(const std::string& target, const std::string& relative) const;
  // Permission bits; on Windows only the write bits count (read-only).
  void set_mode(const std::string& relative, unsigned mode) const;

  // Whether the entry itself exists (a dangling link does).
  bool has(const std::string& relative) const;

  // Every entry below the root (or below `relative`), as relative paths,
  // directories marked with a trailing '/'. Links are not followed.
  std::set<std::string> entries(const std::string& relative = "") const;

  // The names in one directory, in the order its listing delivers them.
  std::vector<std::string> listing_order(const std::string& relative) const;

  // On POSIX hosts only (host/posix/testing/temp_tree.cc):
  void make_fifo(const std::string& relative) const;
  void make_socket(const std::string& relative) const;

  // The number of entries in an open directory, "." and ".." not counted.
  static std::size_t count_entries(int dir_fd);

  // When running as root, hands the whole tree to an ordinary user so that a
  // tool run as that user (see run_options::as_ordinary_user) meets the
  // permissions as they are set.
  void hand_to_ordinary_user() const;

 private:
  fs::path root_;
};

// The user id that tests drop to when they run as root, on POSIX hosts.
constexpr unsigned kOrdinaryUid = 65534;
constexpr unsigned kOrdinaryGid = 65534;

}  // namespace plenvar::testing

#endif  // PLENVAR_TESTING_TEMP_TREE_H_
