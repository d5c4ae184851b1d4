// NT's native file calls, records and statuses that the Win32 headers do
// not declare (MS-FSCC 2.4, ntstatus.h), for the Windows host layer: what
// the layer asks of a volume goes through volume.h, so that a test
// can make it answer as another kind of volume does.
#ifndef PLENVAR_HOST_WINDOWS_NT_H_
#define PLENVAR_HOST_WINDOWS_NT_H_

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

namespace plenvar::windows_nt {

// The information classes and their records, as MS-FSCC 2.4 defines them.
constexpr int kFullDirectoryInformation = 2;
constexpr int kBasicInformation = 4;
constexpr int kStandardInformation = 5;
constexpr int kInternalInformation = 6;
constexpr int kNameInformation = 9;
constexpr int kDispositionInformation = 13;
constexpr int kAttributeTagInformation = 35;
constexpr int kIdInformation = 59;  // Windows 8: the 64-bit index is not unique on ReFS
constexpr int kDispositionInformationEx = 64;  // Windows 10 1809
constexpr int kFsVolumeInformation = 1;
constexpr int kFsDeviceInformation = 4;
struct basic_information {
  LARGE_INTEGER creation, last_access, last_write, change;  // 0: left as they are
  ULONG attributes;
};
struct standard_information {
  LARGE_INTEGER allocation, end_of_file;
  ULONG links;
  BOOLEAN delete_pending, directory;
};
struct attribute_tag_information {
  ULONG attributes, reparse_tag;
};
struct id_information {
  ULONGLONG volume_serial;
  ULONGLONG id[2];  // low, high
};
struct disposition_information {
  BOOLEAN delete_file;
};
// POSIX semantics: the name goes at once, even while another handle keeps
// the file open, and read-only is no obstacle.
struct disposition_information_ex {
  ULONG flags;
};
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;
struct fs_volume_information {
  LARGE_INTEGER creation;
  ULONG serial, label_length;
  BOOLEAN supports_objects;
  WCHAR label[64];
};
// MS-FSCC 2.5.10: the volume is a remote file system (SMB, CIFS) when its
// device characteristics say so, or its device is a network file system's.
struct fs_device_information {
  ULONG device_type, characteristics;
};
constexpr ULONG kRemoteDevice = 0x10;              // FILE_REMOTE_DEVICE
constexpr ULONG kNetworkFileSystemDevice = 0x14;  // FILE_DEVICE_NETWORK_FILE_SYSTEM

constexpr NTSTATUS status(unsigned long value) { return static_cast<NTSTATUS>(value); }
constexpr NTSTATUS kNotImplemented = status(0xC0000002);
constexpr NTSTATUS kInvalidInfoClass = status(0xC0000003);
constexpr NTSTATUS kInvalidParameter = status(0xC000000D);
constexpr NTSTATUS kNoSuchFile = status(0xC000000F);
constexpr NTSTATUS kInvalidDeviceRequest = status(0xC0000010);
constexpr NTSTATUS kAccessDenied = status(0xC0000022);
constexpr NTSTATUS kObjectNameNotFound = status(0xC0000034);
constexpr NTSTATUS kObjectPathNotFound = status(0xC000003A);
constexpr NTSTATUS kDeletePending = status(0xC0000056);
constexpr NTSTATUS kNotSupported = status(0xC00000BB);
constexpr NTSTATUS kFileIsADirectory = status(0xC00000BA);
constexpr NTSTATUS kNotADirectory = status(0xC0000103);
constexpr NTSTATUS kCannotDelete = status(0xC0000121);
constexpr NTSTATUS kFileDeleted = status(0xC0000123);
constexpr NTSTATUS kBufferOverflow = status(0x80000005);
constexpr NTSTATUS kNoMoreFiles = status(0x80000006);
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

boost::system::error_code win32_error(DWORD code);
boost::system::error_code nt_error(NTSTATUS status);

// Asks or sets an information class of the file open on `file`, through
// the volume's calls.
NTSTATUS query(HANDLE file, void* record, std::size_t size, int information_class);
NTSTATUS set(HANDLE file, void* record, std::size_t size, int information_class);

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

// Opens `name` with NtCreateFile, through the directory open on `root` or,
// without one, as a full NT path; synchronous, sharing everything.
NTSTATUS nt_open(HANDLE root, std::wstring_view name, ULONG lookup, ACCESS_MASK access,
                 ULONG options, owned_handle& opened);

}  // namespace plenvar::windows_nt

#endif  // PLENVAR_HOST_WINDOWS_NT_H_
