// The garbage rule: which entries of a tree are build by-products to remove.
//
// An entry is garbage when it is not a directory (nor a link to one) and its
// name's extension, taken from the last dot, equals one of a fixed list
// byte for byte.
#ifndef PLENVAR_RULE_GARBAGE_RULE_H_
#define PLENVAR_RULE_GARBAGE_RULE_H_

#include <string>
#include <string_view>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "host/host_fs.h"

namespace plenvar {

namespace fs = boost::filesystem;

// The extensions that mark garbage, leading dot included. Empty until
// fill_garbage_extensions() runs; filled once per run and only read after.
extern std::vector<std::string> garbage_extensions;

// Appends the twelve built-in extensions to garbage_extensions.
void fill_garbage_extensions();

// The name test alone: whether the extension of `name` (from its last dot to
// the end; a name whose only dot is its first character is all extension) is
// one of garbage_extensions, code unit for code unit. Case-sensitive, no
// locale.
bool has_garbage_extension(native_name name);

// The directory question: true for a directory or a link that leads to one,
// false for everything else, a path that names nothing included. Throws
// fs::filesystem_error when the host cannot answer for another reason.
bool is_directory_or_link_to_one(const fs::path& path);

// The whole rule for one entry: false for a directory or a link to one,
// otherwise the name test on the path's last element. Throws like
// is_directory_or_link_to_one().
bool is_garbage(const fs::path& entry);

}  // namespace plenvar

#endif  // PLENVAR_RULE_GARBAGE_RULE_H_
