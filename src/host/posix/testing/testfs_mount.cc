/*
 * Runs the test filesystem as a child process and talks to it through a log file and signals. The
 * constructor forks and then polls the log until the child reports that it is ready, so a
 * constructed object has a live mount. Stopping sends SIGTERM and reaps the child; the request
 * counts are then parsed from the same log. `server_` is -1 whenever there is no child to stop.
 */
#include "host/posix/testing/testfs_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace plenvar::testing {
namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string contents_of(const fs::path& file) {
  std::ifstream in(file.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string testfs_mount::why_unavailable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("no usable /dev/fuse here (") + std::strerror(errno) +
           "): the cases on a slow or failing filesystem need FUSE";
  }
  return {};
}

testfs_mount::testfs_mount(const fs::path& backing, const fs::path& mount_point,
                           const fs::path& scratch, const std::string& rules, unsigned delay_us)
    : log_file_(scratch / "testfs.log") {
  const fs::path rules_file = scratch / "testfs.rules";
  std::ofstream(rules_file.string()) << rules << '\n';

  // A few threads: the tests' trees are small.
  std::vector<std::string> words = {PLENVAR_TESTFS_BINARY, "--delay-us", std::to_string(delay_us),
                                    "--threads", "8", "--fail", rules_file.string(),
                                    backing.string(), mount_point.string()};
  // The pointers refer into `words`, which must stay unchanged until `execv`. Both are built
  // before the fork because allocating is not async-signal-safe.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Truncating keeps a ready line from an earlier mount in the same scratch directory from ending
  // the wait below too soon.
  const int log_fd = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot write " + log_file_.string());
  server_ = fork();
  if (server_ == 0) {
    // Only async-signal-safe calls between fork and exec. Should the test
    // die, the filesystem is told to unmount and end with it.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(log_fd, STDOUT_FILENO) < 0 ||
        dup2(log_fd, STDERR_FILENO) < 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Saved first, since `close` may overwrite `errno`.
  const int fork_error = errno;
  close(log_fd);
  if (server_ < 0) {
    throw std::runtime_error(std::string("cannot start testfs: ") + std::strerror(fork_error));
  }

  // Mounted, with its threads started, once it says so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (contents_of(log_file_).find("testfs: ready") == std::string::npos) {
    int status = 0;
    // WNOHANG gives 0 while the child runs. Once it gives the pid, the child is reaped and must
    // not be killed or waited for again.
    const bool ended = waitpid(server_, &status, WNOHANG) == server_;
    if (ended || std::chrono::steady_clock::now() > deadline) {
      if (!ended) {
        kill(server_, SIGKILL);
        waitpid(server_, &status, 0);
      }
      // A throwing constructor runs no destructor, so the child has to be reaped by this point.
      server_ = -1;
      throw std::runtime_error("testfs did not mount " + mount_point.string() + ": " +
                               contents_of(log_file_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

testfs_mount::~testfs_mount() { stop(); }

void testfs_mount::stop() {
  if (server_ < 0) return;
  kill(server_, SIGTERM);  // it unmounts on its way out
  int status = 0;
  while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
  }
  server_ = -1;
}

std::map<std::string, std::uint64_t> testfs_mount::unmount() {
  stop();
  std::map<std::string, std::uint64_t> served;
  // "testfs: requests lookup=N getattr=N ...; at most N at once"
  const std::string log = contents_of(log_file_);
  const std::string::size_type line = log.find("testfs: requests ");
  if (line == std::string::npos) return served;
  // 17 is the length of the prefix searched for: "testfs: requests lookup=3; at most 1 at once"
  // leaves "lookup=3".
  std::istringstream words(log.substr(line + 17, log.find(';', line) - line - 17));
  std::string word;
  while (words >> word) {
    const std::string::size_type equals = word.find('=');
    if (equals != std::string::npos) served[word.substr(0, equals)] = std::stoull(word.substr(equals + 1));
  }
  return served;
}

}  // namespace plenvar::testing
