#include "driver/host.h"

#include <windows.h>

#include <iostream>
#include <locale>
#include <streambuf>
#include <string>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

namespace plenvar {
namespace {

// Writes UTF-8 text to a console as UTF-16, so that every name shows as it
// is whatever the console's code page. Lines go out whole.
class console_buffer : public std::streambuf {
 public:
  explicit console_buffer(HANDLE console) : console_(console) {}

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
    const int size = MultiByteToWideChar(CP_UTF8, 0, pending_.data(),
                                         static_cast<int>(pending_.size()), nullptr, 0);
    if (size > 0) {
      std::wstring wide(static_cast<std::size_t>(size), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(pending_.size()),
                          wide.data(), size);
      DWORD written = 0;
      WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    }
    pending_.clear();
  }

  HANDLE console_;
  std::string pending_;
};

void write_to_console_if_one(DWORD which, std::ostream& stream) {
  const HANDLE handle = GetStdHandle(which);
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return;  // redirected: UTF-8 bytes as they are
  }
  static console_buffer* buffers[2] = {nullptr, nullptr};
  console_buffer*& buffer = buffers[which == STD_OUTPUT_HANDLE ? 0 : 1];
  buffer = new console_buffer(handle);  // lives as long as the process
  stream.rdbuf(buffer);
}

}  // namespace

void prepare_host() {
  // Names stay wide on their way to the filesystem; only messages turn them
  // into narrow text, and UTF-8 holds every name, where the ANSI code page
  // would lose those outside it.
  boost::filesystem::path::imbue(
      std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
  write_to_console_if_one(STD_OUTPUT_HANDLE, std::cout);
  write_to_console_if_one(STD_ERROR_HANDLE, std::cerr);
}

}  // namespace plenvar
