// SPDX-License-Identifier: Apache-2.0
#pragma once
// Readiness and status for systemd (a Type=notify service) through libsystemd's
// sd_notify. Every call does nothing unless NOTIFY_SOCKET is set, so a run
// outside a service manager is unchanged. Safe from any thread; the lock inside
// is a leaf: it may be taken while any other lock is held, and no other lock is
// taken under it.

#include <cstdint>
#include <string>

// READY=1, with the status "Listening on port N". Only once the listener accepts.
void NotifyServiceReady(std::uint16_t port);
// The status line alone, e.g. why the listener could not start.
void NotifyServiceStatus(const std::string& text);
// The status line: the listening port and the result of this card operation with its time.
void NotifyCardOperation(const std::string& result);
// STOPPING=1 when the shutdown begins; sent once, later calls do nothing.
void NotifyServiceStopping();
// RELOADING=1 while the settings are read again (SIGHUP), READY=1 once that is done,
// with the status given (why the settings were not taken) or else the listening port's.
void NotifyServiceReloading();
void NotifyServiceReloaded(const std::string& status = {});
