// testfs: the project's test filesystem. A FUSE mirror of a backing
// directory that behaves as a slow or failing volume would: every request
// waits a fixed delay before it is served, as on a share where each call is a
// round trip, and requests that a rule names fail with the rule's errno and
// change nothing, as on a disk or a share that fails. It counts the requests
// it serves, by kind, for tests and benchmarks that measure what a sweep
// asks of a volume.
//
// usage: plenvar_testfs [--delay-us N] [--threads N] [--serial-us N] [--timeout S]
//                       [--fail FILE] BACKING MOUNTPOINT
//   --delay-us N  wait N microseconds before serving each request (default 0)
//   --threads N   serve at most N requests at once, one thread each, all
//                 started with the mount (default 256); 1 is a server that
//                 answers one request at a time, its delay included
//   --serial-us N after the delay, serve requests one at a time, each for at
//                 least N microseconds: a server that answers each client from
//                 one process, behind a round trip that is still in parallel
//   --timeout S   how long the kernel may keep names and attributes, in
//                 seconds (default 0: every lookup reaches the server, as on a
//                 cold share)
//   --fail FILE   lines "REQUEST ERRNO PART": a REQUEST on an entry whose name
//                 holds PART fails with ERRNO (EIO, ESTALE, ... or a number);
//                 the first line that matches decides. Blank lines and lines
//                 that start with '#' are skipped. The name is the one in the
//                 request for lookup and unlink, and the one a node was first
//                 looked up by for getattr, opendir and readdir (every listing
//                 call). The root's name is "/", which only the PART "/" holds.
//
// On stderr: "testfs: ready, N threads" once mounted with every thread
// started; at exit "testfs: requests KIND=N ...; at most N at once" and, with
// --fail, "testfs: N failures made". SIGINT, SIGTERM and SIGHUP unmount it and
// end it, and so does an unmount from outside.
//
// Each node holds an O_PATH descriptor of its backing object, and every call
// on the backing tree is made relative to one: no path is ever resolved again.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The requests that the filesystem serves, as they are counted and named in
// failure rules.
enum request_kind { k_lookup, k_getattr, k_readlink, k_opendir, k_readdir, k_releasedir,
                    k_unlink, k_statfs, k_request_kinds };
constexpr const char* k_request_names[k_request_kinds] = {
    "lookup", "getattr", "readlink", "opendir", "readdir", "releasedir", "unlink", "statfs"};

struct failure_rule {
  request_kind request;
  int error;
  std::string part;  // of the name
};

struct settings {
  std::chrono::microseconds delay{0};
  unsigned threads = 256;
  std::optional<std::chrono::microseconds> serial;  // the least time to serve one
  double timeout = 0;
  std::vector<failure_rule> rules;
  std::string backing;
  std::string mount_point;
};

struct node {
  int fd = -1;  // O_PATH, never followed
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // the one it was first looked up by
  std::uint64_t lookups = 0;
};

struct directory_handle {
  DIR* stream = nullptr;
  off_t offset = 0;
  dirent* pending = nullptr;  // read but not yet given: it did not fit
};

class filesystem {
 public:
  explicit filesystem(settings options) : settings_(std::move(options)) {}

  settings settings_;
  node root_;
  std::mutex nodes_mutex_;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<node>> nodes_;
  std::atomic<std::uint64_t> served_[k_request_kinds] = {};
  std::atomic<std::uint64_t> failures_made_{0};
  std::atomic<unsigned> in_flight_{0};
  std::atomic<unsigned> most_in_flight_{0};
  std::mutex serving_mutex_;  // with --serial-us, held while a request is served

  node& node_of(fuse_ino_t id) {
    return id == FUSE_ROOT_ID ? root_ : *reinterpret_cast<node*>(id);
  }

  // The errno with which `request` on `name` fails, or 0.
  int refusal(request_kind request, const std::string& name) {
    for (const failure_rule& rule : settings_.rules) {
      if (rule.request == request && name.find(rule.part) != std::string::npos) {
        failures_made_.fetch_add(1, std::memory_order_relaxed);
        return rule.error;
      }
    }
    return 0;
  }
};

filesystem* the_filesystem(fuse_req_t request) {
  return static_cast<filesystem*>(fuse_req_userdata(request));
}

