/*
 * Makes the volume under test answer like another kind by replacing entries in the global table
 * windows_volume::volume. The replacement functions forward to the saved original calls and then
 * alter the answer, or refuse the request outright. use_volume_profile builds a new table from the
 * originals each time, so profiles replace one another and do not pile up. The environment variant
 * picks the profile by name for a whole process.
 */
#include "host/windows/testing/volume_profiles.h"
#include "testing/host_cases.h"

#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "host/windows/nt.h"
#include "host/windows/volume.h"

namespace plenvar::testing {
namespace {

using windows_nt::kInvalidDeviceRequest;
using windows_nt::kInvalidParameter;

// The classes by their numbers in MS-FSCC 2.4.
enum : int {
  kBasic = 4, kStandard = 5, kInternal = 6, kEa = 7, kName = 9, kRename = 10, kLink = 11,
  kPosition = 14, kAll = 18, kAllocation = 19, kEndOfFile = 20, kAlternateName = 21,
  kNetworkOpen = 34, kValidDataLength = 39, kNormalizedName = 48, kId = 59,
};

// The volume's own calls, as they were before any profile took their place.
const windows_volume::calls& as_it_is() {
  // Copied on the first call, which use_volume_profile makes before it changes the table. A later
  // copy could hold fat_query itself, which would then call itself without end.
  static const windows_volume::calls original = windows_volume::volume;
  return original;
}

NTSTATUS NTAPI fat_query(HANDLE file, PIO_STATUS_BLOCK io, PVOID record, ULONG size,
                         FILE_INFORMATION_CLASS information_class) {
  switch (static_cast<int>(information_class)) {
    case kStandard: {
      const NTSTATUS status = as_it_is().query_information(file, io, record, size, information_class);
      // FatQueryStandardInfo: "Buffer->NumberOfLinks = 1;"
      if (NT_SUCCESS(status)) static_cast<FILE_STANDARD_INFORMATION*>(record)->NumberOfLinks = 1;
      return status;
    }
    case kBasic: case kInternal: case kEa: case kPosition: case kName: case kNormalizedName:
    case kAlternateName: case kNetworkOpen: case kAll:
      return as_it_is().query_information(file, io, record, size, information_class);
    // Classes not listed, kId among them, are refused before the real volume is asked, which would
    // have answered them.
    default:
      return kInvalidParameter;
  }
}

NTSTATUS NTAPI fat_set(HANDLE file, PIO_STATUS_BLOCK io, PVOID record, ULONG size,
                       FILE_INFORMATION_CLASS information_class) {
  switch (static_cast<int>(information_class)) {
    case kBasic: case windows_nt::kDispositionInformation: case kRename: case kPosition: case kAllocation:
    case kEndOfFile: case kValidDataLength:
      return as_it_is().set_information(file, io, record, size, information_class);
    // FAT has no hard links; the status differs from the one for an unknown class, so a caller can
    // tell the two apart.
    case kLink:
      return kInvalidDeviceRequest;
    default:
      return kInvalidParameter;
  }
}

// The choice is a template parameter because the table holds plain function pointers, which cannot
// carry a captured flag.
template <bool kIndexToo>
NTSTATUS NTAPI ids_ignored_query(HANDLE file, PIO_STATUS_BLOCK io, PVOID record, ULONG size,
                                 FILE_INFORMATION_CLASS information_class) {
  const NTSTATUS status = as_it_is().query_information(file, io, record, size, information_class);
  if (!NT_SUCCESS(status)) return status;
  const int asked = static_cast<int>(information_class);
  if (asked == kId) {
    // The record is an 8-byte volume serial followed by a 16-byte ID; the serial stays valid and
    // the ID alone is blanked.
    std::memset(static_cast<char*>(record) + sizeof(ULONGLONG), 0, 16);  // after the serial
  } else if (kIndexToo && asked == kInternal) {
    std::memset(record, 0, sizeof(LARGE_INTEGER));
  }
  return status;
}

// A share: its device says it is remote (MS-FSCC 2.5.10).
NTSTATUS NTAPI remote_query_volume(HANDLE file, PIO_STATUS_BLOCK io, PVOID record, ULONG size,
                                   FS_INFORMATION_CLASS information_class) {
  const NTSTATUS status = as_it_is().query_volume(file, io, record, size, information_class);
  if (NT_SUCCESS(status) && static_cast<int>(information_class) == windows_nt::kFsDeviceInformation) {
    // Adds the remote flag and keeps the device's other characteristics.
    static_cast<windows_nt::fs_device_information*>(record)->characteristics |=
        windows_nt::kRemoteDevice;
  }
  return status;
}

}  // namespace

void use_volume_profile(const std::string& name) {
  windows_volume::calls calls = as_it_is();
  if (name == "fat") {
    calls.query_information = fat_query;
    calls.set_information = fat_set;
  } else if (name == "ids-ignored") {
    calls.query_information = ids_ignored_query<false>;
  } else if (name == "ids-ignored-index") {
    calls.query_information = ids_ignored_query<true>;
  } else if (name == "remote") {
    calls.query_volume = remote_query_volume;
  } else if (!name.empty() && name != "ntfs") {
    // Thrown before the table is assigned, so an unknown name leaves the current profile in force.
    // "ntfs" and the empty name pass this test and put the original calls back.
    throw std::invalid_argument("no volume profile named " + name);
  }
  windows_volume::volume = calls;
}

std::string use_volume_profile_from_environment() {
  const char* const name = std::getenv("PLENVAR_VOLUME_PROFILE");
  // An unset variable leaves the table alone, whereas one that is set is passed on and returned,
  // and an unknown name throws.
  if (name == nullptr) return {};
  use_volume_profile(name);
  return name;
}

}  // namespace plenvar::testing
