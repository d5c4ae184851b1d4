// The sweep on Windows works relative to directory handles, as the POSIX one
// works relative to descriptors. The root is opened once by its full
// extended-length path; below it every entry is opened through its
// directory's handle by its single listed name, with NT's own call, so no
// Win32 path rule (MAX_PATH, trailing dots and spaces, device names such as
// NUL or COM1) ever applies, and a directory swapped for a junction or a
// directory link is found to be one after it is opened and never entered.
// Kinds come from the listing itself: an entry costs no query of its own
// unless it is garbage.
#include "sweep/sweep.h"

#include <windows.h>
#include <winternl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rule/garbage_rule.h"

namespace plenvar {
namespace {

// Windows 10's disposition with POSIX semantics: the name goes at once, even
// while another handle keeps the file open, and read-only is no obstacle.
// The toolchain's headers declare it only for newer targets than ours.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct disposition_info_ex {
  DWORD flags;
};
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;
constexpr DWORD kErrorDirectoryNotSupported = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED

constexpr NTSTATUS kObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kObjectPathNotFound = static_cast<NTSTATUS>(0xC000003A);
constexpr NTSTATUS kDeletePending = static_cast<NTSTATUS>(0xC0000056);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kListingBufferBytes = 64 * 1024;

boost::system::error_code win32_error(DWORD code) {
  return {static_cast<int>(code), boost::system::system_category()};
}

boost::system::error_code nt_error(NTSTATUS status) {
  return win32_error(RtlNtStatusToDosError(status));
}

bool is_gone(NTSTATUS status) {
  return status == kObjectNameNotFound || status == kObjectPathNotFound ||
         status == kDeletePending;
}

class owned_handle {
 public:
  explicit owned_handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~owned_handle() { reset(); }
  owned_handle(owned_handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  owned_handle& operator=(owned_handle&& other) noexcept {
    reset();
    handle_ = std::exchange(other.handle_, nullptr);
    return *this;
  }
  owned_handle(const owned_handle&) = delete;
  owned_handle& operator=(const owned_handle&) = delete;
  HANDLE get() const { return handle_; }
  void reset() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_;
};

// Opens `name`, a single component, through the directory open on `parent`.
// Names are looked up as listed, case included.
NTSTATUS open_relative(HANDLE parent, const std::wstring& name, ACCESS_MASK access,
                       ULONG options, owned_handle& opened) {
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(name.c_str());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = parent;
  attributes.ObjectName = &object_name;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll,
                   FILE_OPEN,
                   options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT |
                       FILE_OPEN_REPARSE_POINT,
                   nullptr, 0);
  if (NT_SUCCESS(status)) opened = owned_handle(handle);
  return status;
}

// A listed name that cannot stand as one component of a path here (Wine
// lists Linux names that hold separators or a colon) is never opened.
bool is_one_component(const std::wstring& name) {
  return !name.empty() && name.find_first_of(std::wstring(L"\\/:\0", 4)) == std::wstring::npos;
}

bool is_dot_or_dot_dot(const std::wstring& name) { return name == L"." || name == L".."; }

// The full extended-length form of a path, so that neither MAX_PATH nor the
// trimming of trailing dots and spaces applies to the root.
std::wstring extended_length(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  std::wstring full(32768, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) return path;
  full.resize(length);
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE open_directory_by_path(const std::wstring& path) {
  // Backup semantics let CreateFileW open a directory; a link is followed.
  return CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                     kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool same_file(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

// One directory on the way down: its handle, and the subdirectories its
// listing held, to be entered through it.
struct open_directory {
  owned_handle handle;
  std::wstring name;  // in its parent; empty for the root
  std::vector<std::wstring> subdirectories;
  std::size_t next = 0;
};

class handle_sweep {
 public:
  handle_sweep(const sweep_root& root, const failure_handler& on_failure)
      : root_(root), on_failure_(on_failure), listing_(new char[kListingBufferBytes]) {}

  sweep_result run() {
    if (root_.read_error()) {
      report(failed_step::read_directory, root_.path(), root_.read_error());
      return result_;
    }
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), root_.handle(), GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      report(failed_step::read_directory, root_.path(), win32_error(GetLastError()));
      return result_;
    }
    stack_.push_back(open_directory{owned_handle(own), std::wstring(), {}, 0});
    list(stack_.back());
    while (!stack_.empty()) {
      open_directory& here = stack_.back();
      if (here.next == here.subdirectories.size()) {
        stack_.pop_back();
        continue;
      }
      std::wstring name = std::move(here.subdirectories[here.next++]);
      enter(here.handle.get(), std::move(name));  // may grow stack_: `here` dies
    }
    return result_;
  }

 private:
  // Opens a subdirectory through its parent without following a reparse
  // point, and sweeps it only when what was opened is a plain directory.
  void enter(HANDLE parent, std::wstring name) {
    owned_handle opened;
    const NTSTATUS status = open_relative(parent, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                          FILE_DIRECTORY_FILE, opened);
    if (!NT_SUCCESS(status)) {
      // Gone, or no longer a directory: nothing to enter.
      if (!is_gone(status) && status != kNotADirectory) {
        report(failed_step::read_directory, path_of(name), nt_error(status));
      }
      return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(opened.get(), &info)) {
      report(failed_step::read_directory, path_of(name), win32_error(GetLastError()));
      return;
    }
    // A junction or a directory link swapped in since the listing.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return;
    }
    stack_.push_back(open_directory{std::move(opened), std::move(name), {}, 0});
    list(stack_.back());
  }

  // Reads a whole listing, removing garbage as it goes and keeping the
  // subdirectories to enter.
  void list(open_directory& directory) {
    for (;;) {
      if (!GetFileInformationByHandleEx(directory.handle.get(), FileFullDirectoryInfo,
                                        listing_.get(), kListingBufferBytes)) {
        const DWORD error = GetLastError();
        if (error != ERROR_NO_MORE_FILES) {
          report(failed_step::read_directory, path_of(), win32_error(error));
        }
        return;
      }
      for (const char* at = listing_.get();;) {
        const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
        judge(directory, *entry);
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
  }

  void judge(open_directory& directory, const FILE_FULL_DIR_INFO& entry) {
    std::wstring name(entry.FileName, entry.FileNameLength / sizeof(wchar_t));
    if (is_dot_or_dot_dot(name)) return;
    if (!is_one_component(name)) {
      report(failed_step::check, path_of(name), win32_error(ERROR_INVALID_NAME));
      return;
    }
    if ((entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      // A directory link or a junction counts as a directory too, but is
      // neither removed nor entered.
      if ((entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        directory.subdirectories.push_back(std::move(name));
      }
      return;
    }
    // Files, file links and placeholders alike: the name decides.
    if (has_garbage_extension(name)) remove(directory.handle.get(), name);
  }

  // Removes one entry through its directory's handle. It is opened as a
  // non-directory without following a reparse point, so an entry that has
  // become a directory is never removed and a link goes itself.
  void remove(HANDLE directory, const std::wstring& name) {
    owned_handle file;
    const NTSTATUS status =
        open_relative(directory, name, DELETE | FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, file);
    if (is_gone(status)) {
      ++result_.deleted_count;  // another process removed it first
      return;
    }
    if (!NT_SUCCESS(status)) {
      report(failed_step::remove, path_of(name),
             status == kFileIsADirectory ? win32_error(kErrorDirectoryNotSupported)
                                         : nt_error(status));
      return;
    }
    const DWORD error = mark_for_deletion(directory, name, file);
    if (error == ERROR_SUCCESS) {
      ++result_.deleted_count;
    } else {
      report(failed_step::remove, path_of(name), win32_error(error));
    }
  }

  // POSIX semantics and ignore-read-only where the system has them; else
  // plain delete-on-close, clearing the read-only attribute and retrying.
  static DWORD mark_for_deletion(HANDLE directory, const std::wstring& name, owned_handle& file) {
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

  // The path of the innermost open directory, or of an entry in it, for
  // messages: the root as given, then the names.
  fs::path path_of(const std::wstring& entry = std::wstring()) const {
    fs::path path = root_.path();
    for (std::size_t i = 1; i < stack_.size(); ++i) path /= stack_[i].name;
    if (!entry.empty()) path /= entry;
    return path;
  }

  void report(failed_step step, const fs::path& path, const boost::system::error_code& error) {
    ++result_.failure_count;
    on_failure_(step, fs::filesystem_error("sweep", path, error));
  }

  const sweep_root& root_;
  const failure_handler& on_failure_;
  std::unique_ptr<char[]> listing_;
  std::vector<open_directory> stack_;  // the root first, the innermost last
  sweep_result result_;
};

}  // namespace

sweep_root::sweep_root(const fs::path& path) : path_(path) {
  if (path.empty()) return;  // names nothing
  const HANDLE opened = open_directory_by_path(extended_length(path.native()));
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
  handle_ = opened;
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

  // The root directory of the system drive holds the system itself.
  wchar_t drive[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"SystemDrive", drive, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    const owned_handle system_root(
        open_directory_by_path(L"\\\\?\\" + std::wstring(drive, length) + L"\\"));
    if (system_root.get() != INVALID_HANDLE_VALUE && same_file(opened, system_root.get())) {
      kind_ = kind::system_root;
    }
  }
}

sweep_root::~sweep_root() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

sweep_result sweep(const sweep_root& root, const failure_handler& on_failure,
                   const sweep_options&) {
  return handle_sweep(root, on_failure).run();
}

}  // namespace plenvar
