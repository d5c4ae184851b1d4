/*
 * Gives this host's fixed answers: null, an unchanged path, an empty string and 300.
 */
#include "testing/host_cases.h"

namespace plenvar::testing {

const char* why_no_links() { return nullptr; }

boost::filesystem::path long_form(boost::filesystem::path path) { return path; }

std::string use_volume_profile_from_environment() { return {}; }

int reopen_chain_depth() { return 300; }

}  // namespace plenvar::testing
