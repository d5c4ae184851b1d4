#include "host/windows/command_line.h"

#include <gtest/gtest.h>

#include "driver/printable.h"

namespace plenvar {
namespace {

TEST(CommandLine, TheFirstArgumentIsReadAsTheUserMeantIt) {
  struct command {
    std::u16string_view line;
    std::optional<std::u16string_view> first;
  };
  const command cases[] = {
      // No argument, or an empty one.
      {u"plenvar", std::nullopt},
      {u"plenvar  \t ", std::nullopt},
      {u"", std::nullopt},
      {u"plenvar \"\"", u""},
      // The program's name: quotes group, and a backslash escapes nothing.
      {u"\"C:\\Program Files\\plenvar.exe\" D:\\src", u"D:\\src"},
      {u"\"C:\\tools\\\"plenvar D:\\src", u"D:\\src"},
      {u"C:\\tools\\plenvar.exe\tD:\\src more", u"D:\\src"},
      // As the C runtime reads them.
      {u"p \"abc\" d e", u"abc"},
      {u"p a\\\\b d\"e f\"g h", u"a\\\\b"},
      {u"p a\\\\\\\\\"b c\" d e", u"a\\\\b c"},
      {u"p a\"b\"\" c d", u"ab\" c d"},
      {u"p \"C:\\My Project\\\\\"", u"C:\\My Project\\"},
      {u"p C:\\src\\", u"C:\\src\\"},
      {u"p \\\\?\\C:\\src\\d.", u"\\\\?\\C:\\src\\d."},
      {u"p \\\\server\\share\\dir", u"\\\\server\\share\\dir"},
      // A quoted directory that ends in a backslash: the C runtime would
      // give C:\My Project" and, for a line that goes on, C:\My Project" x.
      {u"p \"C:\\My Project\\\"", u"C:\\My Project\\"},
      {u"p \"C:\\My Project\\\" x", u"C:\\My Project\\"},
      {u"p \"Z:\\src\\app\\\"", u"Z:\\src\\app\\"},
      {u"p \"C:\\My Project\\\"\"", u"C:\\My Project\\"},
      {u"p \"C:\\a\\\\\\\"", u"C:\\a\\\\"},
  };
  for (const command& each : cases) {
    SCOPED_TRACE(utf8(each.line));
    const std::optional<std::u16string> first = first_argument(each.line);
    ASSERT_EQ(first.has_value(), each.first.has_value());
    if (first) {
      EXPECT_EQ(utf8(*first), utf8(*each.first));
    }
  }
}

}  // namespace
}  // namespace plenvar
