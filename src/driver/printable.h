// Text from the filesystem made safe to show: a file name may hold control
// characters that would move the cursor, retitle a terminal or start a fake
// line of output.
#ifndef PLENVAR_DRIVER_PRINTABLE_H_
#define PLENVAR_DRIVER_PRINTABLE_H_

#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace plenvar {

// UTF-8 with every control character (C0, DEL and C1) written as \xHH, and
// every byte that is not part of valid UTF-8 as \xHH too. Printable ASCII,
// the backslash and valid UTF-8 stay as they are.
std::string printable(std::string_view bytes);

// The same for UTF-16 (Windows names): code points are judged alike, and an
// unpaired surrogate is written as \uHHHH.
std::string printable(std::u16string_view units);

// UTF-16 as UTF-8, every character as it is (surrogate pairs joined), but an
// unpaired surrogate, which UTF-8 cannot hold, as \uHHHH.
std::string utf8(std::u16string_view units);

// A path in the host's own code units (bytes, or UTF-16 where names are
// wide), made printable as above.
std::string printable_path(const boost::filesystem::path& path);

// A path as UTF-8 text, as it is: its bytes where names are bytes.
std::string utf8_path(const boost::filesystem::path& path);

}  // namespace plenvar

#endif  // PLENVAR_DRIVER_PRINTABLE_H_
