// What the driver needs the host to set up before it says or sweeps anything.
#ifndef PLENVAR_DRIVER_HOST_H_
#define PLENVAR_DRIVER_HOST_H_

namespace plenvar {

// Makes sure that messages go only where the caller sent them and that a
// message which cannot be written never ends the run; on hosts with wide
// names, makes paths turn into UTF-8 text for messages.
void prepare_host();

}  // namespace plenvar

#endif  // PLENVAR_DRIVER_HOST_H_
