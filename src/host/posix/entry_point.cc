// The process's entry point, built into the executable rather than the
// host's library: the one call from the host up to the driver, which
// console.h declares and the driver defines.
#include "host/console.h"

int main(int argc, char** argv) { return plenvar::run_tool(argc, argv); }