// One request being served: counted, waited for, and in flight until the
// scope ends (after its reply).
class serving {
 public:
  serving(fuse_req_t request, request_kind kind) : fs_(*the_filesystem(request)) {
    fs_.served_[kind].fetch_add(1, std::memory_order_relaxed);
    const unsigned now = fs_.in_flight_.fetch_add(1) + 1;
    unsigned most = fs_.most_in_flight_.load();
    while (now > most && !fs_.most_in_flight_.compare_exchange_weak(most, now)) {
    }
    if (fs_.settings_.delay.count() > 0) std::this_thread::sleep_for(fs_.settings_.delay);
    if (fs_.settings_.serial) {
      // Held until the reply is sent; the time to serve is spent first, as a
      // server's own work on the request.
      serial_ = std::unique_lock<std::mutex>(fs_.serving_mutex_);
      const auto served = std::chrono::steady_clock::now() + *fs_.settings_.serial;
      while (std::chrono::steady_clock::now() < served) {
      }
    }
  }
  ~serving() { fs_.in_flight_.fetch_sub(1); }
  serving(const serving&) = delete;
  serving& operator=(const serving&) = delete;

  filesystem& fs() { return fs_; }

 private:
  filesystem& fs_;
  std::unique_lock<std::mutex> serial_;
};

int attributes_of(int fd, struct stat* attributes) {
  return fstatat(fd, "", attributes, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

void serve_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  serving scope(request, k_lookup);
  filesystem& fs = scope.fs();
  if (const int error = fs.refusal(k_lookup, name)) {
    fuse_reply_err(request, error);
    return;
  }
  const int fd = openat(fs.node_of(parent).fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    fuse_reply_err(request, errno);
    return;
  }
  fuse_entry_param entry{};
  if (const int error = attributes_of(fd, &entry.attr)) {
    close(fd);
    fuse_reply_err(request, error);
    return;
  }
  node* found = nullptr;
  {
    const std::lock_guard<std::mutex> lock(fs.nodes_mutex_);
    auto& slot = fs.nodes_[{entry.attr.st_dev, entry.attr.st_ino}];
    if (!slot) {
      slot = std::make_unique<node>();
      slot->fd = fd;
      slot->device = entry.attr.st_dev;
      slot->inode = entry.attr.st_ino;
      slot->name = name;
    } else {
      close(fd);  // known already, by this name or another
    }
    ++slot->lookups;
    found = slot.get();
  }
  entry.ino = reinterpret_cast<fuse_ino_t>(found);
  entry.attr_timeout = fs.settings_.timeout;
  entry.entry_timeout = fs.settings_.timeout;
  fuse_reply_entry(request, &entry);
}

// Not served as a request: the kernel expects no answer.
void forget_one(filesystem& fs, fuse_ino_t id, std::uint64_t lookups) {
  if (id == FUSE_ROOT_ID) return;
  node& forgotten = fs.node_of(id);
  const std::lock_guard<std::mutex> lock(fs.nodes_mutex_);
  forgotten.lookups -= std::min(lookups, forgotten.lookups);
  if (forgotten.lookups == 0) {
    close(forgotten.fd);
    fs.nodes_.erase({forgotten.device, forgotten.inode});
  }
}

void serve_forget(fuse_req_t request, fuse_ino_t id, std::uint64_t lookups) {
  forget_one(*the_filesystem(request), id, lookups);
  fuse_reply_none(request);
}

void serve_forget_multi(fuse_req_t request, std::size_t count, fuse_forget_data* forgets) {
  for (std::size_t n = 0; n < count; ++n) {
    forget_one(*the_filesystem(request), forgets[n].ino, forgets[n].nlookup);
  }
  fuse_reply_none(request);
}

void serve_getattr(fuse_req_t request, fuse_ino_t id, fuse_file_info*) {
  serving scope(request, k_getattr);
  node& target = scope.fs().node_of(id);
  struct stat attributes {};
  int error = scope.fs().refusal(k_getattr, target.name);
  if (error == 0) error = attributes_of(target.fd, &attributes);
  if (error != 0) {
    fuse_reply_err(request, error);
  } else {
    fuse_reply_attr(request, &attributes, scope.fs().settings_.timeout);
  }
}

void serve_readlink(fuse_req_t request, fuse_ino_t id) {
  serving scope(request, k_readlink);
  char target[PATH_MAX + 1];
  const ssize_t length = readlinkat(scope.fs().node_of(id).fd, "", target, PATH_MAX);
  if (length < 0) {
    fuse_reply_err(request, errno);
    return;
  }
  target[length] = '\0';
  fuse_reply_readlink(request, target);
}

void serve_opendir(fuse_req_t request, fuse_ino_t id, fuse_file_info* file) {
  serving scope(request, k_opendir);
  node& directory = scope.fs().node_of(id);
  if (const int error = scope.fs().refusal(k_opendir, directory.name)) {
    fuse_reply_err(request, error);
    return;
  }
  const int fd = openat(directory.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* stream = fd < 0 ? nullptr : fdopendir(fd);
  if (stream == nullptr) {
    const int error = errno;
    if (fd >= 0) close(fd);
    fuse_reply_err(request, error);
    return;
  }
  auto* handle = new directory_handle;
  handle->stream = stream;
  file->fh = reinterpret_cast<std::uint64_t>(handle);
  if (fuse_reply_open(request, file) != 0) {  // the opener was interrupted
    closedir(stream);
    delete handle;
  }
}

void serve_readdir(fuse_req_t request, fuse_ino_t id, std::size_t size, off_t offset,
                   fuse_file_info* file) {
  serving scope(request, k_readdir);
  if (const int error = scope.fs().refusal(k_readdir, scope.fs().node_of(id).name)) {
    fuse_reply_err(request, error);
    return;
  }
  auto* handle = reinterpret_cast<directory_handle*>(file->fh);
  if (offset != handle->offset) {
    seekdir(handle->stream, offset);
    handle->pending = nullptr;
    handle->offset = offset;
  }
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (;;) {
    if (handle->pending == nullptr) {
      errno = 0;
      handle->pending = readdir(handle->stream);
      if (handle->pending == nullptr) {
        if (errno != 0 && used == 0) {
          fuse_reply_err(request, errno);
          return;
        }
        break;
      }
    }
    struct stat kind {};
    kind.st_ino = handle->pending->d_ino;
    kind.st_mode = static_cast<mode_t>(DTTOIF(handle->pending->d_type));
    const std::size_t needed =
        fuse_add_direntry(request, buffer.data() + used, size - used, handle->pending->d_name,
                          &kind, handle->pending->d_off);
    if (needed > size - used) break;  // given in the next call
    used += needed;
    handle->offset = handle->pending->d_off;
    handle->pending = nullptr;
  }
  fuse_reply_buf(request, buffer.data(), used);
}

void serve_releasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* file) {
  serving scope(request, k_releasedir);
  auto* handle = reinterpret_cast<directory_handle*>(file->fh);
  closedir(handle->stream);
  delete handle;
  fuse_reply_err(request, 0);
}

void serve_unlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
  serving scope(request, k_unlink);
  int error = scope.fs().refusal(k_unlink, name);
  if (error == 0 && unlinkat(scope.fs().node_of(parent).fd, name, 0) != 0) error = errno;
  fuse_reply_err(request, error);
}

