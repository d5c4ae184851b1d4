// Linked into plenvar_profiled.exe, the tool the tests run under a volume
// profile: it takes the profile from PLENVAR_VOLUME_PROFILE before main runs.
#include "host/windows/testing/volume_profiles.h"
#include "testing/host_cases.h"

namespace {

const std::string profile = plenvar::testing::use_volume_profile_from_environment();

}  // namespace
