/*
 * Judges an entry in two steps: the host says whether it is a directory or leads to one, and only
 * if not is its name compared with a shared list. That list has no lock and must be filled before
 * the first judgement, as an empty one matches nothing.
 */
#include "rule/garbage_rule.h"

#include <algorithm>
#include <type_traits>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

namespace plenvar {
namespace {

// The listed extensions are ASCII, so where names are wide each code unit
// compares with one byte.
template <typename Char>
bool same_code_units(std::basic_string_view<Char> name_part, std::string_view listed) {
  if constexpr (std::is_same_v<Char, char>) {
    return name_part == listed;
  } else {
    return std::equal(name_part.begin(), name_part.end(), listed.begin(), listed.end(),
                      [](Char unit, char listed_byte) {
                        // Without the step through unsigned char, a signed byte such as 0xE9 would
                        // widen to 0xFFE9 in a 16-bit unit.
                        return unit == static_cast<Char>(static_cast<unsigned char>(listed_byte));
                      });
  }
}

}  // namespace

std::vector<std::string> garbage_extensions;

void fill_garbage_extensions() {
  static const char* const kBuiltIn[] = {
      ".obj",  ".log", ".sdf", ".ipch", ".idb",  ".pdb",
      ".ilk",  ".dep", ".tmp", ".tlog", ".lastbuildstate", ".opensdf",
  };
  // Appends without clearing, so a second call would list each extension twice.
  for (const char* extension : kBuiltIn) garbage_extensions.emplace_back(extension);
}

bool has_garbage_extension(native_name name) {
  const native_name::size_type dot = name.rfind(fs::path::value_type('.'));
  if (dot == native_name::npos) return false;
  // "a.obj.txt" gives ".txt", and "a." gives just ".", which equals no built-in extension.
  const native_name extension = name.substr(dot);
  for (const std::string& listed : garbage_extensions) {
    if (same_code_units(extension, listed)) return true;
  }
  return false;
}

bool is_directory_or_link_to_one(const fs::path& path) {
  boost::system::error_code error;
  if (host_fs::is_directory_or_link_to_one(path, error)) return true;
  // A vanished entry counts as no directory, so is_garbage() still judges its name.
  if (!error || host_fs::names_nothing(error)) return false;
  throw fs::filesystem_error("Cannot check", path, error);
}

bool is_garbage(const fs::path& entry) {
  // Asked first, so a failed check throws even for "a.txt".
  if (is_directory_or_link_to_one(entry)) return false;
  return has_garbage_extension(entry.filename().native());
}

}  // namespace plenvar
