#include "driver/printable.h"

#include <string>

#include <gtest/gtest.h>

namespace plenvar {
namespace {

TEST(Printable, EscapesControlsAndBrokenBytesAndKeepsTheRest) {
  struct escaped {
    std::string in;
    std::string out;
  };
  const escaped cases[] = {
      {"Debug/app.pdb", "Debug/app.pdb"},
      {"a\x1b]0;PWNED\x07" "b.log", "a\\x1b]0;PWNED\\x07b.log"},
      {"\x1b[2J.tmp", "\\x1b[2J.tmp"},
      {"x\nItems deleted: 999\ny.log", "x\\x0aItems deleted: 999\\x0ay.log"},
      {"tab\there\r.obj", "tab\\x09here\\x0d.obj"},
      {std::string("nul\0.obj", 8), "nul\\x00.obj"},
      {"del\x7f.obj", "del\\x7f.obj"},
      {"lone\xff.obj", "lone\\xff.obj"},
      {"c1\xc2\x9b" "31m.obj", "c1\\x9b31m.obj"},   // U+009B, the one-byte CSI
      {"nel\xc2\x85.obj", "nel\\x85.obj"},
      {"caf\xc3\xa9.tmp", "caf\xc3\xa9.tmp"},
      {"\xe6\xba\x90.obj", "\xe6\xba\x90.obj"},
      {"\xf0\x9f\xa6\x80.tmp", "\xf0\x9f\xa6\x80.tmp"},
      {"nbsp\xc2\xa0.obj", "nbsp\xc2\xa0.obj"},
      {"C:\\src\\a.obj", "C:\\src\\a.obj"},
      {"overlong\xc0\xaf.obj", "overlong\\xc0\\xaf.obj"},
      {"surrogate\xed\xa0\x80.obj", "surrogate\\xed\\xa0\\x80.obj"},
      {"cut\xe6\xba", "cut\\xe6\\xba"},
      {"past\xf4\x90\x80\x80", "past\\xf4\\x90\\x80\\x80"},
  };
  for (const escaped& c : cases) EXPECT_EQ(printable(c.in), c.out) << "from " << c.out;
}

TEST(Printable, JudgesUtf16CodePointsAlike) {
  struct escaped {
    std::u16string in;
    std::string out;
  };
  const escaped cases[] = {
      {u"Debug\\app.pdb", "Debug\\app.pdb"},
      {u"a\x1b]0;x\x07" u"b.log", "a\\x1b]0;x\\x07b.log"},
      {u"x\nfake", "x\\x0afake"},
      {u"c1\x009b.obj", "c1\\x9b.obj"},
      {u"caf\x00e9.tmp", "caf\xc3\xa9.tmp"},
      {u"\x6e90.obj", "\xe6\xba\x90.obj"},
      {u"\xd83e\xdd80.tmp", "\xf0\x9f\xa6\x80.tmp"},
      {u"high\xd83e.obj", "high\\ud83e.obj"},
      {u"low\xdd80.obj", "low\\udd80.obj"},
      {u"\xdd80\xd83e", "\\udd80\\ud83e"},
  };
  for (const escaped& c : cases) EXPECT_EQ(printable(c.in), c.out) << "to " << c.out;
}

// The announcement repeats the argument: as it is, only turned into UTF-8.
TEST(Printable, TurnsUtf16IntoUtf8AsItIs) {
  struct converted {
    std::u16string in;
    std::string out;
  };
  const converted cases[] = {
      {u"C:\\src\\d. ", "C:\\src\\d. "},
      {u"caf\x00e9", "caf\xc3\xa9"},
      {u"\x6e90", "\xe6\xba\x90"},
      {u"smile\xd83d\xde00", "smile\xf0\x9f\x98\x80"},     // U+1F600 as one code point
      {u"\xd840\xdc00", "\xf0\xa0\x80\x80"},               // U+20000, CJK Extension B
      {u"tab\there", "tab\there"},
      {u"high\xd83d", "high\\ud83d"},
      {u"\xde00low", "\\ude00low"},
  };
  for (const converted& c : cases) EXPECT_EQ(utf8(c.in), c.out) << "to " << c.out;
}

}  // namespace
}  // namespace plenvar
