// The rules of the Windows host layer that need no Windows to be told: how a
// listed entry's attributes and reparse tag make its kind, and how the root
// as typed becomes the path that is opened. Pure functions, so that their
// tables of cases run on every host.
#ifndef PLENVAR_HOST_WINDOWS_RULES_H_
#define PLENVAR_HOST_WINDOWS_RULES_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/host_fs.h"

namespace plenvar::windows_rules {

// A reparse point is a link only when its tag is a name surrogate
// (IsReparseTagNameSurrogate): junctions, symbolic links and their like. A
// cloud placeholder (OneDrive), a projected folder or a deduplicated file is
// the entry itself.
bool is_name_surrogate(std::uint32_t reparse_tag);

// The kind of an entry from its FILE_ATTRIBUTE_* bits and, for a reparse
// point, its tag.
host_fs::entry_kind kind_of(std::uint32_t attributes, std::uint32_t reparse_tag);

// The root as the user typed it, as a full path to open: one that begins
// exactly "\\?\" untouched, as Windows passes it to the file system; every
// other that names a drive or a share ("\\.\C:\x", "//?/C:/x", "//./UNC/s/h",
// "C:\x", "\\s\h\x", relative ones, made absolute against the current
// directory `current` or, for "X:name", that drive's `current_on`) with "."
// and ".." resolved, separators made one, in extended-length form, so that no
// name typed loses its trailing dots or spaces. A device path that names
// neither ("\\.\PhysicalDrive0", "\\.\pipe\x") is left as typed.
std::wstring path_to_open(const std::wstring& typed, const std::wstring& current,
                          const std::function<std::wstring(wchar_t drive)>& current_on);

// A path from path_to_open() in NT's own form, for NtCreateFile: "\??\" in
// place of the prefix, and for a device path left as typed, backslashes.
std::wstring nt_path(const std::wstring& to_open);

// Whether a root that could not be opened, with the Win32 error
// `win32_error`, names nothing a sweep could enter ("not a directory"),
// rather than being a root that cannot be checked. `names_nothing` is what
// the error's generic condition says (no such file, a name too long). A file,
// an invalid name, a drive with no medium, a share that a reachable server
// says it does not have name nothing. A server that cannot be reached names
// no answer at all: Windows gives ERROR_BAD_NETPATH for one that is down,
// blocked or behind a dropped VPN, and the root may well be there, so it is
// reported as not checked.
bool root_names_nothing(std::uint32_t win32_error, bool names_nothing);

// Whether a volume's 128-bit file ID, or its 64-bit index, identifies a
// file: all zeros means none is supported, all ones that none could be
// established, and both "MUST be ignored" (MS-FSCC 2.1.9, 2.1.10).
bool id_identifies(std::uint64_t high, std::uint64_t low);
bool index_identifies(std::uint64_t index);

// What a handle tells of the file it is open on, as far as its volume
// answers: FileIdInfo, the 128-bit ID and the volume's 64-bit serial number,
// which a share's redirector may not give; and GetFileInformationByHandle,
// the 64-bit index and the 32-bit serial number. An ID of all zeros or all
// ones identifies nothing (MS-FSCC 2.1.9, 2.1.10: "MUST be ignored").
struct file_ids {
  bool has_id = false;
  std::uint64_t volume_serial = 0;
  std::uint64_t id_high = 0, id_low = 0;
  bool has_index = false;
  std::uint32_t short_volume_serial = 0;
  std::uint64_t index = 0;
  // Last, FileNameInformation, whose name is "\\" for a volume's root.
  std::optional<bool> volume_root;
};

// Whether two handles, opened perhaps by different roads (C:\ and
// \\localhost\C$), are open on the same file, compared in a form that both
// give: volumes whose serial numbers differ hold different files; else by
// 128-bit IDs where both have one that identifies, else by 64-bit indexes;
// else, on one volume, its root directory is no other directory.
// Nothing when no such form is left to tell.
std::optional<bool> same_file(const file_ids& a, const file_ids& b);

}  // namespace plenvar::windows_rules

#endif  // PLENVAR_HOST_WINDOWS_RULES_H_
