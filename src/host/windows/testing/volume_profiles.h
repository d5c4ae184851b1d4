// Volumes of other kinds than the one the tests run on, for the Windows
// layer: each makes its volume calls (host/windows/volume.h) answer as that
// kind of volume does, so that the tests under Wine, which answers every
// call as NTFS would, meet what FAT drives and shares answer.
#ifndef PLENVAR_HOST_WINDOWS_TESTING_VOLUME_PROFILES_H_
#define PLENVAR_HOST_WINDOWS_TESTING_VOLUME_PROFILES_H_

#include <string>

namespace plenvar::testing {

// "fat": as Microsoft's FastFAT sample answers (filesys/fastfat/fileinfo.c,
// FatCommonQueryInformation and FatCommonSetInformation): Basic, Standard
// (one link, always), Internal, Ea, Position, Name, NormalizedName,
// AlternateName, NetworkOpen and All are answered, Basic, Disposition,
// Rename, Position, Allocation, EndOfFile and ValidDataLength are set, and
// every other class is "invalid parameter": no FileAttributeTagInformation,
// no FileIdInformation, no POSIX deletion.
// "ids-ignored": FileIdInformation answers an ID of all zeros, which MS-FSCC
// 2.1.10 says means "not supported"; "ids-ignored-index": the 64-bit index
// is 0 as well (2.1.9).
// "ntfs", or "": the volume as Wine answers, every class.
// Throws std::invalid_argument for any other name.
void use_volume_profile(const std::string& name);

// use_volume_profile_from_environment(), in testing/host_cases.h, takes the
// profile that PLENVAR_VOLUME_PROFILE names.

}  // namespace plenvar::testing

#endif  // PLENVAR_HOST_WINDOWS_TESTING_VOLUME_PROFILES_H_
