// The calls by which the Windows layer asks a volume about a file, lists a
// directory or sets something on a file: what differs from one kind of
// volume to another (FAT and exFAT answer fewer information classes than
// NTFS; a share may give IDs that identify nothing, and says it is remote). The layer makes them
// through this table, which the shipped tool leaves as NT's own calls, so
// that a test can make the volume answer as another kind does.
#ifndef PLENVAR_HOST_WINDOWS_VOLUME_H_
#define PLENVAR_HOST_WINDOWS_VOLUME_H_

#include <windows.h>
#include <winternl.h>

namespace plenvar::windows_volume {

struct calls {
  NTSTATUS(NTAPI* query_information)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  NTSTATUS(NTAPI* set_information)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);
  NTSTATUS(NTAPI* query_directory)(HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, PVOID,
                                   ULONG, FILE_INFORMATION_CLASS, BOOLEAN, PUNICODE_STRING,
                                   BOOLEAN);
  NTSTATUS(NTAPI* query_volume)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FS_INFORMATION_CLASS);
};

// NT's own; a test may change them before a sweep begins, never during one.
extern calls volume;

}  // namespace plenvar::windows_volume

#endif  // PLENVAR_HOST_WINDOWS_VOLUME_H_
