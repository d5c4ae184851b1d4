/*
 * Checks the Windows layer's decisions against tables of literal cases: whether a reparse tag
 * makes an entry a link, which path is opened for a root as typed, whether two handles reach one
 * file, and which open errors mean that a root names nothing. Each test declares a small record of
 * inputs and the expected answer, walks an array of them and streams a label on failure, so a new
 * case is a new row. The inputs are numbers, strings and records built in the tests; a callback
 * supplies the current directory of a drive.
 */
#include "host/windows/rules.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace plenvar::windows_rules {
namespace {

// Tags as Microsoft's headers name them.
TEST(WindowsRules, OnlyANameSurrogateIsALink) {
  // Attribute bits as in winnt.h. Combined below, 0x10 | 0x400 gives 0x410, a directory with a
  // reparse point, and 0x20 | 0x400 gives 0x420, a file with one.
  constexpr std::uint32_t kDirectory = 0x10, kReparsePoint = 0x400, kArchive = 0x20;
  struct tagged {
    const char* what;
    std::uint32_t tag;
    bool link;
  };
  // The deciding bit is 0x20000000, the name surrogate bit: 0xA0000003 has it, since 0xA is 1010
  // in binary, while 0x9000001A lacks it, since 0x9 is 1001. The last row holds an unknown tag to
  // the same bit.
  const tagged cases[] = {
      {"junction (IO_REPARSE_TAG_MOUNT_POINT)", 0xA0000003, true},
      {"symbolic link (IO_REPARSE_TAG_SYMLINK)", 0xA000000C, true},
      {"WSL symbolic link (IO_REPARSE_TAG_LX_SYMLINK)", 0xA000001D, true},
      {"OneDrive placeholder (IO_REPARSE_TAG_CLOUD)", 0x9000001A, false},
      {"OneDrive placeholder (IO_REPARSE_TAG_CLOUD_3)", 0x9000301A, false},
      {"projected folder (IO_REPARSE_TAG_PROJFS)", 0x9000001C, false},
      {"deduplicated file (IO_REPARSE_TAG_DEDUP)", 0x80000013, false},
      {"WSL socket (IO_REPARSE_TAG_AF_UNIX)", 0x80000023, false},
      {"unknown, no surrogate bit", 0x00001234, false},
  };
  for (const tagged& c : cases) {
    EXPECT_EQ(is_name_surrogate(c.tag), c.link) << c.what;
    // The tag splits directories into two kinds: 0x410 with 0xA000000C is a directory_link, with
    // 0x9000001A a plain directory in spite of its reparse point.
    EXPECT_EQ(kind_of(kDirectory | kReparsePoint, c.tag),
              c.link ? host_fs::entry_kind::directory_link : host_fs::entry_kind::directory)
        << c.what;
    // A non-directory whose tag is no surrogate falls to other, the same kind that a file without
    // a reparse point gets below.
    EXPECT_EQ(kind_of(kArchive | kReparsePoint, c.tag),
              c.link ? host_fs::entry_kind::link : host_fs::entry_kind::other)
        << c.what;
    // Without the reparse attribute the tag field means something else.
    EXPECT_EQ(kind_of(kDirectory, c.tag), host_fs::entry_kind::directory) << c.what;
    EXPECT_EQ(kind_of(kArchive, c.tag), host_fs::entry_kind::other) << c.what;
  }
}

TEST(WindowsRules, TheRootIsOpenedAsTyped) {
  // Stands in for the current directory that Windows keeps per drive: D: is at D:\other in either
  // case of the letter, and another drive is at its own root. Thus D:sub. must come out as
  // \\?\D:\other\sub. with its dot.
  const auto current_on = [](wchar_t drive) {
    return drive == L'D' || drive == L'd' ? std::wstring(L"D:\\other") : std::wstring(1, drive) + L":\\";
  };
  struct typed_root {
    std::wstring typed;
    std::wstring current;
    std::wstring opened;
  };
  // Outside the device rows at the end, the result carries \\?\, under which Windows no longer
  // resolves dots or strips trailing ones, so "." and ".." must be resolved beforehand. A ".."
  // stops at the root of the drive or share: C:\..\..\x gives \\?\C:\x, and \\server\share\..
  // stays at the share's root.
  const typed_root cases[] = {
      // Names keep their trailing dots and spaces; "." and ".." resolve.
      {L"C:\\src\\dir. ", L"C:\\work", L"\\\\?\\C:\\src\\dir. "},
      {L"C:/src/dir.", L"C:\\work", L"\\\\?\\C:\\src\\dir."},
      {L"C:\\src\\...", L"C:\\work", L"\\\\?\\C:\\src\\..."},
      {L"C:\\a\\\\b\\.\\c\\", L"C:\\work", L"\\\\?\\C:\\a\\b\\c"},
      {L"C:\\windows\\..", L"C:\\work", L"\\\\?\\C:\\"},
      {L"C:\\..\\..\\x", L"C:\\work", L"\\\\?\\C:\\x"},
      {L"c:\\.", L"C:\\work", L"\\\\?\\c:\\"},
      {L"C:\\", L"C:\\work", L"\\\\?\\C:\\"},
      // Relative, drive-relative and rooted paths.
      {L"src. ", L"C:\\work\\tree", L"\\\\?\\C:\\work\\tree\\src. "},
      {L"..\\x", L"C:\\work\\tree", L"\\\\?\\C:\\work\\x"},
      {L".", L"C:\\work\\tree", L"\\\\?\\C:\\work\\tree"},
      {L"D:sub.", L"C:\\work", L"\\\\?\\D:\\other\\sub."},
      {L"D:", L"C:\\work", L"\\\\?\\D:\\other"},
      {L"\\top", L"C:\\work\\tree", L"\\\\?\\C:\\top"},
      {L"src", L"\\\\?\\C:\\long\\cwd", L"\\\\?\\C:\\long\\cwd\\src"},
      // Shares.
      {L"\\\\server\\share\\dir. ", L"C:\\work", L"\\\\?\\UNC\\server\\share\\dir. "},
      {L"//server/share/x", L"C:\\work", L"\\\\?\\UNC\\server\\share\\x"},
      {L"\\\\server\\share\\..", L"C:\\work", L"\\\\?\\UNC\\server\\share\\"},
      {L"\\top", L"\\\\srv\\sh\\w", L"\\\\?\\UNC\\srv\\sh\\top"},
      {L"x", L"\\\\?\\UNC\\srv\\sh\\w", L"\\\\?\\UNC\\srv\\sh\\w\\x"},
      // Exactly "\\?\": the file system's own, untouched.
      {L"\\\\?\\C:\\src\\d.", L"C:\\work", L"\\\\?\\C:\\src\\d."},
      {L"\\\\?\\UNC\\srv\\sh\\d. ", L"C:\\work", L"\\\\?\\UNC\\srv\\sh\\d. "},
      // Other device paths to a drive or a share: as typed, not as Windows
      // would normalise them.
      {L"\\\\.\\C:\\src\\d.", L"C:\\work", L"\\\\?\\C:\\src\\d."},
      {L"//?/C:/src/d.", L"C:\\work", L"\\\\?\\C:\\src\\d."},
      {L"//./c:/src/../d ", L"C:\\work", L"\\\\?\\c:\\d "},
      {L"\\\\.\\C:", L"C:\\work", L"\\\\?\\C:\\"},
      {L"\\\\.\\UNC\\srv\\sh\\d.", L"C:\\work", L"\\\\?\\UNC\\srv\\sh\\d."},
      {L"//?/unc/srv/sh/x", L"C:\\work", L"\\\\?\\UNC\\srv\\sh\\x"},
      // Devices that are no directory of a volume: as typed.
      {L"\\\\.\\PhysicalDrive0", L"C:\\work", L"\\\\.\\PhysicalDrive0"},
      {L"\\\\.\\pipe\\x", L"C:\\work", L"\\\\.\\pipe\\x"},
      {L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1\\x", L"C:\\work",
       L"\\\\.\\GLOBALROOT\\Device\\HarddiskVolume1\\x"},
  };
  for (const typed_root& c : cases) {
    // The failure message is narrow text, so the wide strings go through fs::path to be printed.
    EXPECT_EQ(path_to_open(c.typed, c.current, current_on), c.opened)
        << fs::path(c.typed).string() << " from " << fs::path(c.current).string();
  }
  // What NtCreateFile is given.
  const std::pair<std::wstring, std::wstring> nt_forms[] = {
      {L"\\\\?\\C:\\src\\d.", L"\\??\\C:\\src\\d."},
      {L"\\\\?\\UNC\\srv\\sh\\x", L"\\??\\UNC\\srv\\sh\\x"},
      {L"\\\\?\\C:\\a/b", L"\\??\\C:\\a/b"},
      {L"\\\\.\\pipe\\x", L"\\??\\pipe\\x"},
      {L"//./GLOBALROOT/Device/x", L"\\??\\GLOBALROOT\\Device\\x"},
  };
  for (const auto& [to_open, nt] : nt_forms) {
    EXPECT_EQ(nt_path(to_open), nt) << fs::path(to_open).string();
  }
}

// The system's root is refused however it is reached: a share's redirector
// that gives no 128-bit ID still gives the index that the local volume
// gives, and an ID that identifies nothing never makes two files one.
TEST(WindowsRules, TwoHandlesAreOneFileOnlyByAFormBothGive) {
  constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
  // Gives both forms of identity. The short serial is the low half of the long one, 0x55667788 of
  // 0x1122334455667788, so a record with an index alone can still match this volume.
  const auto local = [](std::uint64_t id_low, std::uint64_t index) {
    file_ids ids;
    ids.has_id = true;
    ids.volume_serial = 0x1122334455667788;
    ids.id_low = id_low;
    ids.has_index = true;
    ids.short_volume_serial = 0x55667788;
    ids.index = index;
    return ids;
  };
  const auto index_only = [](std::uint32_t serial, std::uint64_t index) {
    file_ids ids;
    ids.has_index = true;
    ids.short_volume_serial = serial;
    ids.index = index;
    return ids;
  };
  // Index 0 identifies nothing, so volume_root is all that can tell these records apart.
  const auto root_or_not = [&](bool volume_root) {
    file_ids ids = index_only(0x55667788, 0);
    ids.volume_root = volume_root;
    return ids;
  };
  file_ids other_volume = local(5, 5);
  // The short serial and the index still agree with local(5, 5); the long serial alone differs.
  // The expected false shows that the 128-bit form decides when both sides give it, and that a
  // matching index does not overrule it.
  other_volume.volume_serial = 0x99;
  // An ID of 0 counts as none, which leaves index 5 as the form to compare.
  file_ids ids_ignored = local(0, 5);
  file_ids ids_unknowable = local(5, 5);
  // All ones in both halves marks an ID that could not be established, so the comparison falls
  // back to the index: 5 against 6 gives false.
  ids_unknowable.id_high = ids_unknowable.id_low = kAllOnes;
  struct pair {
    const char* what;
    file_ids a, b;
    // nullopt means undecided, which is not the same as false: two directories below a root,
    // neither with an ID, may or may not be one.
    std::optional<bool> same;
  };
  const pair cases[] = {
      {"one volume, one file", local(5, 5), local(5, 5), true},
      {"one volume, two files", local(5, 5), local(6, 6), false},
      {"local against a share without FileIdInfo", local(5, 5), index_only(0x55667788, 5), true},
      {"local against another share", local(5, 5), index_only(0x01020304, 5), false},
      {"same 128-bit ID on another volume", local(5, 5), other_volume, false},
      {"128-bit IDs to be ignored: by index", ids_ignored, local(0, 5), true},
      {"128-bit IDs that cannot be established: by index", ids_unknowable, local(6, 6), false},
      {"no ID that identifies on one side", index_only(0x55667788, 0), local(5, 5), std::nullopt},
      {"nothing known", file_ids{}, file_ids{}, std::nullopt},
      {"no IDs: a volume's root and another directory", root_or_not(true), root_or_not(false),
       false},
      {"no IDs: the volume's root by two roads", root_or_not(true), root_or_not(true), true},
      {"no IDs: two directories below the root", root_or_not(false), root_or_not(false),
       std::nullopt},
  };
  for (const pair& each : cases) {
    EXPECT_EQ(same_file(each.a, each.b), each.same) << each.what;
    // The answer must not depend on which handle comes first; several rows are lopsided, such as a
    // full record against one with an index alone.
    EXPECT_EQ(same_file(each.b, each.a), each.same) << each.what << ", the other way round";
  }
}

// A root that cannot be opened: what names nothing is "not a directory",
// status 0; a server that cannot be reached leaves the root unchecked,
// "Cannot check", status 1, whatever the error's generic condition says
// (Boost calls ERROR_BAD_NETPATH "no such file or directory").
TEST(WindowsRules, AnUnreachableServerLeavesTheRootUncheckedAndANameNothingIsNoDirectory) {
  struct refusal {
    const char* what;
    std::uint32_t error;
    // What the error's portable condition claims. It cannot settle the matter alone: it is true
    // for 53, which must leave the root unchecked, and false for 15, which does name nothing.
    bool generic_names_nothing;
    bool names_nothing;
  };
  const refusal cases[] = {
      {"ERROR_FILE_NOT_FOUND", 2, true, true},
      {"ERROR_PATH_NOT_FOUND", 3, true, true},
      {"ERROR_INVALID_DRIVE", 15, false, true},
      {"ERROR_NOT_READY: no medium", 21, false, true},
      {"ERROR_BAD_NET_NAME: no such share", 67, true, true},
      {"ERROR_INVALID_NAME", 123, false, true},
      {"ERROR_BAD_PATHNAME", 161, true, true},
      {"ERROR_DIRECTORY: a file", 267, false, true},
      {"ERROR_BAD_NETPATH: the server does not answer", 53, true, false},
      {"ERROR_REM_NOT_LIST", 51, false, false},
      {"ERROR_UNEXP_NET_ERR", 59, false, false},
      {"ERROR_NETNAME_DELETED", 64, false, false},
      {"ERROR_SEM_TIMEOUT", 121, false, false},
      {"ERROR_NETWORK_UNREACHABLE", 1231, false, false},
      {"ERROR_HOST_UNREACHABLE", 1232, false, false},
      {"ERROR_ACCESS_DENIED", 5, false, false},
      {"ERROR_SHARING_VIOLATION", 32, false, false},
  };
  for (const refusal& c : cases) {
    // A wrong true would pass an unreachable server off as a root that is not there; a wrong false
    // would report a mistyped root as one that could not be checked.
    EXPECT_EQ(root_names_nothing(c.error, c.generic_names_nothing), c.names_nothing) << c.what;
  }
}

}  // namespace
}  // namespace plenvar::windows_rules
