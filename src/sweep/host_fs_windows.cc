// The host's filesystem on Windows: directory handles, NT's own NtCreateFile
// relative to a directory's handle without following reparse points,
// FileFullDirectoryInfo listings, and removal by disposition on a handle. So
// no Win32 path rule (MAX_PATH, trailing dots and spaces, device names such
// as NUL or COM1) ever applies below the root, and a directory swapped for a
// junction or a directory link is found to be one after it is opened and
// never entered. The root alone is opened by a path: the one typed, made
// absolute without trimming any name (windows_rules.h).
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "rule/garbage_rule.h"
#include "sweep/host_fs.h"
#include "sweep/sweep.h"
#include "sweep/windows_rules.h"

namespace plenvar {
namespace {

// What the toolchain's headers declare only for newer targets than ours.
// Windows 10's disposition with POSIX semantics: the name goes at once, even
// while another handle keeps the file open, and read-only is no obstacle.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct disposition_info_ex {
  DWORD flags;
};
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
constexpr DWORD kErrorDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
// Windows 8's 128-bit file identity: the 64-bit index is not unique on ReFS.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct file_id_info {
  ULONGLONG volume_serial_number;
  ULONGLONG file_id[2];
};

constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Windows has no per-process limit on handles that a sweep could reach (a
// process may hold some sixteen million); this bounds the kernel memory that
// open directories take, and is what a POSIX host gets under the usual limit
// of 1,024 descriptors.
constexpr std::size_t kHandleBudget = 1024;

boost::system::error_code win32_error(DWORD code) {
  return {static_cast<int>(code), boost::system::system_category()};
}

boost::system::error_code nt_error(NTSTATUS status) {
  return win32_error(RtlNtStatusToDosError(status));
}

// What an open answers for a name that another process has just removed;
// Wine answers STATUS_NO_SUCH_FILE when the file goes during the open.
bool is_gone(NTSTATUS status) {
  return status == kNoSuchFile || status == kObjectNameNotFound || status == kObjectPathNotFound ||
         status == kDeletePending;
}

HANDLE native(host_fs::handle directory) { return reinterpret_cast<HANDLE>(directory); }

class owned_handle {
 public:
  explicit owned_handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~owned_handle() { reset(nullptr); }
  owned_handle(const owned_handle&) = delete;
  owned_handle& operator=(const owned_handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// Opens `name`, a single component, through the directory open on `parent`.
// Names are looked up as listed, case included. A reparse point is opened
// itself unless `follow` says otherwise.
NTSTATUS open_relative(HANDLE parent, native_name name, ACCESS_MASK access, ULONG options,
                       owned_handle& opened, bool follow = false) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(name.data());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = parent;
  attributes.ObjectName = &object_name;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
      options | FILE_SYNCHRONOUS_IO_NONALERT |
          (follow ? 0 : FILE_OPEN_REPARSE_POINT),
      nullptr, 0);
  if (NT_SUCCESS(status)) opened.reset(handle);
  return status;
}

// A listed name that cannot stand as one component of a path here (Wine
// lists Linux names that hold separators or a colon) is never opened.
bool is_one_component(native_name name) {
  return !name.empty() && name.find_first_of(native_name(L"\\/:\0", 4)) == native_name::npos;
}

// The root as typed, to be opened: see windows_rules.h.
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

HANDLE open_directory_by_path(const std::wstring& path) {
  // Backup semantics let CreateFileW open a directory; a link is followed.
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool same_file(HANDLE a, HANDLE b) {
  host_fs::identity first, second;
  boost::system::error_code ignored;
  return host_fs::identify(reinterpret_cast<host_fs::handle>(a), first, ignored) &&
         host_fs::identify(reinterpret_cast<host_fs::handle>(b), second, ignored) &&
         first == second;
}

host_fs::entry_kind kind_on_handle(HANDLE opened, boost::system::error_code& error) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(opened, FileAttributeTagInfo, &info, sizeof info)) {
    error = win32_error(GetLastError());
    return host_fs::entry_kind::unknown;
  }
  return windows_rules::kind_of(info.FileAttributes, info.ReparseTag);
}

