/*
 * Runs the built tool, or the helper that holds a file open, as a child process with its standard
 * handles redirected to pipes. Both paths make the pipes, start the child, and then close the
 * parent's copies of the child's ends, because a pipe reports its end only when the last writing
 * handle is gone. run_tool collects both outputs and the exit status, while held_file keeps the
 * child alive through an open input pipe until it is destroyed. Failed Windows calls that are
 * checked here surface as exceptions with the error number.
 */
#include "testing/run_tool.h"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

namespace plenvar::testing {
namespace {

namespace fs = boost::filesystem;

// Reads the thread's last error, so nothing that may reset it should come between the failed call
// and this one.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": Windows error " + std::to_string(GetLastError()));
}

// The first conversion measures and, with MB_ERR_INVALID_CHARS, refuses malformed UTF-8; the
// second fills the buffer. Empty text returns early because MultiByteToWideChar fails on a length
// of zero.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                       static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0) fail("MultiByteToWideChar");
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// Quotes one argument so that the child's command-line parsing gives it back
// unchanged, the empty argument and backslashes before quotes included.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring result = L"\"";
  for (auto it = argument.begin();; ++it) {
    size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      result.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      result.append(backslashes * 2 + 1, L'\\');
    } else {
      result.append(backslashes, L'\\');
    }
    result.push_back(*it);
  }
  result.push_back(L'"');
  return result;
}

fs::path beside_this_program(const wchar_t* name) {
  std::wstring buffer(32768, L'\0');
  const DWORD size = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (size == 0) fail("GetModuleFileNameW");
  buffer.resize(size);
  return fs::path(buffer).parent_path() / name;
}

struct pipe_ends {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

// The end the child gets is inheritable; the parent's is not.
pipe_ends make_pipe(bool child_writes) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  pipe_ends ends;
  if (!CreatePipe(&ends.read, &ends.write, &inherit, 0)) fail("CreatePipe");
  // CreatePipe made both ends inheritable. Were the child to inherit the write end of its own
  // input, it would never see that input end.
  SetHandleInformation(child_writes ? ends.read : ends.write, HANDLE_FLAG_INHERIT, 0);
  return ends;
}

// Takes ownership of the handle and closes it. Reading stops when ReadFile fails, as it does once
// the last writer has closed, or gives no bytes.
std::string read_all(HANDLE handle) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(handle);
  return text;
}

// Compacts in place: kept never runs ahead of the character being read. Expected texts can then
// use "\n" alone.
std::string without_carriage_returns(std::string text) {
  std::string::size_type kept = 0;
  for (char c : text) {
    if (c != '\r') text[kept++] = c;
  }
  text.resize(kept);
  return text;
}

// With `one_cpu`, the process may run only on the first CPU this one may
// use, from its first instruction on, as `start /affinity` would.
PROCESS_INFORMATION start(const fs::path& program, const std::vector<std::wstring>& arguments,
                          HANDLE input, HANDLE output, HANDLE error, bool one_cpu = false) {
  std::wstring command_line = quoted(program.native());
  for (const std::wstring& argument : arguments) command_line += L" " + quoted(argument);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  // The command line is passed as writable data because CreateProcessW may modify it. Handle
  // inheritance is on, which the redirected handles need.
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                      one_cpu ? CREATE_SUSPENDED : 0, nullptr, nullptr, &startup, &process)) {
    fail("CreateProcessW " + program.string());
  }
  if (one_cpu) {
    DWORD_PTR mine = 0, system = 0;
    // mine & (~mine + 1) keeps the lowest set bit: 1100 in binary gives 0100. The child is still
    // suspended, so the mask holds before it runs anything.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) || mine == 0 ||
        !SetProcessAffinityMask(process.hProcess, mine & (~mine + 1)) ||
        ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
      const DWORD error_code = GetLastError();
      TerminateProcess(process.hProcess, 1);
      // TerminateProcess may have replaced the error that fail() is to report.
      SetLastError(error_code);
      fail("confining " + program.string() + " to one CPU");
    }
  }
  // The caller owns the process handle that remains and must close it.
  CloseHandle(process.hThread);
  return process;
}

HANDLE null_input() {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) fail("open NUL");
  return input;
}

}  // namespace

tool_run run_tool(const std::vector<std::string>& arguments, const run_options& options) {
  // Options that cannot be honoured here are refused, so that a test cannot pass without the
  // condition it asked for.
  if (options.out != stdout_kind::pipe || options.as_ordinary_user || options.max_open_files != 0 ||
      options.max_address_space != 0 || options.measure_peak_memory ||
      !options.change_root.empty() || !options.program.empty() || options.once_announced) {
    throw std::logic_error("run_tool: on Windows only captured output and one CPU are available");
  }
  std::vector<std::wstring> wide;
  for (const std::string& argument : arguments) wide.push_back(widen(argument));
  const HANDLE input = null_input();
  const pipe_ends out = make_pipe(true);
  const pipe_ends err = make_pipe(true);
  const PROCESS_INFORMATION process =
      start(beside_this_program(std::getenv("PLENVAR_VOLUME_PROFILE") == nullptr
                                    ? L"plenvar.exe"
                                    : L"plenvar_profiled.exe"),
            wide, input, out.write, err.write, options.one_cpu);
  CloseHandle(input);
  CloseHandle(out.write);
  CloseHandle(err.write);

  tool_run run;
  // Both pipes are drained at once: a child blocked on a full error pipe would never finish the
  // output that this thread is waiting for.
  std::thread error_reader([&] { run.err = read_all(err.read); });
  run.out = read_all(out.read);
  error_reader.join();
  // The end of output does not mean that the process has ended, and the exit code is final only
  // after that.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  run.status = static_cast<int>(status);
  run.out = without_carriage_returns(std::move(run.out));
  run.err = without_carriage_returns(std::move(run.err));
  return run;
}

held_file::held_file(const fs::path& path) {
  const pipe_ends in = make_pipe(false);
  const pipe_ends out = make_pipe(true);
  const PROCESS_INFORMATION process = start(beside_this_program(L"plenvar_hold_open.exe"),
                                            {path.native()}, in.read, out.write, nullptr);
  CloseHandle(in.read);
  CloseHandle(out.write);
  process_ = process.hProcess;
  // Kept open on purpose: the end of this input is the helper's signal to let go.
  input_ = in.write;
  // The helper says "held" once the file is open, and nothing if it failed.
  const std::string said = read_all(out.read);
  // A constructor that throws gets no destructor call, so both handles are closed here.
  if (said.rfind("held", 0) != 0) {
    CloseHandle(input_);
    CloseHandle(process_);
    throw std::runtime_error("the helper could not hold " + path.string() + " open");
  }
}

held_file::~held_file() {
  CloseHandle(input_);  // end of input: the helper lets go and exits
  // Waiting makes sure that the file is free again when the destructor returns.
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
}

}  // namespace plenvar::testing
