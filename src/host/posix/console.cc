#include "host/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

namespace plenvar {
namespace {

// Written from a signal handler, which only a lock-free atomic allows.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<bool> stop{false};
std::atomic<int> stop_signal{0};

void ask_to_stop(int signal_number) {
  stop_signal.store(signal_number);
  stop.store(true);
}

}  // namespace

void prepare_host() {
  // A standard stream that the caller closed gets /dev/null, so that the
  // first directory the sweep opens can never take its number and receive
  // output.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) close(null_fd);  // fd was not the lowest free
    }
  }
  // A pipe whose reader has gone fails the write instead of ending the run.
  signal(SIGPIPE, SIG_IGN);
  // The first interrupt stops the sweep, which still reports its count; the
  // handler then gives way to the default, so the second ends the run.
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = ask_to_stop;
  on_interrupt.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  sigemptyset(&on_interrupt.sa_mask);
  // A signal the caller ignores (a job started with nohup, say) stays ignored.
  for (const int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
      sigaction(signal_number, &on_interrupt, nullptr);
    }
  }
}

std::optional<std::string> root_argument(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  return std::string(argv[1]);
}

const std::atomic<bool>& stop_requested() { return stop; }

int interrupted_status() { return 128 + stop_signal.load(); }

}  // namespace plenvar

int main(int argc, char** argv) { return plenvar::run_tool(argc, argv); }
