// libFuzzer: for any bytes (a POSIX name) and any UTF-16 units (a Windows
// name), what printable() shows is UTF-8 without a control character or one
// hidden in a line, and reads back to exactly the name.
//
//   plenvar_printable_fuzz -max_total_time=60 CORPUS src/driver/printable_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "driver/printable.h"
#include "testing/read_back.h"

namespace {

void fail(const char* what, const std::string& shown) {
  std::fprintf(stderr, "printable: %s: shown as \"%s\"\n", what, shown.c_str());
  std::abort();
}

void check_seen_as_it_is(const std::string& shown) {
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t length = 0;
    const std::optional<std::uint32_t> code_point =
        plenvar::testing::read_back_detail::utf8_at(shown, at, length);
    if (!code_point) fail("not UTF-8", shown);
    if (*code_point < 0x20 || (*code_point >= 0x7f && *code_point <= 0x9f)) {
      fail("a control character", shown);
    }
    if (plenvar::hidden_in_a_line(*code_point)) fail("a character hidden in a line", shown);
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string shown = plenvar::printable(std::string_view(bytes));
  check_seen_as_it_is(shown);
  if (plenvar::testing::read_back_bytes(shown) != bytes) fail("bytes read back otherwise", shown);

  // The same bytes as UTF-16 units, little-endian, without the backslash
  // that no Windows name holds.
  std::u16string units;
  for (std::size_t at = 0; at + 1 < size; at += 2) {
    const auto unit = static_cast<char16_t>(data[at] | data[at + 1] << 8);
    if (unit != u'\\') units += unit;
  }
  const std::string shown_units = plenvar::printable(std::u16string_view(units));
  check_seen_as_it_is(shown_units);
  if (plenvar::testing::read_back_units(shown_units) != units) {
    fail("units read back otherwise", shown_units);
  }
  return 0;
}
