// For the tests: a name shown by printable() read back into what it was,
// following the escapes that printable.h lists and nothing else of its code.
// Nothing when the text is not what printable() could have written.
#ifndef PLENVAR_TESTING_READ_BACK_H_
#define PLENVAR_TESTING_READ_BACK_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plenvar::testing {

namespace read_back_detail {

// The value of `digits` hex digits at `at`, if they are there.
inline std::optional<std::uint32_t> hex(std::string_view text, std::size_t at,
                                        std::size_t digits) {
  if (text.size() < at + digits) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;  // printable() writes lower case only
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

inline void put_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
    return;
  }
  const int tail = code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  const unsigned lead[] = {0, 0xc0, 0xe0, 0xf0};
  out += static_cast<char>(lead[tail] | (code_point >> (6 * tail)));
  for (int i = tail - 1; i >= 0; --i) {
    out += static_cast<char>(0x80 | ((code_point >> (6 * i)) & 0x3f));
  }
}

inline void put_utf16(std::u16string& out, std::uint32_t code_point) {
  if (code_point < 0x10000) {
    out += static_cast<char16_t>(code_point);
  } else {
    code_point -= 0x10000;
    out += static_cast<char16_t>(0xd800 + (code_point >> 10));
    out += static_cast<char16_t>(0xdc00 + (code_point & 0x3ff));
  }
}

// The code point of the UTF-8 sequence at `at`, and its length; the text
// printable() writes is valid UTF-8 but for the escapes.
inline std::optional<std::uint32_t> utf8_at(std::string_view text, std::size_t at,
                                            std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
  if (length == 0 || text.size() < at + length) return std::nullopt;
  std::uint32_t code_point = length == 1 ? lead : lead & (0x7fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    code_point = code_point << 6 | (next & 0x3fu);
  }
  return code_point;
}

// Reads one escape at `at` (a backslash): its value, its kind ('x', 'u',
// 'U', or '\\' for an escaped backslash) and its length.
inline std::optional<std::uint32_t> escape_at(std::string_view text, std::size_t at, char& kind,
                                              std::size_t& length) {
  if (text.size() < at + 2) return std::nullopt;
  kind = text[at + 1];
  const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
  if (kind == '\\') {
    length = 2;
    return std::uint32_t{'\\'};
  }
  if (digits == 0) return std::nullopt;
  length = 2 + digits;
  return hex(text, at + 2, digits);
}

}  // namespace read_back_detail

// A POSIX name: bytes. A backslash is always the start of an escape.
inline std::optional<std::string> read_back_bytes(std::string_view shown) {
  using namespace read_back_detail;
  std::string out;
  for (std::size_t at = 0; at < shown.size();) {
    if (shown[at] != '\\') {
      out += shown[at++];
      continue;
    }
    char kind = 0;
    std::size_t length = 0;
    const std::optional<std::uint32_t> value = escape_at(shown, at, kind, length);
    if (!value) return std::nullopt;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      put_utf8(out, *value);
    }
    at += length;
  }
  return out;
}

// A Windows name: UTF-16 code units. Such a name holds no backslash; one in
// a path is its separator, shown as it is.
inline std::optional<std::u16string> read_back_units(std::string_view shown) {
  using namespace read_back_detail;
  std::u16string out;
  for (std::size_t at = 0; at < shown.size();) {
    char kind = 0;
    std::size_t length = 0;
    std::optional<std::uint32_t> value;
    if (shown[at] == '\\' && (value = escape_at(shown, at, kind, length)) && kind != '\\') {
      // \x and \u are one code unit each (an unpaired surrogate included).
      if (kind == 'U') {
        put_utf16(out, *value);
      } else {
        out += static_cast<char16_t>(*value);
      }
      at += length;
      continue;
    }
    value = utf8_at(shown, at, length);
    if (!value) return std::nullopt;
    put_utf16(out, *value);
    at += length;
  }
  return out;
}

}  // namespace plenvar::testing

#endif  // PLENVAR_TESTING_READ_BACK_H_
