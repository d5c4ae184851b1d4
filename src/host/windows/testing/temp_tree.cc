// The scratch trees on Windows.
#include "testing/temp_tree.h"

#include <windows.h>

#include <locale>
#include <stdexcept>
#include <string>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/operations.hpp>

namespace plenvar::testing {
namespace {

// The tests speak UTF-8, as the tool's messages do.
const bool kNamesAreUtf8 = [] {
  // Sets the conversion for narrow path strings in the whole program, so it must run before the
  // first such path is made. The locale owns the new facet.
  fs::path::imbue(std::locale(std::locale(), new fs::detail::utf8_codecvt_facet));
  return true;
}();

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw std::runtime_error(what + " " + path.string() + ": Windows error " +
                           std::to_string(GetLastError()));
}

}  // namespace

temp_tree::temp_tree() {
  (void)kNamesAreUtf8;
  root_ = fs::temp_directory_path() / fs::unique_path("plenvar-test-%%%%-%%%%-%%%%");
  fs::create_directory(root_);
}

temp_tree::~temp_tree() {
  // A destructor must not throw, so a tree that cannot be removed is left behind silently.
  boost::system::error_code ignored;
  fs::remove_all(root_, ignored);
}

void temp_tree::make_file(const std::string& relative, const std::string& contents) const {
  // Extended-length, so that a file may lie deeper than MAX_PATH.
  fs::path path = root_ / relative;
  // Windows does not turn "/" into "\" after \\?\, so make_preferred() has to come first. The
  // prefix also needs an absolute path, which root_ has to supply.
  path = fs::path(L"\\\\?\\" + path.make_preferred().native());
  fs::create_directories(path.parent_path());
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("create", path);
  DWORD written = 0;
  const BOOL ok = WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written,
                            nullptr);
  CloseHandle(file);
  // A short write counts as a failure too.
  if (!ok || written != contents.size()) fail("write", path);
}

// Gives names in the order the directory yields them, unsorted and without descending; sorting
// here would defeat callers that depend on that order.
std::vector<std::string> temp_tree::listing_order(const std::string& relative) const {
  std::vector<std::string> names;
  for (fs::directory_iterator it(root_ / relative), end; it != end; ++it) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

}  // namespace plenvar::testing
