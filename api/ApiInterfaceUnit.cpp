// SPDX-License-Identifier: Apache-2.0
#include "api/ApiInterfaceUnit.h"

#include "api/HttpServerUnit.h"
#include "log/LogFileUnit.h"
#include "net/ListenerOptionsUnit.h"

#include <stdexcept>
#include <tuple>

namespace {

// A whole number of a setting that must lie in [low, high].
std::int32_t Checked(const char* key, std::int32_t value, std::int32_t low, std::int32_t high) {
    // For example, Port=70000 throws "[ApiOption] Port=70000: not 1 to 65535". The exception
    // leaves the constructor before any handler or server is built.
    if (value < low || value > high) {
        throw std::invalid_argument(std::string("[ApiOption] ") + key + "=" + std::to_string(value) +
                                    ": not " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
}

bool SameSettings(const TApiOptionValues& a, const TApiOptionValues& b) {
    // These are the settings the constructor uses. A change to any of them is reported by Reload
    // as needing a restart.
    const auto fields = [](const TApiOptionValues& v) {
        return std::tie(v.Enabled, v.ListenAddress, v.Port, v.CertFile, v.KeyFile, v.ReadTimeoutSeconds,
                        v.MaxBodyBytes);
    };
    return fields(a) == fields(b);
}

THttpServerOptions AccessOf(const TSysOptionValues& system) {
    // The same peers and limits as the XML listener's port.
    const TListenerOptions listener = ListenerOptionsOf(system);
    // Only the peer list and the connection limits come from the system settings. The listen
    // address, port, TLS files and limits are added by the constructor.
    THttpServerOptions access;
    access.AllowedPeers = listener.AllowedPeers;
    access.MaxConnections = listener.MaxConnections;
    access.MaxConnectionsPerPeer = listener.MaxConnectionsPerPeer;
    access.Report = listener.Report;
    return access;
}

} // namespace

TApiInterface::TApiInterface(const TApiOptionValues& settings, const THttpServerOptions& access,
                             TApiEnvironment environment, std::string iniFileName)
    : FSettings(settings), FIniFileName(std::move(iniFileName)) {
    THttpServerOptions options = access;
    options.ListenAddress = settings.ListenAddress;
    options.Port = static_cast<std::uint16_t>(Checked("Port", settings.Port, 1, 65535));
    options.CertFile = settings.CertFile;
    options.KeyFile = settings.KeyFile;
    options.ReadTimeout =
        std::chrono::seconds(Checked("ReadTimeoutSeconds", settings.ReadTimeoutSeconds, 1, 3600));
    // The body limit lies between 1 KiB and 16 MiB.
    options.MaxBodyBytes =
        static_cast<std::size_t>(Checked("MaxBodyBytes", settings.MaxBodyBytes, 1024, 16 * 1024 * 1024));

    // Rows go to the window once it has started the service.
    auto activity = environment.Activity;
    // The wrapper holds this. Rows produced before Start set FInfoView go only to the given
    // callback.
    environment.Activity = [this, activity](const TActivityRecord& record) {
        if (activity) {
            activity(record);
        }
        if (FInfoView != nullptr) {
            FInfoView->AddActivity(record);
        }
    };
    FHandler = std::make_unique<TApiHandler>(std::move(environment), FProblems);
    // The server's handler holds a raw pointer to FHandler, so FHandler must stay alive while the
    // server runs.
    FServer = std::make_unique<THttpServer>(
        [handler = FHandler.get()](const THttpRequest& request) { return handler->Handle(request); },
        options);
    std::string address = settings.ListenAddress;
    if (address.find(':') != std::string::npos) {
        address = "[" + address + "]";
    }
    FAddress = (FServer->Tls() ? "https://" : "http://") + address + ":" + std::to_string(FServer->Port());
}

TApiInterface::~TApiInterface() {
    Stop();
}

void TApiInterface::Start(TInfoView* infoView) {
    FInfoView = infoView;
    const auto tell = [infoView](const std::string& line) {
        WriteLog(line);
        if (infoView != nullptr) {
            infoView->AddLine(line);
        }
    };
    // Settings problems are told before the server starts.
    for (const std::string& problem : FProblems) {
        tell("API设置: " + problem);
    }
    FServer->Start();
    tell("API接口已经启动: " + FAddress);
}

void TApiInterface::Stop() {
    if (FServer != nullptr) {
        FServer->Stop();
    }
}

void TApiInterface::Reload(TInfoView* infoView, const TSysOptionValues& system) {
    // A list that cannot be used was told by the listener's reload; the one in force stays.
    try {
        // The peer list and connection limits apply without a restart. A list that cannot be built
        // is ignored here, and the access in force stays.
        FServer->SetAccess(AccessOf(system));
    } catch (const std::exception&) {
    }
    // The other [ApiOption] settings are only compared, never applied; a change is just reported.
    // With no ini file name, nothing is compared.
    if (FIniFileName.empty() || SameSettings(LoadApiOption(FIniFileName), FSettings)) {
        return;
    }
    const std::string line = "重新读取设置: [ApiOption] 已改变, 需要重新启动Korvane才生效";
    WriteLog(line);
    if (infoView != nullptr) {
        infoView->AddLine(line);
    }
}

std::uint16_t TApiInterface::Port() const {
    return FServer->Port();
}

std::unique_ptr<TApiInterface> CreateApiInterface(const std::string& iniFileName,
                                                  const TSysOptionValues& system,
                                                  TApiEnvironment environment) {
    const TApiOptionValues settings = LoadApiOption(iniFileName);
    // A disabled API gives null. Settings out of range throw from the TApiInterface constructor.
    if (!settings.Enabled) {
        return nullptr;
    }
    return std::make_unique<TApiInterface>(settings, AccessOf(system), std::move(environment), iniFileName);
}
