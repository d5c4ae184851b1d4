/*
 * Checks how file names become text for messages. Tables pair an input with the exact text
 * expected: the first covers byte strings, the second UTF-16, and both go through printable(). A
 * third test sends printable()'s output through the read_back helpers and expects the original
 * name again. The last covers utf8(), which converts without that escaping, so a raw tab passes
 * through it.
 */
#include "driver/printable.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/read_back.h"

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
      {"c1\xc2\x9b" "31m.obj", "c1\\u009b31m.obj"},   // U+009B, the one-byte CSI
      {"nel\xc2\x85.obj", "nel\\u0085.obj"},  // not the byte 0x85 alone
      {"lit\\x0aeral.obj", "lit\\\\x0aeral.obj"},    // not the newline it spells
      {"c\\d.obj", "c\\\\d.obj"},
      {"a\u202egol.obj", "a\\u202egol.obj"},          // right-to-left override
      {"b\u200b.obj", "b\\u200b.obj"},                // zero-width space
      {"\ufeffbom.log", "\\ufeffbom.log"},
      {"soft\u00adhyphen.tmp", "soft\\u00adhyphen.tmp"},
      {"line\u2028sep.tmp", "line\\u2028sep.tmp"},
      {"tag\U000e0041.obj", "tag\\U000e0041.obj"},    // beyond U+FFFF
      {"arabic\u0600.obj", "arabic\\u0600.obj"},
      {"after\u2065.obj", "after\u2065.obj"},          // unassigned, between the ranges
      {"caf\xc3\xa9.tmp", "caf\xc3\xa9.tmp"},
      {"\xe6\xba\x90.obj", "\xe6\xba\x90.obj"},
      {"\xf0\x9f\xa6\x80.tmp", "\xf0\x9f\xa6\x80.tmp"},
      {"nbsp\xc2\xa0.obj", "nbsp\xc2\xa0.obj"},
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
  // A surrogate pair is judged as one code point: db40 dc41 is 0x10000 + (0x340 << 10) + 0x41 =
  // U+E0041. A surrogate without its partner, or a pair in the wrong order, is escaped unit by
  // unit. The backslash stays single here, unlike in the byte table.
  const escaped cases[] = {
      {u"Debug\\app.pdb", "Debug\\app.pdb"},
      {u"a\x1b]0;x\x07" u"b.log", "a\\x1b]0;x\\x07b.log"},
      {u"x\nfake", "x\\x0afake"},
      {u"c1\x009b.obj", "c1\\u009b.obj"},
      {u"a\x202egol.obj", "a\\u202egol.obj"},
      {u"b\x200b.obj", "b\\u200b.obj"},
      {u"tag\xdb40\xdc41.obj", "tag\\U000e0041.obj"},
      {u"caf\x00e9.tmp", "caf\xc3\xa9.tmp"},
      {u"\x6e90.obj", "\xe6\xba\x90.obj"},
      {u"\xd83e\xdd80.tmp", "\xf0\x9f\xa6\x80.tmp"},
      {u"high\xd83e.obj", "high\\ud83e.obj"},
      {u"low\xdd80.obj", "low\\udd80.obj"},
      {u"\xdd80\xd83e", "\\udd80\\ud83e"},
  };
  for (const escaped& c : cases) EXPECT_EQ(printable(c.in), c.out) << "to " << c.out;
}

// Every name shown reads back to itself and to no other: the names that
// look alike, or like an escape, among them.
TEST(Printable, EveryNameReadsBackToItself) {
  // The newline in "lit\neral.obj" prints as \x0a directly before an "e", itself a hex digit, so
  // reading back depends on \x taking exactly two digits.
  const std::string bytes[] = {
      "plain.obj", "lit\\x0aeral.obj", "lit\neral.obj", "c\\d.obj", "c\\\\d.obj",
      "\\", "\\u202e", "a\u202egol.obj", "b\u200b.obj", "b.obj", "nel\xc2\x85", "nel\x85",
      std::string("nul\0", 4), "tag\U000e0041", "caf\xc3\xa9", "cut\xe6\xba", "\\U000e0041",
  };
  for (const std::string& name : bytes) {
    EXPECT_EQ(testing::read_back_bytes(printable(name)), name) << printable(name);
  }
  const std::u16string units[] = {
      u"plain.obj", u"a\x202egol.obj", u"high\xd83e.obj", u"\xdd80\xd83e", u"pair\xd83e\xdd80",
      u"u\x0085", u"x0a",
  };
  for (const std::u16string& name : units) {
    EXPECT_EQ(testing::read_back_units(printable(name)), name) << printable(name);
  }
}

// The announcement repeats the argument: as it is, only turned into UTF-8.
TEST(Printable, TurnsUtf16IntoUtf8AsItIs) {
  struct converted {
    std::u16string in;
    std::string out;
  };
  // Only a lone surrogate is escaped, as UTF-8 has no encoding for it. The trailing dot and space
  // must survive.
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
