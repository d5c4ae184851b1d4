// The host's console side: the process's entry point, its argument, and what
// the driver needs the host to set up before it says or sweeps anything.
// Each host answers in its console.cc (posix/, windows/), but for the entry
// point, in its entry_point.cc.
#ifndef PLENVAR_HOST_CONSOLE_H_
#define PLENVAR_HOST_CONSOLE_H_

#include <atomic>
#include <optional>

#include <boost/filesystem/path.hpp>

namespace plenvar {

// The driver's own entry point, defined above the host (driver/main.cc).
// The host's (main, or wmain on Windows: <host>/entry_point.cc, built into
// the executable) hands it the process's arguments as they came.
int run_tool(int argc, boost::filesystem::path::value_type** argv);

// The first argument, in the host's own encoding, so that a root whose name
// no narrow code page holds still reaches the filesystem intact; nothing
// when there is none.
std::optional<boost::filesystem::path::string_type> root_argument(
    int argc, boost::filesystem::path::value_type** argv);

// Makes sure that messages go only where the caller sent them, each line in
// one piece, and that a message which cannot be written never ends the run;
// on hosts with wide names, makes paths turn into UTF-8 text for messages.
// From then on an interrupt (Ctrl+C; SIGINT or SIGTERM) asks the run to stop,
// and a second one ends it at once, as the system would have.
void prepare_host();

// True once the run has been asked to stop.
const std::atomic<bool>& stop_requested();

// The exit status of a run that stopped because it was asked to: 128 plus
// the signal's number on POSIX hosts, STATUS_CONTROL_C_EXIT on Windows.
int interrupted_status();

}  // namespace plenvar

#endif  // PLENVAR_HOST_CONSOLE_H_
