// What an error from the host means, the same on every host: Boost.System
// maps each system's own codes onto the generic conditions compared here.
#include "host/host_fs.h"

namespace plenvar::host_fs {

bool names_nothing(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::no_such_file_or_directory  // nothing of that name
         || error == errc::not_a_directory         // a component on the way is no directory
         || error == errc::too_many_symbolic_link_levels  // the name goes round in links
         || error == errc::filename_too_long;      // the host rejects the name
}

bool no_longer_as_listed(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  return error == errc::no_such_file_or_directory || error == errc::not_a_directory ||
         error == errc::too_many_symbolic_link_levels;
}

}  // namespace plenvar::host_fs
