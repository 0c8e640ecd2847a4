// SPDX-License-Identifier: Apache-2.0
#pragma once
// Who may connect, from the settings: [SysOption] ListenAddress, AllowedPeers,
// MaxConnections, MaxConnectionsPerPeer and RequestTimeoutSeconds, for the XML
// listener and every other port Korvane opens.

#include "net/ListenerUnit.h"
#include "settings/SysOptionUnit.h"

// A value that cannot be used throws std::invalid_argument naming it. Refusals and
// accept errors go to the daily log.
TListenerOptions ListenerOptionsOf(const TSysOptionValues& settings);
