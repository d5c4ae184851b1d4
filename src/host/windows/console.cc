#include "host/console.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <iostream>
#include <locale>
#include <streambuf>
#include <string>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

#include "host/windows/command_line.h"

namespace plenvar {
namespace {

// To a console: as UTF-16, so that every name shows as it is whatever the
// console's code page. WriteConsoleW may refuse a long text for want of
// memory, or take part of it: it is given pieces, never split inside a
// surrogate pair, until all is written.
void write_to_console(HANDLE console, const std::string& text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (size <= 0) return;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  constexpr std::size_t kPiece = 8192;
  for (std::size_t at = 0; at < wide.size();) {
    std::size_t count = std::min(kPiece, wide.size() - at);
    if (at + count < wide.size() && IS_HIGH_SURROGATE(wide[at + count - 1])) --count;
    DWORD written = 0;
    if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(count), &written, nullptr) ||
        written == 0) {
      return;  // lost, as output that cannot be written is
    }
    at += written;
  }
}

// To a file or a pipe: UTF-8 with the CRLF line ends of text output, in one
// WriteFile for the whole line where the system takes it whole, so that no
// other writer to the same log lands inside it.
void write_to_file(HANDLE file, const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
  for (std::size_t at = 0; at < bytes.size();) {
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written,
                   nullptr) ||
        written == 0) {
      return;
    }
    at += written;
  }
}

// Collects what a standard stream is given and hands it on a line at a time
// (or when flushed), so that each line goes out in one piece.
class line_buffer : public std::streambuf {
 public:
  using writer = void (*)(HANDLE, const std::string&);
  line_buffer(HANDLE handle, writer write) : handle_(handle), write_(write) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    pending_ += traits_type::to_char_type(ch);
    if (ch == '\n') write_pending();
    return ch;
  }

  std::streamsize xsputn(const char* text, std::streamsize count) override {
    pending_.append(text, static_cast<std::size_t>(count));
    if (pending_.find('\n') != std::string::npos) write_pending();
    return count;
  }

  int sync() override {
    write_pending();
    return 0;
  }

 private:
  void write_pending() {
    if (pending_.empty()) return;
    write_(handle_, pending_);
    pending_.clear();
  }

  HANDLE handle_;
  writer write_;
  std::string pending_;
};

void write_by_lines(DWORD which, std::ostream& stream) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // none: output is lost
  DWORD mode = 0;
  static line_buffer* buffers[2] = {nullptr, nullptr};
  line_buffer*& buffer = buffers[which == STD_OUTPUT_HANDLE ? 0 : 1];
  buffer = new line_buffer(handle, GetConsoleMode(handle, &mode) ? write_to_console
                                                                  : write_to_file);
  stream.rdbuf(buffer);  // lives as long as the process
}

std::atomic<bool> stop{false};

// Ctrl+C or Ctrl+Break: the first stops the sweep, which still reports its
// count; the second goes on to the system's own handler, which ends the run.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  return stop.exchange(true) ? FALSE : TRUE;
}

}  // namespace

void prepare_host() {
  // Names stay wide on their way to the filesystem; only messages turn them
  // into narrow text, and UTF-8 holds every name, where the ANSI code page
  // would lose those outside it.
  boost::filesystem::path::imbue(
      std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
  write_by_lines(STD_OUTPUT_HANDLE, std::cout);
  write_by_lines(STD_ERROR_HANDLE, std::cerr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::optional<std::wstring> root_argument(int argc, wchar_t** argv) {
  // Read from the command line itself: the C runtime's argv would turn the
  // backslash that ends a quoted directory into a quote.
  (void)argc, (void)argv;
  const wchar_t* const line = GetCommandLineW();
  const std::optional<std::u16string> first =
      first_argument({reinterpret_cast<const char16_t*>(line), std::wcslen(line)});
  if (!first) return std::nullopt;
  return std::wstring(first->begin(), first->end());
}

const std::atomic<bool>& stop_requested() { return stop; }

// What cmd shows as -1073741510, and what a run that Ctrl+C ends returns.
int interrupted_status() { return static_cast<int>(STATUS_CONTROL_C_EXIT); }

}  // namespace plenvar
