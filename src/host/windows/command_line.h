// How the tool reads its argument from a Windows command line.
#ifndef PLENVAR_HOST_WINDOWS_COMMAND_LINE_H_
#define PLENVAR_HOST_WINDOWS_COMMAND_LINE_H_

#include <optional>
#include <string>
#include <string_view>

namespace plenvar {

// The first argument after the program's name on a Windows command line,
// read by the C runtime's rules but for one. By those rules a backslash
// before a quote makes the quote part of the argument, so a quoted
// directory that ends in a backslash, as a batch file's "%~dp0" and a
// build's "$(SolutionDir)" do, would arrive as C:\My Project" and name
// nothing. No Windows name can hold a quote: here every backslash before a
// quote is kept as the separator it is, and the quote delimits. Nothing when
// the line holds no argument; an empty one ("") is an argument.
std::optional<std::u16string> first_argument(std::u16string_view command_line);

}  // namespace plenvar

#endif  // PLENVAR_HOST_WINDOWS_COMMAND_LINE_H_
