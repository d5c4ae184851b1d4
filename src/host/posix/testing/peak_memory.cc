// peak_memory RESULT PROGRAM [ARGUMENT...]: runs PROGRAM and writes its peak
// resident memory, in KiB, to the file RESULT; exits as PROGRAM did.
//
// The peak that the kernel keeps for a process includes what the process
// held before it exec'd, so a test cannot measure the tool by forking
// itself: this small program forks instead.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 125;
  const pid_t child = fork();
  if (child < 0) return 126;
  if (child == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) return 126;
  }
  const std::string peak = std::to_string(usage.ru_maxrss) + "\n";
  const int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || write(out, peak.data(), peak.size()) != static_cast<ssize_t>(peak.size())) {
    return 126;
  }
  close(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
