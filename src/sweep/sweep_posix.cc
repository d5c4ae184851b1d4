// The sweep on POSIX hosts. Worker threads share the directories still to be
// visited, and every call on the tree is made relative to a directory
// descriptor: each directory is opened through its parent's descriptor with
// O_NOFOLLOW, and each entry is removed through its own directory's, so a
// directory that another process swaps for a link while the sweep runs can
// never lead it out of the tree, and path length is no limit.
//
// Depth is no limit either. A directory keeps its descriptor only while some
// of its subdirectories are still to be opened through it, and only while
// the process has descriptors to spare; otherwise it gives it up and is
// reopened through the nearest ancestor still open, each step of the way
// checked against the device and inode recorded when it was first opened.
// No path is kept: a directory knows its parent and its name, and a path is
// put together only for a message.
#include "sweep/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "rule/garbage_rule.h"

namespace plenvar {
namespace {

constexpr int kOpenDirectory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Descriptors that each worker may hold beyond the kept ones: the one it
// lists or opens through, the one it opens, and one kept beyond the limit
// for a moment after a reopen.
constexpr std::size_t kDescriptorsPerWorker = 3;
// Left for the C library and the sanitizers' runtimes.
constexpr std::size_t kSpareDescriptors = 4;
constexpr std::size_t kListingBufferBytes = 32 * 1024;

boost::system::error_code error_from(int errno_value) {
  return {errno_value, boost::system::system_category()};
}

// Boost's category base has a non-virtual destructor by design: categories
// are never destroyed through it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif
class sweep_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "plenvar.sweep"; }
  std::string message(int) const override {
    return "Directory was moved or replaced during the sweep";
  }
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

boost::system::error_code moved_or_replaced() {
  static const sweep_category category;
  return {1, category};
}

bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

class owned_descriptor {
 public:
  explicit owned_descriptor(int fd) : fd_(fd) {}
  ~owned_descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  owned_descriptor(owned_descriptor&& other) noexcept : fd_(other.release()) {}
  owned_descriptor(const owned_descriptor&) = delete;
  owned_descriptor& operator=(const owned_descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// A directory the sweep has opened and may have to come back to.
struct directory_node {
  directory_node(std::shared_ptr<directory_node> parent_node, std::string entry_name)
      : parent(std::move(parent_node)), name(std::move(entry_name)) {}

  ~directory_node() {
    if (descriptor >= 0) close(descriptor);
    // Release the chain of parents in a loop: letting each node release the
    // next from its destructor would take one stack frame per level. A node
    // destroyed inside the loop hands its parent back to it instead.
    static thread_local std::shared_ptr<directory_node>* handing_up = nullptr;
    if (handing_up != nullptr) {
      *handing_up = std::move(parent);
      return;
    }
    std::shared_ptr<directory_node> next = std::move(parent);
    handing_up = &next;
    while (next) {
      std::shared_ptr<directory_node> current = std::move(next);
      current.reset();  // when it was the last owner, `next` is now its parent
    }
    handing_up = nullptr;
  }

  std::shared_ptr<directory_node> parent;  // null for the root
  const std::string name;                  // in the parent; empty for the root
  // Recorded before any subdirectory is handed to another worker.
  bool identity_known = false;
  dev_t device = 0;
  ino_t inode = 0;
  // Found moved or replaced on a reopen: the rest of it is skipped.
  std::atomic<bool> lost{false};

  std::mutex lock;  // guards the three below
  int descriptor = -1;
  std::size_t users = 0;              // workers opening through `descriptor`
  std::size_t unopened_children = 0;  // subdirectories not yet opened
};

// A subdirectory still to be opened and swept.
struct pending_directory {
  std::shared_ptr<directory_node> parent;
  std::string name;
};

unsigned cpus_allowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// How many more descriptors the process may open.
std::size_t free_descriptors() {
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
    while (const dirent* entry = readdir(open_now)) {
      if (!is_dot_or_dot_dot(entry->d_name)) ++in_use;
    }
    closedir(open_now);
    if (in_use > 0) --in_use;  // the listing's own
  }
  return allowed > in_use ? allowed - in_use : 0;
}

class parallel_sweep {
 public:
  parallel_sweep(const sweep_root& root, const failure_handler& on_failure,
                 const sweep_options& options)
      : root_(root), on_failure_(on_failure), options_(options) {}

