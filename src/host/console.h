// What the driver needs the host to set up before it says or sweeps anything.
#ifndef PLENVAR_DRIVER_HOST_H_
#define PLENVAR_DRIVER_HOST_H_

#include <atomic>

namespace plenvar {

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

#endif  // PLENVAR_DRIVER_HOST_H_
