// What the tests ask of the host they run on, where hosts differ; each
// host's testing folder answers (host/<host>/testing/host_cases.cc).
#ifndef PLENVAR_TESTING_HOST_CASES_H_
#define PLENVAR_TESTING_HOST_CASES_H_

#include <string>

#include <boost/filesystem/path.hpp>

namespace plenvar::testing {

// Why a test can make no link here, for it to skip with; null where it can.
const char* why_no_links();

// `path` in the form that reaches names past MAX_PATH: the extended-length
// form on Windows, `path` itself elsewhere.
boost::filesystem::path long_form(boost::filesystem::path path);

// The volume profile that PLENVAR_VOLUME_PROFILE names, taken into use by the
// walk in this process: its name, or empty where none is set (always, on a
// host whose volumes the tests cannot profile).
std::string use_volume_profile_from_environment();

// How deep the chain is that the walk's reopening cases build: Wine resolves
// every relative open through the whole path, so the chain is shorter there.
int reopen_chain_depth();

}  // namespace plenvar::testing

#endif  // PLENVAR_TESTING_HOST_CASES_H_