  sweep_result run() {
    fit_to_limits();
    worker main;
    if (root_.read_error()) {
      report(main, failed_step::read_directory, root_.path(), root_.read_error());
      return main.result;
    }
    std::optional<pending_directory> next;
    try {
      root_node_ = std::make_shared<directory_node>(nullptr, std::string());
      owned_descriptor fd(fcntl(root_.descriptor(), F_DUPFD_CLOEXEC, 0));
      if (fd.get() < 0) {
        report(main, failed_step::read_directory, root_.path(), error_from(errno));
        return main.result;
      }
      std::vector<pending_directory> children = sweep_directory(main, root_node_, std::move(fd));
      std::lock_guard<std::mutex> hold(queue_lock_);
      outstanding_ = 1;  // the root, done below
      hand_out(children, next);
    } catch (const std::bad_alloc&) {
      report_out_of_memory(main, root_node_.get());
      return main.result;
    }

    work(main, std::move(next), /*may_start_helpers=*/true);
    for (std::thread& helper : helpers_) helper.join();
    main.result.deleted_count += helper_results_.deleted_count;
    main.result.failure_count += helper_results_.failure_count;
    return main.result;
  }

 private:
  struct worker {
    std::unique_ptr<std::uint64_t[]> listing{
        new std::uint64_t[kListingBufferBytes / sizeof(std::uint64_t)]};
    sweep_result result;
  };

  void fit_to_limits() {
    const std::size_t free = free_descriptors();
    const std::size_t usable = free > kSpareDescriptors + 1 ? free - kSpareDescriptors - 1 : 0;
    const unsigned wanted = options_.threads != 0 ? options_.threads : cpus_allowed();
    threads_ = static_cast<unsigned>(
        std::clamp<std::size_t>(usable / kDescriptorsPerWorker, 1, wanted));
    const std::size_t for_workers = kDescriptorsPerWorker * threads_;
    kept_limit_ = options_.kept_descriptors.value_or(usable > for_workers ? usable - for_workers : 0);
  }

  // Runs until no directory is left to visit anywhere.
  void work(worker& self, std::optional<pending_directory> next, bool may_start_helpers) {
    while (next || take(next)) {
      pending_directory current = std::move(*next);
      next.reset();
      std::vector<pending_directory> children;
      try {
        children = visit(self, current);
      } catch (const std::bad_alloc&) {
        // What the listing had gathered is given back by now, so the
        // message fits.
        report_out_of_memory(self, current.parent.get());
      }
      bool others_waiting;
      bool all_handed_out;
      {
        std::lock_guard<std::mutex> hold(queue_lock_);
        all_handed_out = hand_out(children, next);
        others_waiting = !stack_.empty();
      }
      if (!all_handed_out) report_out_of_memory(self, next ? next->parent.get() : nullptr);
      // Helpers cost a tiny tree nothing: they start only once there is a
      // second directory to visit.
      if (may_start_helpers && others_waiting) {
        start_helpers();
        may_start_helpers = false;
      }
    }
  }

  // Ends the visit of one directory: keeps one of its subdirectories for the
  // calling worker and shares the rest, then wakes the others when work or
  // the end has come. False when memory ran out for some of them, which are
  // then skipped. Called with queue_lock_ held.
  bool hand_out(std::vector<pending_directory>& children, std::optional<pending_directory>& next) {
    --outstanding_;
    if (!children.empty()) {
      next = std::move(children.back());
      children.pop_back();
      ++outstanding_;
    }
    bool all = true;
    for (pending_directory& child : children) {
      try {
        stack_.push_back(std::move(child));
        ++outstanding_;
      } catch (const std::bad_alloc&) {
        all = false;
      }
    }
    if (idle_ > 0 && (!children.empty() || outstanding_ == 0)) work_ready_.notify_all();
    return all;
  }

  bool take(std::optional<pending_directory>& next) {
    std::unique_lock<std::mutex> hold(queue_lock_);
    ++idle_;
    work_ready_.wait(hold, [this] { return !stack_.empty() || outstanding_ == 0; });
    --idle_;
    if (stack_.empty()) return false;
    next = std::move(stack_.back());
    stack_.pop_back();
    return true;
  }

  void start_helpers() {
    for (unsigned i = 1; i < threads_; ++i) {
      try {
        helpers_.emplace_back([this] {
          try {
            worker self;
            work(self, std::nullopt, false);
            std::lock_guard<std::mutex> hold(queue_lock_);
            helper_results_.deleted_count += self.result.deleted_count;
            helper_results_.failure_count += self.result.failure_count;
          } catch (const std::bad_alloc&) {
            // No memory for a helper's own buffer: the others do its share.
          }
        });
      } catch (const std::exception&) {
        break;  // no more threads to be had: sweep with those there are
      }
    }
  }

