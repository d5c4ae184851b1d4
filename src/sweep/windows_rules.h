// The rules of the Windows host layer that need no Windows to be told: how a
// listed entry's attributes and reparse tag make its kind, and how the root
// as typed becomes the path that is opened. Pure functions, so that their
// tables of cases run on every host.
#ifndef PLENVAR_SWEEP_WINDOWS_RULES_H_
#define PLENVAR_SWEEP_WINDOWS_RULES_H_

#include <cstdint>
#include <functional>
#include <string>

#include "sweep/host_fs.h"

namespace plenvar::windows_rules {

// A reparse point is a link only when its tag is a name surrogate
// (IsReparseTagNameSurrogate): junctions, symbolic links and their like. A
// cloud placeholder (OneDrive), a projected folder or a deduplicated file is
// the entry itself.
bool is_name_surrogate(std::uint32_t reparse_tag);

// The kind of an entry from its FILE_ATTRIBUTE_* bits and, for a reparse
// point, its tag.
host_fs::entry_kind kind_of(std::uint32_t attributes, std::uint32_t reparse_tag);

// The root as the user typed it, as a full path to open: "\\?\" and "\\.\"
// paths (either separator) untouched; every other made absolute against the
// current directory (`current`), or for "X:name" against that drive's
// (`current_on`), "." and ".." resolved, separators made one, and put in
// extended-length form, so that no name typed loses its trailing dots or
// spaces.
std::wstring path_to_open(const std::wstring& typed, const std::wstring& current,
                          const std::function<std::wstring(wchar_t drive)>& current_on);

}  // namespace plenvar::windows_rules

#endif  // PLENVAR_SWEEP_WINDOWS_RULES_H_
