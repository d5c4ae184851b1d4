// The host's filesystem on Windows: directory handles, NT's own NtCreateFile
// relative to a directory's handle without following reparse points,
// FileFullDirectoryInformation listings, and removal by disposition on a
// handle. So no Win32 path rule (MAX_PATH, trailing dots and spaces, device
// names such as NUL or COM1) ever applies below the root, and a directory
// swapped for a junction or a directory link is found to be one after it is
// opened and never entered. The root alone is opened by a path: the one
// typed, made absolute without trimming any name (rules.h), with
// NtCreateFile too, so without backup intent.
//
// What is asked of a volume and set on it goes through volume.h and
// asks only what every volume answers, NTFS, FAT and exFAT and shares alike,
// unless the answer says there is more to ask: the attributes of every
// directory opened, its reparse tag only when it is a reparse point; the
// 128-bit ID, the 64-bit index only where that is refused or identifies
// nothing; POSIX deletion, plain delete-on-close where that is refused.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "host/host_fs.h"
#include "host/windows/nt.h"
#include "host/windows/rules.h"
#include "host/windows/volume.h"

namespace plenvar {
namespace {

using namespace windows_nt;

HANDLE native(host_fs::handle directory) { return reinterpret_cast<HANDLE>(directory); }

constexpr DWORD kErrorDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
// Windows has no per-process limit on handles that a sweep could reach (a
// process may hold some sixteen million); this bounds the kernel memory that
// open directories take, and is what a POSIX host gets under the usual limit
// of 1,024 descriptors.
constexpr std::size_t kHandleBudget = 1024;

std::atomic<std::uint64_t> opened_count{0};

// What an open answers for a name that another process has just removed;
// Wine answers STATUS_NO_SUCH_FILE when the file goes during the open.
bool is_gone(NTSTATUS status) {
  return status == kNoSuchFile || status == kObjectNameNotFound || status == kObjectPathNotFound ||
         status == kDeletePending;
}

// Opens `name`, a single component, through the directory open on `parent`.
// Names are looked up as listed, case included. A reparse point is opened
// itself unless `follow` says otherwise.
NTSTATUS open_relative(HANDLE parent, native_name name, ACCESS_MASK access, ULONG options,
                       owned_handle& opened, bool follow = false) {
  return nt_open(parent, name, 0, access, options | (follow ? 0 : FILE_OPEN_REPARSE_POINT),
                 opened);
}

// A listed name that cannot stand as one component of a path here (Wine
// lists Linux names that hold separators or a colon) is never opened.
bool is_one_component(native_name name) {
  return !name.empty() && name.find_first_of(native_name(L"\\/:\0", 4)) == native_name::npos;
}

// The root as typed, to be opened: see rules.h.
std::wstring root_to_open(const std::wstring& typed) {
  auto full_path_of = [](const std::wstring& path) {
    std::wstring full(32768, L'\0');
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    full.resize(length < full.size() ? length : 0);
    return full;
  };
  return windows_rules::path_to_open(typed, full_path_of(L"."), [&](wchar_t drive) {
    return full_path_of(std::wstring(1, drive) + L":");  // that drive's current directory
  });
}

// Opens a directory by a full path in NT's form, following a link as a path
// lookup does, without backup intent: an administrator's backup privilege
// overrides no access check.
NTSTATUS open_directory_by_path(const std::wstring& nt_path, ACCESS_MASK access,
                                owned_handle& opened) {
  // Case-insensitive, as Win32 looks a typed path up.
  return nt_open(nullptr, nt_path, OBJ_CASE_INSENSITIVE, access, FILE_DIRECTORY_FILE, opened);
}

// Whatever the volume tells of the file open on `opened`; `error` says why
// it told nothing.
windows_rules::file_ids ids_of(HANDLE opened, NTSTATUS& error) {
  windows_rules::file_ids ids;
  id_information id{};
  if (NT_SUCCESS(query(opened, &id, sizeof id, kIdInformation))) {
    ids.has_id = true;
    ids.volume_serial = id.volume_serial;
    ids.id_high = id.id[1];
    ids.id_low = id.id[0];
  }
  LARGE_INTEGER index{};
  fs_volume_information volume{};
  IO_STATUS_BLOCK io{};
  NTSTATUS result = query(opened, &index, sizeof index, kInternalInformation);
  if (NT_SUCCESS(result)) {
    result = windows_volume::volume.query_volume(
        opened, &io, &volume, sizeof volume, static_cast<FS_INFORMATION_CLASS>(kFsVolumeInformation));
  }
  if (NT_SUCCESS(result)) {
    ids.has_index = true;
    ids.short_volume_serial = volume.serial;
    ids.index = static_cast<std::uint64_t>(index.QuadPart);
  } else {
    error = result;
  }
  // The name within its volume: "\" is the volume's root; one too long for
  // the record is not.
  struct {
    ULONG length;
    WCHAR name[16];
  } name{};
  const NTSTATUS named = query(opened, &name, sizeof name, kNameInformation);
  if (NT_SUCCESS(named) || named == kBufferOverflow) {
    ids.volume_root = NT_SUCCESS(named) && name.length == sizeof(WCHAR) && name.name[0] == L'\\';
  }
  return ids;
}

// Whether two handles are open on one file; nothing when that cannot be told.
std::optional<bool> same_file(HANDLE a, HANDLE b, NTSTATUS& error) {
  error = kNotSupported;  // unless a query says why it failed
  return windows_rules::same_file(ids_of(a, error), ids_of(b, error));
}

// Whether `opened` is the root of the volume that holds Windows, and so the
// system itself: asked of the system, not of %SystemDrive%, which any caller
// may change. Sets `error` when it cannot be told.
bool is_system_volume_root(HANDLE opened, boost::system::error_code& error) {
  wchar_t windows[MAX_PATH], volume[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || !GetVolumePathNameW(windows, volume, MAX_PATH)) {
    error = win32_error(length >= MAX_PATH ? DWORD{ERROR_BUFFER_OVERFLOW} : GetLastError());
    return false;
  }
  // Only its identity is read, which needs no right to list it.
  owned_handle system_root;
  NTSTATUS result = open_directory_by_path(
      windows_rules::nt_path(windows_rules::path_to_open(volume, L"", nullptr)),
      FILE_READ_ATTRIBUTES, system_root);
  if (!NT_SUCCESS(result)) {
    error = nt_error(result);
    return false;
  }
  const std::optional<bool> same = same_file(opened, system_root.get(), result);
  if (!same) error = nt_error(result);
  return same.value_or(false);
}

// The kind of what is open on `opened`, from its attributes, which every
// volume gives; its reparse tag is asked only of a reparse point (FAT and
// exFAT have none, and answer no query for a tag).
host_fs::entry_kind kind_on_handle(HANDLE opened, boost::system::error_code& error) {
  basic_information basic{};
  NTSTATUS result = query(opened, &basic, sizeof basic, kBasicInformation);
  attribute_tag_information tagged{basic.attributes, 0};
  if (NT_SUCCESS(result) && (basic.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    result = query(opened, &tagged, sizeof tagged, kAttributeTagInformation);
  }
  if (!NT_SUCCESS(result)) {
    error = nt_error(result);
    return host_fs::entry_kind::unknown;
  }
  return windows_rules::kind_of(tagged.attributes, tagged.reparse_tag);
}

// Where POSIX deletion is refused for what the volume is rather than for
// what the file is: FAT, exFAT, older Windows and many servers answer these
// (MS-FSCC 2.2; FastFAT answers "invalid parameter" for every class it does
// not know).
bool volume_refuses(NTSTATUS refused) {
  return refused == kInvalidParameter || refused == kNotSupported || refused == kInvalidInfoClass ||
         refused == kNotImplemented || refused == kInvalidDeviceRequest;
}

// Once the volume has refused POSIX deletion, it is not asked again: every
// entry of a sweep lies on the root's volume, since no mount point is
// entered, and so a FAT drive or a share costs one call per removal, not two.
std::atomic<bool> posix_deletion_refused{false};

// Marks the file open on `file` (with DELETE) for deletion: POSIX semantics
// and ignore-read-only where the system has them; else plain
// delete-on-close, clearing the read-only attribute where that is what
// refuses it (MS-FSA 2.1.5.15.3: a read-only file "MUST be failed with
// STATUS_CANNOT_DELETE").
NTSTATUS mark_for_deletion(const owned_handle& file) {
  if (!posix_deletion_refused.load(std::memory_order_relaxed)) {
    disposition_information_ex extended{kDispositionDelete | kDispositionPosixSemantics |
                                        kDispositionIgnoreReadOnly};
    const NTSTATUS posix = set(file.get(), &extended, sizeof extended, kDispositionInformationEx);
    if (NT_SUCCESS(posix)) return posix;
    if (volume_refuses(posix)) {
      posix_deletion_refused.store(true, std::memory_order_relaxed);
    } else if (posix != kCannotDelete && posix != kAccessDenied) {
      // Read-only where ignoring that is not known ("cannot delete") goes
      // on to the read-only path below; anything else is the answer.
      return posix;
    }
  }
  disposition_information plain{TRUE};
  NTSTATUS result = set(file.get(), &plain, sizeof plain, kDispositionInformation);
  if (result != kCannotDelete && result != kAccessDenied) return result;
  basic_information basic{};
  standard_information standard{};
  if (!NT_SUCCESS(query(file.get(), &basic, sizeof basic, kBasicInformation)) ||
      (basic.attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      !NT_SUCCESS(query(file.get(), &standard, sizeof standard, kStandardInformation))) {
    return result;
  }
  // Read-only: clear the attribute through a handle that may write it, the
  // same file opened again (ReOpenFile: no name is looked up, so no other
  // file can take its place), and mark the file on its own handle.
  const owned_handle writable(ReOpenFile(file.get(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         kShareAll, FILE_FLAG_OPEN_REPARSE_POINT));
  if (writable.get() == INVALID_HANDLE_VALUE) return result;
  const ULONG attributes = basic.attributes;
  basic = basic_information{};
  basic.attributes = attributes & ~ULONG{FILE_ATTRIBUTE_READONLY};
  if (basic.attributes == 0) basic.attributes = FILE_ATTRIBUTE_NORMAL;
  if (!NT_SUCCESS(set(writable.get(), &basic, sizeof basic, kBasicInformation))) return result;
  const NTSTATUS marked = set(file.get(), &plain, sizeof plain, kDispositionInformation);
  // The attribute is the file's, not this name's: a file that stays, or
  // that keeps other names, gets it back, through the handle not marked
  // (the marked one is good only for closing). Where that fails, this name
  // stays too, and is reported, rather than leave a file that is not garbage
  // writable.
  if (!NT_SUCCESS(marked) || standard.links > 1) {
    basic.attributes = attributes;
    const NTSTATUS restored = set(writable.get(), &basic, sizeof basic, kBasicInformation);
    if (!NT_SUCCESS(restored) && NT_SUCCESS(marked)) {
      disposition_information keep{FALSE};
      set(file.get(), &keep, sizeof keep, kDispositionInformation);
      return restored;
    }
  }
  return marked;
}

}  // namespace

namespace host_fs {

void close(handle directory) { CloseHandle(native(directory)); }

handle duplicate(handle directory, boost::system::error_code& error) {
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), native(directory), GetCurrentProcess(), &own, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    error = win32_error(GetLastError());
    return kNoHandle;
  }
  return reinterpret_cast<handle>(own);
}

bool identify(handle directory, identity& out, boost::system::error_code& error) {
  id_information id{};
  if (NT_SUCCESS(query(native(directory), &id, sizeof id, kIdInformation)) &&
      windows_rules::id_identifies(id.id[1], id.id[0])) {
    out = identity{id.volume_serial, id.id[1], id.id[0]};
    return true;
  }
  // Before Windows 8, on FAT and exFAT, or where the 128-bit ID is to be
  // ignored: the 64-bit index. Every directory of a sweep lies on the root's
  // volume, since no mount point is entered, so the index alone tells them
  // apart.
  LARGE_INTEGER index{};
  const NTSTATUS result = query(native(directory), &index, sizeof index, kInternalInformation);
  if (!NT_SUCCESS(result)) {
    error = nt_error(result);
    return false;
  }
  const auto low = static_cast<std::uint64_t>(index.QuadPart);
  out = windows_rules::index_identifies(low) ? identity{0, 0, low} : identity{};
  return true;
}

handle open_subdirectory(handle parent, native_name name, boost::system::error_code& error) {
  opened_count.fetch_add(1, std::memory_order_relaxed);
  owned_handle opened;
  const NTSTATUS status = open_relative(native(parent), name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                        FILE_DIRECTORY_FILE, opened);
  if (!NT_SUCCESS(status)) {
    // Gone, or no longer a directory: nothing to enter.
    if (!is_gone(status) && status != kNotADirectory) error = nt_error(status);
    return kNoHandle;
  }
  // A junction or a directory link swapped in since the listing, checked on
  // what was opened; a placeholder (OneDrive) is entered, unhydrated, as the
  // open asks only to list it and read its attributes.
  if (kind_on_handle(opened.get(), error) != entry_kind::directory) return kNoHandle;
  return reinterpret_cast<handle>(opened.release());
}

// NT resolves no ".." in a name relative to a handle, and opening by the
// parent's file ID works on some filesystems only; a directory given up here
// is reopened through its ancestors instead.
handle open_parent(handle, boost::system::error_code& error) {
  error = win32_error(ERROR_NOT_SUPPORTED);
  return kNoHandle;
}

std::uint64_t directories_opened() { return opened_count.load(std::memory_order_relaxed); }

const std::size_t listing::kBufferBytes = 64 * 1024;

bool listing::read(boost::system::error_code& error) {
  filled_ = offset_ = 0;
  IO_STATUS_BLOCK io{};
  const NTSTATUS result = windows_volume::volume.query_directory(
      native(directory_), nullptr, nullptr, nullptr, &io, buffer_, static_cast<ULONG>(kBufferBytes),
      static_cast<FILE_INFORMATION_CLASS>(kFullDirectoryInformation), FALSE, nullptr, FALSE);
  if (!NT_SUCCESS(result)) {
    // A directory with no entries at all, not even "." and "..", as the
    // root of an empty FAT volume is, answers "no such file" at once.
    if (result != kNoMoreFiles && result != kNoSuchFile) error = nt_error(result);
    return false;
  }
  filled_ = 1;  // entries chain by their own offsets
  return true;
}

bool listing::next(entry& out) {
  while (filled_ != 0) {
    const auto* listed =
        reinterpret_cast<const FILE_FULL_DIR_INFO*>(static_cast<const char*>(buffer_) + offset_);
    if (listed->NextEntryOffset == 0) {
      filled_ = 0;
    } else {
      offset_ += listed->NextEntryOffset;
    }
    out.name = native_name(listed->FileName, listed->FileNameLength / sizeof(wchar_t));
    if (out.name == L"." || out.name == L"..") continue;
    // Files, file links and placeholders alike: the name decides.
    // For a reparse point, EaSize holds its tag.
    out.kind = is_one_component(out.name)
                   ? windows_rules::kind_of(listed->FileAttributes, listed->EaSize)
                   : entry_kind::unusable_name;
    return true;
  }
  return false;
}

// Opened as a non-directory without following a reparse point, so an entry
// that has become a directory is never removed and a link goes itself.
// What the removal meets: an entry gone before the open, or marked for
// deletion by another process before ours (delete pending, or deleted), is
// gone; a sharing violation is tried again later (worth_retrying); anything
// else is reported.
boost::system::error_code remove(handle directory, native_name name) {
  owned_handle file;
  NTSTATUS result = open_relative(native(directory), name, DELETE | FILE_READ_ATTRIBUTES,
                                  FILE_NON_DIRECTORY_FILE, file);
  if (is_gone(result)) return {};
  if (NT_SUCCESS(result)) result = mark_for_deletion(file);
  if (NT_SUCCESS(result) || result == kDeletePending || result == kFileDeleted) return {};
  return result == kFileIsADirectory ? win32_error(kErrorDirectoryNotSupported) : nt_error(result);
}

bool worth_retrying(const boost::system::error_code& error) {
  return error == win32_error(ERROR_SHARING_VIOLATION);
}

entry_kind kind_of(handle directory, native_name name, bool follow_link,
                   boost::system::error_code& error) {
  owned_handle opened;
  const NTSTATUS status =
      open_relative(native(directory), name, FILE_READ_ATTRIBUTES, 0, opened, follow_link);
  if (NT_SUCCESS(status)) return kind_on_handle(opened.get(), error);
  error = nt_error(status);
  return entry_kind::unknown;
}

bool is_directory_or_link_to_one(const fs::path& path, boost::system::error_code& error) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error.assign(static_cast<int>(GetLastError()), boost::system::system_category());
    return false;
  }
  error.clear();
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

volume_kind volume_kind_of(handle directory) {
  fs_device_information device{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS asked = windows_volume::volume.query_volume(
      native(directory), &io, &device, sizeof device,
      static_cast<FS_INFORMATION_CLASS>(kFsDeviceInformation));
  // No file system of disks says it serialises its removals as xfs and
  // btrfs do: the others are local.
  const bool remote = NT_SUCCESS(asked) && ((device.characteristics & kRemoteDevice) != 0 ||
                                            device.device_type == kNetworkFileSystemDevice);
  return remote ? volume_kind::network : volume_kind::local;
}

unsigned usable_cpus() {
  DWORD_PTR process = 0, system = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (; process != 0; process &= process - 1) ++count;
  }
  // No mask at all: the process's threads span processor groups.
  return count > 0 ? count : std::max(1u, std::thread::hardware_concurrency());
}

// Kernel and user time, each in 100-nanosecond units.
std::chrono::nanoseconds cpu_time() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return {};
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return std::chrono::nanoseconds(static_cast<std::int64_t>((ticks(kernel) + ticks(user)) * 100));
}

std::size_t free_handles() { return kHandleBudget; }

boost::system::error_code unusable_name_error() { return win32_error(ERROR_INVALID_NAME); }

opened_root open_root(const fs::path& path) {
  opened_root root;
  if (path.empty()) return root;  // names nothing
  owned_handle opened;
  const NTSTATUS result =
      open_directory_by_path(windows_rules::nt_path(root_to_open(path.native())),
                             FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, opened);
  if (!NT_SUCCESS(result)) {
    const DWORD error = RtlNtStatusToDosError(result);
    const boost::system::error_code code = win32_error(error);
    if (windows_rules::root_names_nothing(error, names_nothing(code))) {
      root.kind = root_kind::not_a_directory;
    } else {
      root.kind = root_kind::unchecked;
      root.check_error = code;
    }
    return root;
  }
  root.directory = reinterpret_cast<handle>(opened.release());

  // A root that cannot be compared with the system's is not swept either.
  boost::system::error_code error;
  const bool system_root = is_system_volume_root(native(root.directory), error);
  root.kind = error ? root_kind::unchecked
              : system_root ? root_kind::system_root
                            : root_kind::directory;
  root.check_error = error;
  return root;
}

}  // namespace host_fs

}  // namespace plenvar
