#pragma once
// Start-up and shutdown of a Korvane process, and the start routines of the kinds.

#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"

#include <functional>
#include <vector>

class TSideService;

struct TStartupOptions {
    bool OpenRecordStore = true; // only the door lock kind uses the room record store
};

// Steps before the start routine (log, settings, record store, window framework),
// then the start routine, then the shutdown steps. An error that escapes is shown
// in a message box and gives exit code 1; otherwise 0. Headless (no display, or
// the offscreen platform) the error only goes to standard error and the run ends
// at once, as it does when the listener cannot start.
int KorvaneMain(int argc, char** argv, const TStartupOptions& options,
                const std::function<void()>& startRoutine);

// Each sets InterfaceKind, stores the device (when given), runs the main window
// modally and destroys it. The door lock kind's window also runs the given
// services beside its listener (not owned).
void RunDoorlockInterface(TBaseDoorlock* device, const std::vector<TSideService*>& services = {});
void RunPoliceInterface(TBasePolice* device);
void RunMemberInterface(TBaseMember* device);