void serve_statfs(fuse_req_t request, fuse_ino_t id) {
  serving scope(request, k_statfs);
  struct statvfs volume {};
  if (fstatvfs(scope.fs().node_of(id).fd, &volume) != 0) {
    fuse_reply_err(request, errno);
  } else {
    fuse_reply_statfs(request, &volume);
  }
}

void serve_init(void* userdata, fuse_conn_info* connection) {
  (void)userdata;
  // Lookups and listings in one directory are served side by side, as a
  // share's server serves them.
  if ((connection->capable & FUSE_CAP_PARALLEL_DIROPS) != 0) {
    connection->want |= FUSE_CAP_PARALLEL_DIROPS;
  }
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "testfs: %s\nusage: plenvar_testfs [--delay-us N] [--threads N] [--serial-us N] "
               "[--timeout S] [--fail FILE] BACKING MOUNTPOINT\n",
               why.c_str());
  std::exit(2);
}

int errno_named(const std::string& word) {
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) {
    return std::atoi(word.c_str());
  }
  for (int error = 1; error < 256; ++error) {
    const char* name = strerrorname_np(error);
    if (name != nullptr && word == name) return error;
  }
  return 0;
}

std::vector<failure_rule> rules_in(const std::string& file) {
  std::ifstream lines(file);
  if (!lines) usage("cannot read " + file + ": " + std::strerror(errno));
  std::vector<failure_rule> rules;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string request, error, part, extra;
    if (!(words >> request) || request[0] == '#') continue;
    if (!(words >> error >> part) || (words >> extra)) usage("not a rule: " + line);
    const auto* named = std::find(std::begin(k_request_names), std::end(k_request_names), request);
    if (named == std::end(k_request_names)) usage("no such request: " + request);
    failure_rule rule{static_cast<request_kind>(named - std::begin(k_request_names)),
                      errno_named(error), part};
    if (rule.error <= 0) usage("no such errno: " + error);
    rules.push_back(std::move(rule));
  }
  return rules;
}

