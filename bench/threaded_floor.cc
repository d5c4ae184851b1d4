// The threaded floor: what a fixed number of threads reach on a sweep with
// nothing but the sweep's own calls, for bench/run to measure the tool
// against. Not a product: it reports no failure but in its count.
//
// usage: threaded_floor THREADS DIR
//
// Removes every entry below DIR that is no directory and whose name, from its
// last dot, ends in one of the twelve extensions, as the tool does. Every
// directory is opened relative to its parent's descriptor, O_NOFOLLOW, so no
// link is followed and no path is resolved twice; every removal is unlinkat
// relative to its directory. The threads share one stack of directories to
// open, each held as its parent's open stream and a name; a stream is closed
// when the last of its subdirectories has been opened. Prints "Items deleted:
// N" and, on stderr, how many calls failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

bool is_garbage(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {
      ".obj", ".log", ".sdf", ".ipch", ".idb", ".pdb",
      ".ilk", ".dep", ".tmp", ".tlog", ".lastbuildstate", ".opensdf"};
  const std::string_view::size_type dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  for (const std::string_view extension : kExtensions) {
    if (name.substr(dot) == extension) return true;
  }
  return false;
}

using stream = std::shared_ptr<DIR>;

struct directory_to_open {
  stream parent;  // null for the root, opened by its path
  std::string name;
};

class sweep {
 public:
  explicit sweep(std::string root) { waiting_.push_back({nullptr, std::move(root)}); }

  void run_worker() {
    for (;;) {
      directory_to_open next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_or_end_.wait(lock, [this] { return !waiting_.empty() || busy_ == 0; });
        if (waiting_.empty()) return;  // and no one busy: nothing more can come
        next = std::move(waiting_.back());
        waiting_.pop_back();
        ++busy_;
      }
      visit(next);
      bool ended = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended = --busy_ == 0 && waiting_.empty();
      }
      if (ended) work_or_end_.notify_all();
    }
  }

  std::atomic<long> removed{0};
  std::atomic<long> failed{0};

 private:
  void visit(directory_to_open& item) {
    const int parent_fd = item.parent ? dirfd(item.parent.get()) : AT_FDCWD;
    const int fd = openat(parent_fd, item.name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    item.parent.reset();
    DIR* opened = fd < 0 ? nullptr : fdopendir(fd);
    if (opened == nullptr) {
      if (fd >= 0) close(fd);
      failed.fetch_add(1);
      return;
    }
    const stream directory(opened, closedir);
    std::vector<directory_to_open> found;
    while (const dirent* entry = readdir(directory.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat status {};
        if (fstatat(dirfd(directory.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          failed.fetch_add(1);
          continue;
        }
        type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) {
        found.push_back({directory, std::string(name)});
      } else if (is_garbage(name)) {
        if (unlinkat(dirfd(directory.get()), entry->d_name, 0) == 0) {
          removed.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
      }
    }
    if (found.empty()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (directory_to_open& each : found) waiting_.push_back(std::move(each));
    }
    if (found.size() == 1) {
      work_or_end_.notify_one();
    } else {
      work_or_end_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_or_end_;
  std::vector<directory_to_open> waiting_;
  int busy_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc == 3 ? std::atoi(argv[1]) : 0;
  if (threads <= 0) {
    std::fprintf(stderr, "usage: threaded_floor THREADS DIR\n");
    return 2;
  }
  sweep the_sweep(argv[2]);
  std::vector<std::thread> workers;
  for (int n = 0; n < threads; ++n) workers.emplace_back([&the_sweep] { the_sweep.run_worker(); });
  for (std::thread& worker : workers) worker.join();
  std::printf("Items deleted: %ld\n", the_sweep.removed.load());
  if (the_sweep.failed.load() > 0) std::fprintf(stderr, "%ld calls failed\n", the_sweep.failed.load());
  return 0;
}