  // Opens one subdirectory through its parent and sweeps it.
  std::vector<pending_directory> visit(worker& self, pending_directory& pending) {
    directory_node& parent = *pending.parent;
    const int parent_fd = acquire(self, parent);
    if (parent_fd < 0) {
      finish_child(parent, /*was_using=*/false);
      return {};
    }
    owned_descriptor fd(openat(parent_fd, pending.name.c_str(), kOpenDirectory));
    const int error = errno;
    finish_child(parent, /*was_using=*/true);
    if (fd.get() < 0) {
      // Gone, or no longer a directory (a link now, say): nothing to enter.
      if (!names_nothing(error_from(error))) {
        report(self, failed_step::read_directory, path_of(&parent) / pending.name,
               error_from(error));
      }
      return {};
    }
    auto node = std::make_shared<directory_node>(std::move(pending.parent), std::move(pending.name));
    return sweep_directory(self, std::move(node), std::move(fd));
  }

  // Lists one open directory, removing garbage as it goes; returns its
  // subdirectories, to be opened through it.
  std::vector<pending_directory> sweep_directory(worker& self,
                                                 const std::shared_ptr<directory_node>& node,
                                                 owned_descriptor fd) {
    std::vector<pending_directory> children;
    char* const buffer = reinterpret_cast<char*>(self.listing.get());
    for (;;) {
      const ssize_t got = getdents64(fd.get(), buffer, kListingBufferBytes);
      if (got < 0) {
        report(self, failed_step::read_directory, path_of(node.get()), error_from(errno));
        break;
      }
      if (got == 0) break;
      for (ssize_t offset = 0; offset < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
        offset += entry->d_reclen;
        if (!is_dot_or_dot_dot(entry->d_name) && judge(self, *node, fd.get(), *entry)) {
          children.push_back({node, entry->d_name});
        }
      }
    }
    if (children.empty()) return {};

    struct stat identity;
    if (fstat(fd.get(), &identity) == 0) {
      node->identity_known = true;
      node->device = identity.st_dev;
      node->inode = identity.st_ino;
    }
    bool gave_up;
    {
      std::lock_guard<std::mutex> hold(node->lock);
      node->descriptor = fd.release();
      node->unopened_children = children.size();
      if (node != root_node_) ++kept_;  // the root's is reckoned apart
      gave_up = settle(*node);
    }
    if (gave_up) given_up(*node);
    return children;
  }

  // Removes the entry if it is garbage; true when it is a directory to enter.
  bool judge(worker& self, directory_node& directory, int fd, const dirent64& entry) {
    const char* name = entry.d_name;
    unsigned char type = entry.d_type;
    // Only a filesystem that does not report kinds costs a call per entry.
    if (type == DT_UNKNOWN && !kind_by_status(self, directory, fd, name, type)) return false;
    if (type == DT_DIR) return true;
    if (!has_garbage_extension(name)) return false;
    if (type == DT_LNK && !is_link_to_non_directory(self, directory, fd, name)) return false;
    // Never AT_REMOVEDIR: an entry that became a directory since it was
    // judged stays, and the refusal is reported.
    if (unlinkat(fd, name, 0) == 0 || errno == ENOENT) {
      ++self.result.deleted_count;
      return false;
    }
    const int error = errno;
    report(self, failed_step::remove, path_of(&directory) / name, error_from(error));
    return false;
  }

  bool kind_by_status(worker& self, directory_node& directory, int fd, const char* name,
                      unsigned char& type) {
    struct stat info;
    if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (names_nothing(error_from(error))) {
        type = DT_REG;  // gone: the name decides
        return true;
      }
      report(self, failed_step::check, path_of(&directory) / name, error_from(error));
      return false;
    }
    type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    return true;
  }

  // A link that leads to a directory is no garbage; a dangling one is.
  bool is_link_to_non_directory(worker& self, directory_node& directory, int fd, const char* name) {
    struct stat target;
    if (fstatat(fd, name, &target, 0) == 0) return !S_ISDIR(target.st_mode);
    const int error = errno;
    if (names_nothing(error_from(error))) return true;
    report(self, failed_step::check, path_of(&directory) / name, error_from(error));
    return false;
  }

  // The descriptor of a directory, to open a subdirectory through, reopened
  // if it was given up; -1 when the directory was found moved or replaced.
  // The caller ends its use with finish_child().
  int acquire(worker& self, directory_node& directory) {
    if (directory.lost) return -1;
    {
      std::lock_guard<std::mutex> hold(directory.lock);
      if (directory.descriptor >= 0) {
        ++directory.users;
        return directory.descriptor;
      }
    }
    return reopen(self, directory);
  }

