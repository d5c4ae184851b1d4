#include "host/console.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <iterator>
#include <string>

namespace plenvar {
namespace {

// Written from a signal handler, which only a lock-free atomic allows.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
std::atomic<bool> stop{false};
std::atomic<int> stop_signal{0};

// The interrupts whose handler is ours: those the caller did not ignore.
// Written before any handler is set, only read from the handler.
constexpr int kInterrupts[] = {SIGINT, SIGTERM};
bool handled[std::size(kInterrupts)] = {};

// The first interrupt of either kind asks the sweep to stop and gives both
// back to the default, so that the second, of either kind, ends the run at
// once with its own status. (SA_RESETHAND alone would reset only the one
// that came.) sigaction is async-signal-safe.
void ask_to_stop(int signal_number) {
  stop_signal.store(signal_number);
  stop.store(true);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  for (std::size_t n = 0; n < std::size(kInterrupts); ++n) {
    if (handled[n]) sigaction(kInterrupts[n], &by_default, nullptr);
  }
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
  // handler then gives way to the default, so the second ends the run. Both
  // are blocked while the handler runs, so that the second cannot come
  // before it has given way.
  struct sigaction on_interrupt {};
  on_interrupt.sa_handler = ask_to_stop;
  on_interrupt.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
  sigemptyset(&on_interrupt.sa_mask);
  for (const int signal_number : kInterrupts) sigaddset(&on_interrupt.sa_mask, signal_number);
  // A signal the caller ignores (a job started with nohup, say) stays ignored.
  for (std::size_t n = 0; n < std::size(kInterrupts); ++n) {
    struct sigaction before {};
    handled[n] = sigaction(kInterrupts[n], nullptr, &before) == 0 && before.sa_handler != SIG_IGN;
  }
  for (std::size_t n = 0; n < std::size(kInterrupts); ++n) {
    if (handled[n]) sigaction(kInterrupts[n], &on_interrupt, nullptr);
  }
}

std::optional<std::string> root_argument(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  return std::string(argv[1]);
}

const std::atomic<bool>& stop_requested() { return stop; }

int interrupted_status() { return 128 + stop_signal.load(); }

}  // namespace plenvar
