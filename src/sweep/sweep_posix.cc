// The sweep on POSIX hosts works relative to directory descriptors. Each
// directory is opened through its parent's descriptor with O_NOFOLLOW and each
// entry is removed through its own directory's descriptor, so a directory that
// another process swaps for a link while the sweep runs can never lead the
// sweep out of the tree, and path length is no limit.
#include "sweep/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "rule/garbage_rule.h"

namespace plenvar {
namespace {

boost::system::error_code error_from(int errno_value) {
  return {errno_value, boost::system::system_category()};
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct directory_closer {
  void operator()(DIR* stream) const { closedir(stream); }
};
using directory_stream = std::unique_ptr<DIR, directory_closer>;

// One directory on the way down from the root, open for listing.
struct open_listing {
  directory_stream stream;
  fs::path path;  // for messages only; never handed to the filesystem
};

enum class entry_kind { directory, link, other };

class descriptor_sweep {
 public:
  explicit descriptor_sweep(const failure_handler& on_failure) : on_failure_(on_failure) {}

  sweep_result run(const fs::path& root) {
    const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      fail_unless_gone(failed_step::read_directory, root, errno);
    } else {
      push_listing(fd, root);
    }
    while (!open_.empty()) step();
    return result_;
  }

 private:
  // Takes the next entry of the innermost open directory, or closes that
  // directory when its listing is exhausted.
  void step() {
    open_listing& here = open_.back();
    errno = 0;
    const dirent* entry = readdir(here.stream.get());
    if (entry == nullptr) {
      if (errno != 0) fail(failed_step::read_directory, here.path, errno);
      open_.pop_back();
      return;
    }
    const char* name = entry->d_name;
    if (is_dot_or_dot_dot(name)) return;

    const int parent = dirfd(here.stream.get());
    const std::optional<entry_kind> kind = kind_of(parent, *entry, here.path);
    if (!kind) return;
    if (*kind == entry_kind::directory) {
      enter(parent, name, here.path / name);  // may grow open_: `here` dies
      return;
    }
    if (!has_garbage_extension(name)) return;
    if (*kind == entry_kind::link && !is_link_to_non_directory(parent, name, here.path)) return;
    remove(parent, name, here.path);
  }

  // The kind as the listing reports it; only a filesystem that does not
  // report kinds costs a stat call per entry. Nothing when that call failed.
  std::optional<entry_kind> kind_of(int parent, const dirent& entry, const fs::path& parent_path) {
    switch (entry.d_type) {
      case DT_DIR: return entry_kind::directory;
      case DT_LNK: return entry_kind::link;
      case DT_UNKNOWN: break;
      default: return entry_kind::other;
    }
    struct stat info;
    if (fstatat(parent, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (names_nothing(error_from(error))) return entry_kind::other;  // gone: the name decides
      fail(failed_step::check, parent_path / entry.d_name, error);
      return std::nullopt;
    }
    if (S_ISDIR(info.st_mode)) return entry_kind::directory;
    if (S_ISLNK(info.st_mode)) return entry_kind::link;
    return entry_kind::other;
  }

  // A link that leads to a directory is no garbage; a dangling one is.
  bool is_link_to_non_directory(int parent, const char* name, const fs::path& parent_path) {
    struct stat target;
    if (fstatat(parent, name, &target, 0) == 0) return !S_ISDIR(target.st_mode);
    const int error = errno;
    if (names_nothing(error_from(error))) return true;
    fail(failed_step::check, parent_path / name, error);
    return false;
  }

  void enter(int parent, const char* name, fs::path path) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Gone, or no longer a directory (a link now, say): nothing to enter.
      const int error = errno;
      fail_unless_gone(failed_step::read_directory, path, error);
      return;
    }
    push_listing(fd, std::move(path));
  }

  void push_listing(int fd, fs::path path) {
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
      const int error = errno;
      close(fd);
      fail(failed_step::read_directory, path, error);
      return;
    }
    open_.push_back(open_listing{directory_stream(stream), std::move(path)});
  }

  // Never AT_REMOVEDIR: an entry that became a directory since it was judged
  // stays, and the refusal is reported.
  void remove(int parent, const char* name, const fs::path& parent_path) {
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) {
      ++result_.deleted_count;
      return;
    }
    const int error = errno;
    fail(failed_step::remove, parent_path / name, error);
  }

  void fail_unless_gone(failed_step step, const fs::path& path, int errno_value) {
    if (!names_nothing(error_from(errno_value))) fail(step, path, errno_value);
  }

  void fail(failed_step step, const fs::path& path, int errno_value) {
    ++result_.failure_count;
    on_failure_(step, fs::filesystem_error("sweep", path, error_from(errno_value)));
  }

  const failure_handler& on_failure_;
  std::vector<open_listing> open_;  // the root first, the innermost last
  sweep_result result_;
};

}  // namespace

sweep_result sweep(const fs::path& root, const failure_handler& on_failure) {
  return descriptor_sweep(on_failure).run(root);
}

}  // namespace plenvar
