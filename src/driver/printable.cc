#include "driver/printable.h"

#include <cstdint>
#include <type_traits>

namespace plenvar {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Characters that change how a line looks without being seen: the format
// characters of Unicode 15.0 (category Cf: soft hyphen, zero-width spaces
// and joiners, the marks and overrides of direction, tags...), and the line
// and paragraph separators, at which some terminals break a line.
constexpr std::uint32_t kHiddenInALine[][2] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
    {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

void append_escape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xc0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xe0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code_point & 0x3f));
  }
}

// A code point as shown: see printable.h for the escapes. Where names are
// bytes a backslash is part of a name, and is escaped itself; where they
// are UTF-16 it can only be the path's separator.
template <bool kEscapeBackslash>
void append_shown(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x20 || code_point == 0x7f) {
    append_escape(out, 'x', code_point, 2);
  } else if ((code_point >= 0x80 && code_point <= 0x9f) || hidden_in_a_line(code_point)) {
    if (code_point > 0xffff) {
      append_escape(out, 'U', code_point, 8);
    } else {
      append_escape(out, 'u', code_point, 4);
    }
  } else if (kEscapeBackslash && code_point == '\\') {
    out += "\\\\";
  } else {
    append_utf8(out, code_point);
  }
}

// The length of the well-formed UTF-8 sequence at the start of `bytes`
// (no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view bytes, std::uint32_t& code_point) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  std::uint32_t lowest;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, lowest = 0x80, code_point = lead & 0x1fu;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, lowest = 0x800, code_point = lead & 0x0fu;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, lowest = 0x10000, code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto continuation = static_cast<unsigned char>(bytes[i]);
    if ((continuation & 0xc0) != 0x80) return 0;
    code_point = (code_point << 6) | (continuation & 0x3fu);
  }
  const bool surrogate = code_point >= 0xd800 && code_point <= 0xdfff;
  if (code_point < lowest || surrogate || code_point > 0x10ffff) return 0;
  return length;
}

// Surrogate pairs joined into one code point, handed to `append`; an
// unpaired surrogate written as \uHHHH.
std::string from_utf16(std::u16string_view units, void (*append)(std::string&, std::uint32_t)) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::uint32_t unit = units[i];
    const bool high = unit >= 0xd800 && unit <= 0xdbff;
    const bool low = unit >= 0xdc00 && unit <= 0xdfff;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      append(out, 0x10000 + ((unit - 0xd800) << 10) + (units[i + 1] - 0xdc00u));
      ++i;
    } else if (high || low) {
      append_escape(out, 'u', unit, 4);
    } else {
      append(out, unit);
    }
  }
  return out;
}

// A path's code units as a view that the functions above take: bytes, or
// UTF-16 where names are wide (wchar_t is 16 bits there).
template <typename Native>
auto units_of(const Native& native) {
  using unit = typename Native::value_type;
  if constexpr (sizeof(unit) == 1) {
    return std::string_view(native.data(), native.size());
  } else {
    static_assert(sizeof(unit) == sizeof(char16_t), "wide names are UTF-16");
    return std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size());
  }
}

template <typename Units>
std::string as_utf8(Units units) {
  if constexpr (std::is_same_v<Units, std::string_view>) {
    return std::string(units);
  } else {
    return utf8(units);
  }
}

}  // namespace

bool hidden_in_a_line(std::uint32_t code_point) {
  for (const auto& range : kHiddenInALine) {
    if (code_point >= range[0] && code_point <= range[1]) return true;
  }
  return false;
}

std::string printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::uint32_t code_point = 0;
    const std::size_t length = utf8_sequence(bytes, code_point);
    if (length == 0) {
      append_escape(out, 'x', static_cast<unsigned char>(bytes[0]), 2);
      bytes.remove_prefix(1);
    } else {
      append_shown</*kEscapeBackslash=*/true>(out, code_point);
      bytes.remove_prefix(length);
    }
  }
  return out;
}

std::string printable(std::u16string_view units) {
  return from_utf16(units, append_shown</*kEscapeBackslash=*/false>);
}

std::string utf8(std::u16string_view units) { return from_utf16(units, append_utf8); }

std::string printable_path(const boost::filesystem::path& path) {
  return printable(units_of(path.native()));
}

std::string utf8_path(const boost::filesystem::path& path) {
  return as_utf8(units_of(path.native()));
}

}  // namespace plenvar
