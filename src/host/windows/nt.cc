/*
 * Carries out the native calls: query() and set() go through the replaceable table `volume`, while
 * nt_open() calls NtCreateFile directly, so swapping table entries does not affect opening. All
 * three hand back the raw NTSTATUS, which nt_error() maps to a Win32 code and wraps as a
 * system-category error_code.
 */
#include "host/windows/nt.h"

#include "host/windows/volume.h"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID,
                                               PIO_STATUS_BLOCK, PVOID, ULONG,
                                               FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                               BOOLEAN);

namespace plenvar {

namespace windows_volume {
calls volume{NtQueryInformationFile, NtSetInformationFile, NtQueryDirectoryFile,
             NtQueryVolumeInformationFile};
}  // namespace windows_volume

namespace windows_nt {

boost::system::error_code win32_error(DWORD code) {
  return {static_cast<int>(code), boost::system::system_category()};
}

boost::system::error_code nt_error(NTSTATUS status) {
  return win32_error(RtlNtStatusToDosError(status));
}

// The count of bytes written stays in `io` and is dropped, so the caller has only the status to go
// by.
NTSTATUS query(HANDLE file, void* record, std::size_t size, int information_class) {
  IO_STATUS_BLOCK io{};
  return windows_volume::volume.query_information(
      file, &io, record, static_cast<ULONG>(size),
      static_cast<FILE_INFORMATION_CLASS>(information_class));
}

NTSTATUS set(HANDLE file, void* record, std::size_t size, int information_class) {
  IO_STATUS_BLOCK io{};
  return windows_volume::volume.set_information(
      file, &io, record, static_cast<ULONG>(size),
      static_cast<FILE_INFORMATION_CLASS>(information_class));
}

NTSTATUS nt_open(HANDLE root, std::wstring_view name, ULONG lookup, ACCESS_MASK access,
                 ULONG options, owned_handle& opened) {
  // Length is a USHORT counting bytes: 32767 characters make 65534 and fit, but 32768 would make
  // 65536 and wrap to 0.
  if (name.size() * sizeof(wchar_t) > 0xFFFE) return status(0xC0000033);  // name invalid
  UNICODE_STRING object_name;
  object_name.Buffer = const_cast<PWSTR>(name.data());
  object_name.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = root;
  attributes.ObjectName = &object_name;
  attributes.Attributes = lookup;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, so it is added whatever the caller
  // asks; FILE_OPEN fails on a missing name instead of creating it.
  const NTSTATUS result =
      NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll,
                   FILE_OPEN, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // On failure `opened` keeps the handle it had; on success reset() closes that one first.
  if (NT_SUCCESS(result)) opened.reset(handle);
  return result;
}

}  // namespace windows_nt
}  // namespace plenvar
