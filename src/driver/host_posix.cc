#include "driver/host.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace plenvar {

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
}

}  // namespace plenvar
