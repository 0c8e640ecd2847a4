// SPDX-License-Identifier: Apache-2.0
#pragma once
// A service the main window runs beside the listener of its kind, such as a
// link the process keeps to a PMS. The window starts it together with its
// listener (also when the listener cannot start) and stops it before the
// listener; the window knows nothing else of it.

#include "protocol/MessageHandlerUnit.h"
#include "settings/SysOptionUnit.h"

class TSideService {
public:
    TSideService() = default;
    TSideService(const TSideService&) = delete;
    TSideService& operator=(const TSideService&) = delete;
    virtual ~TSideService() = default;

    // Lines for the operator (link up, link lost) go to infoView, from any thread.
    // A service that cannot run says so there and in the daily log; it does not throw.
    virtual void Start(TInfoView* infoView) = 0;
    // Ends the service and waits for its threads.
    virtual void Stop() = 0;
    // The settings file was read again (SIGHUP); system holds its [SysOption] now.
    // The service takes what it safely can and says in infoView what needs a restart.
    virtual void Reload(TInfoView* /*infoView*/, const TSysOptionValues& /*system*/) {}
};
