// SPDX-License-Identifier: Apache-2.0
#include "net/ListenerOptionsUnit.h"

#include "log/LogFileUnit.h"
#include "settings/IniFileUnit.h"

#include <stdexcept>
#include <string>

namespace {

// A count setting of the listener: 0 means no limit, a negative value is refused.
std::size_t ListenerCount(const char* key, std::int32_t value) {
    if (value < 0) {
        throw std::invalid_argument(std::string(key) + " in [SysOption] must be 0 (no limit) or more, not " +
                                    std::to_string(value));
    }
    return static_cast<std::size_t>(value);
}

} // namespace

TListenerOptions ListenerOptionsOf(const TSysOptionValues& settings) {
    TListenerOptions options;
    CheckListenAddress(settings.ListenAddress);
    options.ListenAddress = settings.ListenAddress;
    // A value cut by the settings file could end in a different address.
    if (settings.AllowedPeers.size() >= MaxIniValueBytes) {
        throw std::invalid_argument("AllowedPeers in [SysOption] reaches the " +
                                    std::to_string(MaxIniValueBytes) +
                                    " bytes the settings file gives of a value and may have been cut; list "
                                    "CIDR ranges instead");
    }
    options.AllowedPeers = TPeerList::Parse(settings.AllowedPeers);
    options.MaxConnections = ListenerCount("MaxConnections", settings.MaxConnections);
    options.MaxConnectionsPerPeer = ListenerCount("MaxConnectionsPerPeer", settings.MaxConnectionsPerPeer);
    options.RequestTimeout =
        std::chrono::seconds(ListenerCount("RequestTimeoutSeconds", settings.RequestTimeoutSeconds));
    // Refusals and accept errors go to the daily log, as new lines of their own.
    options.Report = [](const std::string& line) { WriteLog(line); };
    return options;
}
