// SPDX-License-Identifier: Apache-2.0
#pragma once
// A server of one kind with the main window attached, in-process, as the window
// programs run it (shell/StartupUnit.cpp): the service core on a test's data folder
// (its Option.ini written by the test) with the test's devices; the window attaches
// before the core starts, and the core stops before the window goes.

#include "core/ServiceCoreUnit.h"
#include "shell/MainFormUnit.h"

#include <cstdint>
#include <memory>
#include <string>

namespace testsupport {

class TWindowedServer {
public:
    // The kind's core on dataFolder (ending with '/'), which also holds the daily log;
    // the test gives it its devices before Start.
    TWindowedServer(std::int32_t kind, const std::string& dataFolder);
    ~TWindowedServer(); // Stop, then the window, then the core
    TWindowedServer(const TWindowedServer&) = delete;
    TWindowedServer& operator=(const TWindowedServer&) = delete;

    TServiceCore& Core() { return FCore; }
    // Creates the window and starts the core; returns why the listener did not start
    // (empty when it listens).
    std::string Start();
    // The window; only after Start.
    TMainForm& Form() const { return *FForm; }
    // The core's orderly stop, the window still open.
    void Stop() { FCore.Stop(); }
    // The text of the window's log view, once the lines told so far have reached it.
    std::string LogView() const;

private:
    TServiceCore FCore;
    std::unique_ptr<TMainForm> FForm;
};

} // namespace testsupport
