#include "driver/host.h"

#include <locale>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>

namespace plenvar {

void prepare_host() {
  // Names stay wide on their way to the filesystem; only messages turn them
  // into narrow text, and UTF-8 holds every name, where the ANSI code page
  // would lose those outside it.
  boost::filesystem::path::imbue(
      std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
}

}  // namespace plenvar
