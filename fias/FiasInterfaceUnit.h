// SPDX-License-Identifier: Apache-2.0
#pragma once
// The FIAS key interface as the window runs it beside the XML listener: the link
// to the PMS's FIAS server and the handler of its key records, from the
// settings [FiasOption], [FiasRoomMap] and [FiasEncoders].

#include "fias/FiasMessageHandlerUnit.h"
#include "net/SideServiceUnit.h"
#include "settings/FiasOptionUnit.h"

#include <atomic>
#include <memory>
#include <string>

class TFiasLink;

class TFiasInterface : public TSideService {
public:
    // The card operations and encoders are the server's (not owned); iniFileName: where
    // Reload reads the settings again (empty: Reload keeps them).
    TFiasInterface(TFiasOptionValues settings, const TCardOperations& operations, TEncoderRegistry& encoders,
                   std::string iniFileName = {});
    ~TFiasInterface() override; // Stop()

    void Start(TInfoView* infoView) override;
    void Stop() override;
    // Settings that changed: the interface stops (running requests finish and answer)
    // and starts again with them; [FiasOption] Enabled=0 leaves it stopped.
    void Reload(TInfoView* infoView, const TSysOptionValues& system) override;
    // The link to the PMS has started (LS answered); any thread.
    bool LinkStarted() const { return FLinkStarted; }

private:
    TFiasOptionValues FSettings;
    const TCardOperations& FOperations;
    TEncoderRegistry& FEncoders;
    const std::string FIniFileName;
    std::unique_ptr<TFiasLink> FLink;
    std::unique_ptr<TFiasMessageHandler> FHandler;
    std::atomic<bool> FLinkStarted{false};
};

// The interface the settings file asks for, or nothing when [FiasOption] Enabled is not 1.
std::unique_ptr<TFiasInterface> CreateFiasInterface(const std::string& iniFileName,
                                                    const TCardOperations& operations,
                                                    TEncoderRegistry& encoders);
