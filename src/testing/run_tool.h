// Runs the built tool as a child process and captures what it says.
#ifndef PLENVAR_TESTING_RUN_TOOL_H_
#define PLENVAR_TESTING_RUN_TOOL_H_

#include <functional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace plenvar::testing {

enum class stdout_kind {
  pipe,         // captured
  closed,       // descriptor 1 not open at all
  full_device,  // /dev/full: every write fails with ENOSPC
  broken_pipe,  // a pipe whose reader is gone before the tool starts
};

// Where the host cannot do what an option asks, run_tool() throws.
struct run_options {
  stdout_kind out = stdout_kind::pipe;
  // When the tests run as root, run the tool as an ordinary user so that
  // permissions apply to it.
  bool as_ordinary_user = false;
  // When not zero, the most descriptors the tool may hold open.
  unsigned long max_open_files = 0;
  // Run the tool on one CPU only, as `taskset -c N` would.
  bool one_cpu = false;
  // What follows, POSIX hosts only:
  // When not zero, the most address space the tool may map, in bytes.
  unsigned long max_address_space = 0;
  // Measure the tool's peak resident memory (tool_run::peak_memory_kib).
  bool measure_peak_memory = false;
  // When not empty, a directory to run the tool chrooted in, with the tool
  // at `program` inside it.
  std::string change_root;
  std::string program;
  // When set, called with the tool's process id once its first line of
  // standard output has come (the announcement), while it runs on.
  std::function<void(int pid)> once_announced;
};

struct tool_run {
  int status = -1;       // exit status, or 128 + signal number
  std::string out;       // standard output, when captured; "\r" taken out on Windows
  std::string err;       // standard error, likewise
  long peak_memory_kib = -1;  // when measured
};

// Why a test skips itself when it runs the tool chrooted and cannot.
constexpr int kCannotChangeRoot = 125;

// Runs the tool with `arguments` (the program name is added; UTF-8 where names
// are wide), standard input from the null device.
tool_run run_tool(const std::vector<std::string>& arguments, const run_options& options = {});

// On Windows only (host/windows/testing/run_tool.cc): holds a file open
// without sharing, from another process, for as long as the
// object lives: what an IDE or a debugger does to a .pdb.
class held_file {
 public:
  explicit held_file(const boost::filesystem::path& path);
  ~held_file();
  held_file(const held_file&) = delete;
  held_file& operator=(const held_file&) = delete;

 private:
  void* process_ = nullptr;
  void* input_ = nullptr;
};

// On POSIX hosts only (host/posix/testing/run_tool.cc): the built tool's own
// path.
const char* built_tool();

// Runs `body` in a child process, as an ordinary user when the tests run as
// root, and returns what it returned (or 128 + a signal number).
int run_as_ordinary_user(const std::function<int()>& body);

}  // namespace plenvar::testing

#endif  // PLENVAR_TESTING_RUN_TOOL_H_
