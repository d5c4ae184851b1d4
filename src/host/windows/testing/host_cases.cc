#include "testing/host_cases.h"

namespace plenvar::testing {

const char* why_no_links() {
  // Under Wine no link or junction can be made, and a Linux link looks like
  // a plain directory to Windows code.
  return "links and junctions cannot be made under Wine, and a Linux link would look like a "
         "plain directory to Windows code: the link cases run on POSIX hosts only";
}

boost::filesystem::path long_form(boost::filesystem::path path) {
  return boost::filesystem::path(L"\\\\?\\" + path.make_preferred().native());
}

// use_volume_profile_from_environment() is in volume_profiles.cc.

int reopen_chain_depth() { return 60; }

}  // namespace plenvar::testing
