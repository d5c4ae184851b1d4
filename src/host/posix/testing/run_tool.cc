/*
 * Runs a program in a forked child under the limits a test asks for, and collects its exit status,
 * stdout and stderr. run_tool prepares the pipes, argv and any program descriptor before the fork,
 * and exec_child then sets up the child and execs. Meanwhile the parent drains the pipes to their
 * end before it reaps the child, because a child blocked on a full pipe would never exit. Failed
 * setup calls in the parent throw; in the child they show only as an exit code.
 */
#include "testing/run_tool.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "testing/temp_tree.h"

namespace plenvar::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Groups go first, then the gid, then the uid: once setuid has given up root, the other two may no
// longer be changed.
bool drop_to_ordinary_user() {
  if (geteuid() != 0) return true;
  return setgroups(0, nullptr) == 0 && setgid(kOrdinaryGid) == 0 && setuid(kOrdinaryUid) == 0;
}

int wait_for(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // Both endings become one number, as in a shell: exit(3) gives 3, and death by signal 9 gives
  // 128 + 9 = 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Only async-signal-safe calls between fork and exec. `program_fd`, where
// not -1, is the program opened before the child gave up root: an ordinary
// user may have no way to the build tree (a checkout under /root, or in a
// directory mkdtemp made), and the program is run as opened.
[[noreturn]] void exec_child(char* const* argv, int program_fd, const run_options& options,
                             int out_fd, int err_fd) {
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) _exit(120);
  if (options.out == stdout_kind::closed) {
    close(STDOUT_FILENO);
  } else if (dup2(out_fd, STDOUT_FILENO) < 0) {
    _exit(121);
  }
  // The copies dup2 makes lack close-on-exec, so they outlive the exec while the original pipe
  // ends close.
  if (dup2(err_fd, STDERR_FILENO) < 0) _exit(122);
  if (options.as_ordinary_user && !drop_to_ordinary_user()) _exit(123);
  if (options.max_open_files != 0) {
    // Soft and hard limit are set alike, so an unprivileged program cannot raise its own limit
    // again.
    const rlimit limit{options.max_open_files, options.max_open_files};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(124);
  }
  if (options.max_address_space != 0) {
    const rlimit limit{options.max_address_space, options.max_address_space};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
  }
  if (options.one_cpu) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) _exit(119);
    // CPU 0 may lie outside the inherited mask, so the lowest allowed one is taken: a mask of {2,
    // 3} gives 2.
    std::size_t first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(119);
  }
  if (!options.change_root.empty()) {
    // Without the chdir, the working directory would still lie outside the new root.
    if (chroot(options.change_root.c_str()) != 0 || chdir("/") != 0) _exit(kCannotChangeRoot);
  }
  if (program_fd >= 0) {
    fexecve(program_fd, argv, environ);
  } else {
    execv(argv[0], argv);
  }
  // Reached only when exec failed. _exit leaves alone the exit handlers and stdio buffers copied
  // from the parent.
  _exit(127);
}

// Polls both pipes together, so the child cannot stall on one while the parent waits on the other.
// once_announced runs at most once, after the first newline has arrived on stdout.
void drain(int out_fd, int err_fd, tool_run& run, const std::function<void()>& once_announced) {
  bool announced = false;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // revents may hold POLLHUP without POLLIN; reading then still gives the end of file that
      // closes this slot.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
        if (!announced && once_announced && run.out.find('\n') != std::string::npos) {
          announced = true;
          once_announced();
        }
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll passes over negative descriptors, which also covers a stdout that was never a pipe.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

tool_run run_tool(const std::vector<std::string>& arguments, const run_options& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) fail("pipe");
  int child_out = -1;
  if (options.out == stdout_kind::pipe || options.out == stdout_kind::broken_pipe) {
    if (pipe2(out_pipe, O_CLOEXEC) != 0) fail("pipe");
    child_out = out_pipe[1];
    if (options.out == stdout_kind::broken_pipe) {
      close(out_pipe[0]);  // no reader from the start
      out_pipe[0] = -1;
    }
  } else if (options.out == stdout_kind::full_device) {
    child_out = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (child_out < 0) fail("open /dev/full");
  }

  // The program to exec comes first; the tool itself is always named plenvar.
  std::string program = options.program.empty() ? PLENVAR_BINARY : options.program;
  std::string helper = PLENVAR_PEAK_MEMORY_BINARY;
  std::string result_file;
  // These pointers lead into program, helper, result_file and arguments, so none of those strings
  // may change before the fork.
  std::vector<char*> argv;
  if (options.measure_peak_memory) {
    char pattern[] = "/tmp/plenvar-peak-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) fail("mkstemp");
    close(fd);
    result_file = pattern;
    argv = {helper.data(), result_file.data()};
  }
  argv.push_back(program.data());
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int program_fd = -1;
  if (options.as_ordinary_user && options.change_root.empty()) {
    program_fd = open(argv[0], O_RDONLY | O_CLOEXEC);
    if (program_fd < 0) fail(argv[0]);
  }
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) exec_child(argv.data(), program_fd, options, child_out, err_pipe[1]);

  if (program_fd >= 0) close(program_fd);
  // The parent must give up its write ends: while it held one, read would never report end of file
  // and drain would not return.
  if (child_out >= 0) close(child_out);
  close(err_pipe[1]);
  tool_run run;
  drain(out_pipe[0], err_pipe[0], run, [&] {
    // The child is not yet reaped here, so its pid cannot have passed to another process.
    if (options.once_announced) options.once_announced(static_cast<int>(pid));
  });
  run.status = wait_for(pid);
  if (!result_file.empty()) {
    const int fd = open(result_file.c_str(), O_RDONLY | O_CLOEXEC);
    char text[32] = {};
    if (fd >= 0 && read(fd, text, sizeof text - 1) > 0) run.peak_memory_kib = std::atol(text);
    if (fd >= 0) close(fd);
    unlink(result_file.c_str());
  }
  return run;
}

const char* built_tool() { return PLENVAR_BINARY; }

int run_as_ordinary_user(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  // body runs in a copy of the process: its changes to memory are lost, and only the low eight
  // bits of its result come back. It should catch its own exceptions.
  if (pid == 0) _exit(drop_to_ordinary_user() ? body() : 123);
  return wait_for(pid);
}

}  // namespace plenvar::testing