  // Reopens a given-up directory through the nearest ancestor still open,
  // one name at a time without following links, and checks at every step
  // that the directory met is the one first opened under that name.
  int reopen(worker& self, directory_node& directory) {
    std::vector<directory_node*> chain{&directory};  // the directory first, upwards
    directory_node* base = directory.parent.get();
    int fd = -1;
    for (; base != nullptr; base = base->parent.get()) {
      if (base->lost) {
        directory.lost = true;
        return -1;
      }
      std::lock_guard<std::mutex> hold(base->lock);
      if (base->descriptor >= 0) {
        ++base->users;
        fd = base->descriptor;
        break;
      }
      chain.push_back(base);
    }
    if (base == nullptr) return -1;  // cannot happen: the root stays open

    bool own = false;
    for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
      directory_node& here = **step;
      const int next = openat(fd, here.name.c_str(), kOpenDirectory);
      const int error = errno;
      struct stat info;
      const bool same = next >= 0 && here.identity_known && fstat(next, &info) == 0 &&
                        info.st_dev == here.device && info.st_ino == here.inode;
      if (own) {
        close(fd);
      } else {
        end_use(*base);
      }
      if (!same) {
        if (next >= 0) close(next);
        if (!here.lost.exchange(true)) {
          const bool still_there = next >= 0 || names_nothing(error_from(error));
          report(self, failed_step::read_directory, path_of(&here),
                 still_there ? moved_or_replaced() : error_from(error));
        }
        // What lies below a lost directory on the way is skipped with it.
        for (auto below = step.base() - 1; below != chain.begin();) (*--below)->lost = true;
        return -1;
      }
      fd = next;
      own = true;
    }

    std::lock_guard<std::mutex> hold(directory.lock);
    if (directory.descriptor >= 0) {
      close(fd);  // another worker reopened it meanwhile
    } else {
      directory.descriptor = fd;
      ++kept_;
    }
    ++directory.users;
    return directory.descriptor;
  }

  // One subdirectory of `directory` has been opened, or skipped.
  void finish_child(directory_node& directory, bool was_using) {
    bool gave_up;
    {
      std::lock_guard<std::mutex> hold(directory.lock);
      if (was_using) --directory.users;
      --directory.unopened_children;
      gave_up = settle(directory);
    }
    if (gave_up) given_up(directory);
  }

  // A directory served as the base of a reopen.
  void end_use(directory_node& directory) {
    bool gave_up;
    {
      std::lock_guard<std::mutex> hold(directory.lock);
      --directory.users;
      gave_up = settle(directory);
    }
    if (gave_up) given_up(directory);
  }

  // Closes an idle directory's descriptor when nothing is left to open
  // through it, or when more are kept than the process can spare; true in
  // the second case. Called with the directory's lock held.
  bool settle(directory_node& directory) {
    if (directory.descriptor < 0 || directory.users > 0 || &directory == root_node_.get()) {
      return false;
    }
    const bool needed = directory.unopened_children > 0;
    if (needed && (kept_ <= kept_limit_ || !directory.identity_known)) return false;
    close(directory.descriptor);
    directory.descriptor = -1;
    --kept_;
    return needed;
  }

  void given_up(directory_node& directory) {
    if (options_.after_giving_up) options_.after_giving_up(path_of(&directory));
  }

  // The path of a directory, for messages: the root as given, then the names.
  fs::path path_of(const directory_node* directory) const {
    std::vector<const std::string*> names;
    for (; directory != nullptr && directory->parent; directory = directory->parent.get()) {
      names.push_back(&directory->name);
    }
    fs::path path = root_.path();
    for (auto name = names.rbegin(); name != names.rend(); ++name) path /= **name;
    return path;
  }

  void report(worker& self, failed_step step, const fs::path& path,
              const boost::system::error_code& error) {
    ++self.result.failure_count;
    std::lock_guard<std::mutex> hold(report_lock_);
    on_failure_(step, fs::filesystem_error("sweep", path, error));
  }

  // Where memory ran out, what was being swept is skipped and said so.
  void report_out_of_memory(worker& self, const directory_node* where) {
    try {
      report(self, failed_step::read_directory, path_of(where), error_from(ENOMEM));
    } catch (const std::bad_alloc&) {
      ++self.result.failure_count;  // not even the message fits
    }
  }

  const sweep_root& root_;
  const failure_handler& on_failure_;
  const sweep_options& options_;
  unsigned threads_ = 1;
  std::size_t kept_limit_ = 0;
  std::atomic<std::size_t> kept_{0};  // descriptors kept by directories
  std::shared_ptr<directory_node> root_node_;

  std::mutex queue_lock_;  // guards the five below
  std::condition_variable work_ready_;
  std::vector<pending_directory> stack_;  // the last in is the first out
  std::size_t outstanding_ = 0;           // directories to visit, shared or not
  std::size_t idle_ = 0;                  // workers waiting for work
  sweep_result helper_results_;

  std::vector<std::thread> helpers_;
  std::mutex report_lock_;
};

}  // namespace

sweep_result sweep(const sweep_root& root, const failure_handler& on_failure,
                   const sweep_options& options) {
  return parallel_sweep(root, on_failure, options).run();
}

}  // namespace plenvar
