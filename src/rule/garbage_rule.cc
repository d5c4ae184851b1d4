#include "rule/garbage_rule.h"

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

namespace plenvar {

std::vector<std::string> garbage_extensions;

void fill_garbage_extensions() {
  static const char* const kBuiltIn[] = {
      ".obj",  ".log", ".sdf", ".ipch", ".idb",  ".pdb",
      ".ilk",  ".dep", ".tmp", ".tlog", ".lastbuildstate", ".opensdf",
  };
  for (const char* extension : kBuiltIn) garbage_extensions.emplace_back(extension);
}

bool has_garbage_extension(std::string_view name) {
  const std::string_view::size_type dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view extension = name.substr(dot);
  for (const std::string& listed : garbage_extensions) {
    if (extension == listed) return true;
  }
  return false;
}

bool names_nothing(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::no_such_file_or_directory  // nothing of that name
         || error == errc::not_a_directory         // a component on the way is no directory
         || error == errc::too_many_symbolic_link_levels  // the name goes round in links
         || error == errc::filename_too_long;      // the host rejects the name
}

bool is_directory_or_link_to_one(const fs::path& path) {
  boost::system::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (error) {
    if (names_nothing(error)) return false;
    throw fs::filesystem_error("Cannot check", path, error);
  }
  return fs::is_directory(status);
}

bool is_garbage(const fs::path& entry) {
  if (is_directory_or_link_to_one(entry)) return false;
  return has_garbage_extension(entry.filename().native());
}

}  // namespace plenvar
