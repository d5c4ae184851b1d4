// Runs the built tool as a child process and captures what it says.
#ifndef PLENVAR_TESTING_RUN_TOOL_H_
#define PLENVAR_TESTING_RUN_TOOL_H_

#include <functional>
#include <string>
#include <vector>

namespace plenvar::testing {

enum class stdout_kind {
  pipe,         // captured
  closed,       // descriptor 1 not open at all
  full_device,  // /dev/full: every write fails with ENOSPC
  broken_pipe,  // a pipe whose reader is gone before the tool starts
};

struct run_options {
  stdout_kind out = stdout_kind::pipe;
  // When the tests run as root, run the tool as an ordinary user so that
  // permissions apply to it.
  bool as_ordinary_user = false;
  // When not zero, the most descriptors the tool may hold open.
  unsigned long max_open_files = 0;
};

struct tool_run {
  int status = -1;       // exit status, or 128 + signal number
  std::string out;       // standard output, when captured
  std::string err;       // standard error
};

// Runs the tool with `arguments` (the program name is added), standard input
// from /dev/null.
tool_run run_tool(const std::vector<std::string>& arguments, const run_options& options = {});

// Runs `body` in a child process, as an ordinary user when the tests run as
// root, and returns what it returned (or 128 + a signal number).
int run_as_ordinary_user(const std::function<int()>& body);

}  // namespace plenvar::testing

#endif  // PLENVAR_TESTING_RUN_TOOL_H_
