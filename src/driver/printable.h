// Text from the filesystem made safe to show: a file name may hold control
// characters that would move the cursor, retitle a terminal or start a fake
// line of output, and invisible ones that reorder or hide what follows. What
// is shown reads back to one name only:
//
//   \\          a backslash (where names are bytes; where they are UTF-16 a
//               backslash can only be the path's separator, and stays)
//   \xHH        the byte or code unit HH: a C0 control or DEL (00-1f, 7f),
//               or a byte that is not part of valid UTF-8 (80-ff)
//   \uHHHH      the code point U+HHHH, a C1 control (U+0080-U+009F) or one
//               hidden in a line (hidden_in_a_line()); or, in UTF-16, an
//               unpaired surrogate
//   \UHHHHHHHH  a code point hidden in a line, beyond U+FFFF
//
// Everything else, valid UTF-8 included, stays as it is.
#ifndef PLENVAR_DRIVER_PRINTABLE_H_
#define PLENVAR_DRIVER_PRINTABLE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>

namespace plenvar {

// Whether a code point changes how a line looks without being seen: a
// format character of Unicode (category Cf), or the line or paragraph
// separator.
bool hidden_in_a_line(std::uint32_t code_point);

// Bytes (POSIX names) as UTF-8 text, escaped as above.
std::string printable(std::string_view bytes);

// UTF-16 (Windows names) as UTF-8 text, code points judged alike.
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