settings settings_from(int argc, char** argv) {
  settings chosen;
  std::vector<std::string> places;
  for (int n = 1; n < argc; ++n) {
    const std::string word = argv[n];
    if (word.rfind("--", 0) != 0) {
      places.push_back(word);
      continue;
    }
    if (n + 1 >= argc) usage(word + " needs a value");
    const std::string value = argv[++n];
    char* end = nullptr;
    if (word == "--delay-us") {
      chosen.delay = std::chrono::microseconds(std::strtoull(value.c_str(), &end, 10));
    } else if (word == "--threads") {
      chosen.threads = static_cast<unsigned>(std::strtoul(value.c_str(), &end, 10));
      if (chosen.threads == 0) usage("--threads must be 1 or more");
    } else if (word == "--serial-us") {
      chosen.serial = std::chrono::microseconds(std::strtoull(value.c_str(), &end, 10));
    } else if (word == "--timeout") {
      chosen.timeout = std::strtod(value.c_str(), &end);
    } else if (word == "--fail") {
      chosen.rules = rules_in(value);
      continue;
    } else {
      usage("no such option: " + word);
    }
    if (end == value.c_str() || *end != '\0') usage("not a number: " + word + " " + value);
  }
  if (places.size() != 2) usage("a backing directory and a mount point, and nothing else");
  chosen.backing = places[0];
  chosen.mount_point = places[1];
  return chosen;
}

// One thread of the server: it takes the next request from the kernel and
// serves it, until the filesystem is unmounted. The last one to end wakes
// `main`, should the unmount have come from outside.
void serve_requests(fuse_session* session, std::atomic<unsigned>* serving_threads,
                    pthread_t main_thread) {
  fuse_buf buffer{};
  while (fuse_session_exited(session) == 0) {
    const int got = fuse_session_receive_buf(session, &buffer);
    if (got == -EINTR || got == -EAGAIN) continue;
    if (got <= 0) break;  // 0: unmounted
    fuse_session_process_buf(session, &buffer);
  }
  std::free(buffer.mem);
  if (serving_threads->fetch_sub(1) == 1) pthread_kill(main_thread, SIGHUP);
}

}  // namespace

int main(int argc, char** argv) {
  filesystem fs(settings_from(argc, argv));
  fs.root_.name = "/";
  fs.root_.fd = open(fs.settings_.backing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fs.root_.fd < 0) {
    std::fprintf(stderr, "testfs: cannot open %s: %s\n", fs.settings_.backing.c_str(),
                 std::strerror(errno));
    return 1;
  }

  // The ending signals are taken by `main` alone, never by a serving thread.
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, signal_number);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  fuse_lowlevel_ops operations{};
  operations.init = serve_init;
  operations.lookup = serve_lookup;
  operations.forget = serve_forget;
  operations.forget_multi = serve_forget_multi;
  operations.getattr = serve_getattr;
  operations.readlink = serve_readlink;
  operations.opendir = serve_opendir;
  operations.readdir = serve_readdir;
  operations.releasedir = serve_releasedir;
  operations.unlink = serve_unlink;
  operations.statfs = serve_statfs;

  std::string program = argv[0], option = "-o", names = "fsname=testfs,subtype=testfs";
  char* fuse_argv[] = {program.data(), option.data(), names.data(), nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* session = fuse_session_new(&args, &operations, sizeof operations, &fs);
  if (session == nullptr) return 1;
  if (fuse_session_mount(session, fs.settings_.mount_point.c_str()) != 0) {
    fuse_session_destroy(session);
    return 1;
  }

  std::atomic<unsigned> serving_threads{fs.settings_.threads};
  std::vector<std::thread> threads;
  for (unsigned n = 0; n < fs.settings_.threads; ++n) {
    threads.emplace_back(serve_requests, session, &serving_threads, pthread_self());
  }
  std::fprintf(stderr, "testfs: ready, %u threads\n", fs.settings_.threads);
  int signal_number = 0;
  sigwait(&ending, &signal_number);
  fuse_session_unmount(session);
  for (std::thread& thread : threads) thread.join();
  fuse_session_destroy(session);

  std::string counts;
  for (int kind = 0; kind < k_request_kinds; ++kind) {
    counts += std::string(" ") + k_request_names[kind] + "=" + std::to_string(fs.served_[kind]);
  }
  std::fprintf(stderr, "testfs: requests%s; at most %u at once\n", counts.c_str(),
               fs.most_in_flight_.load());
  if (!fs.settings_.rules.empty()) {
    std::fprintf(stderr, "testfs: %llu failures made\n",
                 static_cast<unsigned long long>(fs.failures_made_.load()));
  }
  return 0;
}
