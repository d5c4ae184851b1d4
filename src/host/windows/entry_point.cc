// The process's entry point, built into the executable rather than the
// host's library: the one call from the host up to the driver, which
// console.h declares and the driver defines. wmain, so that the arguments
// arrive in UTF-16 as typed (the executables link with -municode).
#include "host/console.h"

int wmain(int argc, wchar_t** argv) { return plenvar::run_tool(argc, argv); }
