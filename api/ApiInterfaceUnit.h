// SPDX-License-Identifier: Apache-2.0
#pragma once
// The HTTPS JSON API as the window runs it beside the XML listener and the FIAS
// link, from the settings [ApiOption] (the server), [SysOption] AllowedPeers,
// MaxConnections and MaxConnectionsPerPeer (who may connect, as to every port)
// and the FIAS interface's encoders and room map.

#include "api/ApiHandlerUnit.h"
#include "net/SideServiceUnit.h"
#include "settings/ApiOptionUnit.h"
#include "settings/SysOptionUnit.h"

#include <memory>
#include <string>

class THttpServer;

class TApiInterface : public TSideService {
public:
    // Checks the settings and binds the port; throws std::invalid_argument or
    // std::system_error (with the setting named) when that cannot be done.
    // iniFileName: where Reload reads [ApiOption] again (empty: Reload keeps it).
    TApiInterface(const TApiOptionValues& settings, const THttpServerOptions& access,
                  TApiEnvironment environment, std::string iniFileName = {});
    ~TApiInterface() override; // Stop()

    void Start(TInfoView* infoView) override;
    void Stop() override;
    // Who may connect is taken at once; a changed [ApiOption] needs a restart (its
    // port, certificate and limits are the server's own), which a line says.
    void Reload(TInfoView* infoView, const TSysOptionValues& system) override;

    std::uint16_t Port() const;

private:
    TInfoView* FInfoView = nullptr; // set before the server starts; the handler's rows go there
    std::vector<std::string> FProblems;
    std::unique_ptr<TApiHandler> FHandler;
    std::unique_ptr<THttpServer> FServer;
    std::string FAddress;
    const TApiOptionValues FSettings;
    const std::string FIniFileName;
};

// The API the settings file asks for, or nothing when [ApiOption] Enabled is not 1;
// who may connect comes from system ([SysOption] AllowedPeers and the connection
// limits). A setting that cannot be used, or a port that cannot be bound, throws:
// a start-up error, as the listener's are.
std::unique_ptr<TApiInterface> CreateApiInterface(const std::string& iniFileName,
                                                  const TSysOptionValues& system,
                                                  TApiEnvironment environment);