// POSIX semantics and ignore-read-only where the system has them; else
// plain delete-on-close, clearing the read-only attribute and retrying.
DWORD mark_for_deletion(HANDLE directory, native_name name, owned_handle& file) {
  disposition_info_ex extended{kDispositionDelete | kDispositionPosixSemantics |
                               kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(file.get(), kDispositionInfoEx, &extended, sizeof extended)) {
    return ERROR_SUCCESS;
  }
  DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED) {
    return error;
  }
  FILE_DISPOSITION_INFO plain{TRUE};
  if (SetFileInformationByHandle(file.get(), FileDispositionInfo, &plain, sizeof plain)) {
    return ERROR_SUCCESS;
  }
  error = GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  if (error != ERROR_ACCESS_DENIED || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
    return error;
  }
  // Read-only: clear the attribute through a handle that may write it.
  owned_handle writable;
  if (!NT_SUCCESS(open_relative(directory, name, DELETE | FILE_READ_ATTRIBUTES |
                                                     FILE_WRITE_ATTRIBUTES,
                                FILE_NON_DIRECTORY_FILE, writable)) ||
      !same_file(file.get(), writable.get())) {
    return error;
  }
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(writable.get(), FileBasicInfo, &basic, sizeof basic)) {
    return error;
  }
  if (SetFileInformationByHandle(writable.get(), FileDispositionInfo, &plain, sizeof plain)) {
    return ERROR_SUCCESS;
  }
  error = GetLastError();
  basic.FileAttributes = info.dwFileAttributes;  // as it was
  SetFileInformationByHandle(writable.get(), FileBasicInfo, &basic, sizeof basic);
  return error;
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
  file_id_info id;
  if (GetFileInformationByHandleEx(native(directory), kFileIdInfo, &id, sizeof id)) {
    out = identity{id.volume_serial_number, id.file_id[1], id.file_id[0]};
    return true;
  }
  // Before Windows 8, or a filesystem without 128-bit identities.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(native(directory), &info)) {
    error = win32_error(GetLastError());
    return false;
  }
  out = identity{info.dwVolumeSerialNumber, 0,
                 (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return true;
}

handle open_subdirectory(handle parent, native_name name, boost::system::error_code& error) {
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

const std::size_t listing::kBufferBytes = 64 * 1024;

bool listing::read(boost::system::error_code& error) {
  filled_ = offset_ = 0;
  if (!GetFileInformationByHandleEx(native(directory_), FileFullDirectoryInfo, buffer_,
                                    static_cast<DWORD>(kBufferBytes))) {
    const DWORD reason = GetLastError();
    // A directory with no entries at all, not even "." and "..", as the
    // root of an empty FAT volume is, answers "file not found" at once.
    if (reason != ERROR_NO_MORE_FILES && reason != ERROR_FILE_NOT_FOUND) {
      error = win32_error(reason);
    }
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
boost::system::error_code remove(handle directory, native_name name) {
  owned_handle file;
  const NTSTATUS status = open_relative(native(directory), name, DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_NON_DIRECTORY_FILE, file);
  if (is_gone(status)) return {};  // another process removed it first
  if (!NT_SUCCESS(status)) {
    return status == kFileIsADirectory ? win32_error(kErrorDirectoryNotSupported)
                                       : nt_error(status);
  }
  const DWORD error = mark_for_deletion(native(directory), name, file);
  return error == ERROR_SUCCESS ? boost::system::error_code() : win32_error(error);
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

}  // namespace host_fs

sweep_root::sweep_root(const fs::path& path) : path_(path) {
  if (path.empty()) return;  // names nothing
  const HANDLE opened = open_directory_by_path(root_to_open(path.native()));
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    const boost::system::error_code code = win32_error(error);
    if (names_nothing(code) || error == ERROR_INVALID_NAME || error == ERROR_BAD_PATHNAME ||
        error == ERROR_DIRECTORY || error == ERROR_BAD_NETPATH || error == ERROR_BAD_NET_NAME ||
        error == ERROR_INVALID_DRIVE || error == ERROR_NOT_READY) {
      kind_ = kind::not_a_directory;
    } else {
      kind_ = kind::unchecked;
      check_error_ = code;
    }
    return;
  }
  handle_ = reinterpret_cast<host_fs::handle>(opened);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(opened, &info)) {
    kind_ = kind::unchecked;
    check_error_ = win32_error(GetLastError());
    return;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    kind_ = kind::not_a_directory;
    return;
  }
  kind_ = kind::directory;

  // The root of the volume that holds Windows holds the system itself. Asked
  // of the system, not of %SystemDrive%, which any caller may change.
  wchar_t windows[MAX_PATH], volume[MAX_PATH];
  const UINT length = GetSystemWindowsDirectoryW(windows, MAX_PATH);
  if (length > 0 && length < MAX_PATH && GetVolumePathNameW(windows, volume, MAX_PATH)) {
    const owned_handle system_root(open_directory_by_path(volume));
    if (system_root.get() != INVALID_HANDLE_VALUE && same_file(opened, system_root.get())) {
      kind_ = kind::system_root;
    }
  }
}

sweep_root::~sweep_root() {
  if (handle_ != host_fs::kNoHandle) host_fs::close(handle_);
}

}  // namespace plenvar
