#include "host/windows/rules.h"

#include <algorithm>
#include <vector>

namespace plenvar::windows_rules {
namespace {

constexpr std::uint32_t kAttributeDirectory = 0x10;     // FILE_ATTRIBUTE_DIRECTORY
constexpr std::uint32_t kAttributeReparsePoint = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// "\\?\", "\\.\" and the same with either separator anywhere.
bool is_device_path(const std::wstring& path) {
  return path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
         (path[2] == L'?' || path[2] == L'.') && is_separator(path[3]);
}

bool is_drive(const std::wstring& path) {
  return path.size() >= 2 && path[1] == L':' &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
}

// The path again without an extended-length prefix.
std::wstring without_prefix(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

std::vector<std::wstring> segments_of(const std::wstring& path, std::size_t from) {
  std::vector<std::wstring> segments;
  std::wstring segment;
  for (std::size_t i = from; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (!segment.empty()) segments.push_back(segment);
      segment.clear();
    } else {
      segment += path[i];
    }
  }
  return segments;
}

// The root of an absolute path as it goes after "\\?\" ("C:", or
// "UNC\server\share"), and the segments below it.
std::wstring split(const std::wstring& absolute, std::vector<std::wstring>& segments) {
  if (is_drive(absolute)) {
    segments = segments_of(absolute, 2);
    return absolute.substr(0, 2);
  }
  segments = segments_of(absolute, 0);
  std::wstring root = L"UNC";
  for (int part = 0; part < 2 && !segments.empty(); ++part) {
    root += L"\\" + segments.front();
    segments.erase(segments.begin());
  }
  return root;
}

}  // namespace

bool is_name_surrogate(std::uint32_t reparse_tag) { return (reparse_tag & 0x20000000u) != 0; }

host_fs::entry_kind kind_of(std::uint32_t attributes, std::uint32_t reparse_tag) {
  const bool link = (attributes & kAttributeReparsePoint) != 0 && is_name_surrogate(reparse_tag);
  if ((attributes & kAttributeDirectory) != 0) {
    return link ? host_fs::entry_kind::directory_link : host_fs::entry_kind::directory;
  }
  return link ? host_fs::entry_kind::link : host_fs::entry_kind::other;
}

std::wstring path_to_open(const std::wstring& typed, const std::wstring& current,
                          const std::function<std::wstring(wchar_t drive)>& current_on) {
  std::wstring absolute;
  const bool two_separators = typed.size() > 1 && is_separator(typed[0]) && is_separator(typed[1]);
  if (is_device_path(typed)) {
    if (typed.compare(0, 4, L"\\\\?\\") == 0) return typed;  // the file system's own
    const std::wstring rest = typed.substr(4);
    if (is_drive(rest) && (rest.size() == 2 || is_separator(rest[2]))) {
      absolute = rest;
    } else if (rest.size() > 4 && (rest[0] == L'U' || rest[0] == L'u') &&
               (rest[1] == L'N' || rest[1] == L'n') && (rest[2] == L'C' || rest[2] == L'c') &&
               is_separator(rest[3])) {
      absolute = L"\\\\" + rest.substr(4);
    } else {
      return typed;  // a device, no directory of a volume
    }
  } else if (is_drive(typed) && !(typed.size() > 2 && is_separator(typed[2]))) {
    absolute = without_prefix(current_on(typed[0])) + L"\\" + typed.substr(2);  // "X:name"
  } else if (is_drive(typed) || two_separators) {
    absolute = typed;  // "X:\name", "\\server\share\name"
  } else if (!typed.empty() && is_separator(typed[0])) {
    // "\name": on the current drive, or the current share.
    std::vector<std::wstring> ignored;
    const std::wstring root = split(without_prefix(current), ignored);
    absolute = (root.rfind(L"UNC", 0) == 0 ? L"\\\\" + root.substr(4) : root) + typed;
  } else {
    absolute = without_prefix(current) + L"\\" + typed;
  }
  std::vector<std::wstring> segments;
  const std::wstring root = split(absolute, segments);
  std::vector<std::wstring> resolved;
  for (const std::wstring& segment : segments) {
    if (segment == L".") continue;
    if (segment == L"..") {
      if (!resolved.empty()) resolved.pop_back();  // never above the root
      continue;
    }
    resolved.push_back(segment);
  }
  std::wstring path = L"\\\\?\\" + root + L"\\";
  for (std::size_t i = 0; i < resolved.size(); ++i) path += (i > 0 ? L"\\" : L"") + resolved[i];
  return path;
}

std::wstring nt_path(const std::wstring& to_open) {
  if (to_open.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + to_open.substr(4);
  std::wstring path = L"\\??\\" + (is_device_path(to_open) ? to_open.substr(4) : to_open);
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}

bool id_identifies(std::uint64_t high, std::uint64_t low) {
  constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
  return !(high == 0 && low == 0) && !(high == kAllOnes && low == kAllOnes);
}

bool index_identifies(std::uint64_t index) { return index != 0 && index != ~std::uint64_t{0}; }

std::optional<bool> same_file(const file_ids& a, const file_ids& b) {
  const auto id_of = [](const file_ids& ids) { return ids.has_id && id_identifies(ids.id_high, ids.id_low); };
  const auto index_of = [](const file_ids& ids) { return ids.has_index && index_identifies(ids.index); };
  if (a.has_index && b.has_index && a.short_volume_serial != b.short_volume_serial) return false;
  if (a.has_id && b.has_id && a.volume_serial != b.volume_serial) return false;
  if (id_of(a) && id_of(b)) return a.id_high == b.id_high && a.id_low == b.id_low;
  if (index_of(a) && index_of(b)) return a.index == b.index;
  const bool one_volume = a.has_index && b.has_index;  // and their serial numbers agree
  if (one_volume && a.volume_root && b.volume_root && (*a.volume_root || *b.volume_root)) {
    return *a.volume_root == *b.volume_root;
  }
  return std::nullopt;
}

bool root_names_nothing(std::uint32_t win32_error, bool names_nothing) {
  // Microsoft's System Error Codes, by number: the Win32 headers are not
  // here, so that these tables run on every host.
  constexpr std::uint32_t kReachNoServer[] = {
      51,    // ERROR_REM_NOT_LIST: the remote computer is not available
      53,    // ERROR_BAD_NETPATH: the network path was not found
      54,    // ERROR_NETWORK_BUSY
      58,    // ERROR_BAD_NET_RESP
      59,    // ERROR_UNEXP_NET_ERR
      64,    // ERROR_NETNAME_DELETED
      121,   // ERROR_SEM_TIMEOUT: a share's timeout
      1203,  // ERROR_NO_NET_OR_BAD_PATH
      1222,  // ERROR_NO_NETWORK
      1231,  // ERROR_NETWORK_UNREACHABLE
      1232,  // ERROR_HOST_UNREACHABLE
      1233,  // ERROR_PROTOCOL_UNREACHABLE
      1236,  // ERROR_CONNECTION_ABORTED
  };
  constexpr std::uint32_t kNameNothing[] = {
      15,   // ERROR_INVALID_DRIVE
      21,   // ERROR_NOT_READY: a drive with no medium
      67,   // ERROR_BAD_NET_NAME: a reachable server has no such share
      123,  // ERROR_INVALID_NAME
      161,  // ERROR_BAD_PATHNAME
      267,  // ERROR_DIRECTORY: not a directory
  };
  for (const std::uint32_t error : kReachNoServer) {
    if (win32_error == error) return false;
  }
  for (const std::uint32_t error : kNameNothing) {
    if (win32_error == error) return true;
  }
  return names_nothing;
}

}  // namespace plenvar::windows_rules
