// SPDX-License-Identifier: Apache-2.0
#include "fias/FiasInterfaceUnit.h"

#include "fias/FiasLinkUnit.h"
#include "log/LogFileUnit.h"

#include <optional>
#include <tuple>
#include <vector>

namespace {

// Taken in place of an AliveSeconds below 1, and reported as a settings problem.
constexpr int DefaultAliveSeconds = 60;

// Reload compares only the fields listed here; a change to any member of TFiasOptionValues left
// out of this list does not restart the link.
bool SameSettings(const TFiasOptionValues& a, const TFiasOptionValues& b) {
    const auto fields = [](const TFiasOptionValues& v) {
        return std::tie(v.Enabled, v.Host, v.Port, v.AliveSeconds, v.BusySeconds, v.CheckOutTime,
                        v.DefaultBuilding, v.Encoding, v.RoomMap, v.Encoders);
    };
    return fields(a) == fields(b);
}

} // namespace

TFiasInterface::TFiasInterface(TFiasOptionValues settings, const TCardOperations& operations,
                               TEncoderRegistry& encoders, std::string iniFileName)
    : FSettings(std::move(settings)), FOperations(operations), FEncoders(encoders),
      FIniFileName(std::move(iniFileName)) {}

TFiasInterface::~TFiasInterface() {
    Stop();
}

// Does nothing while a link exists. A missing host or a port outside 1 to 65535 leaves the
// interface stopped; a bad AliveSeconds or Encoding is replaced by a default, reported, and the
// link still starts.
void TFiasInterface::Start(TInfoView* infoView) {
    const auto tell = [infoView](const std::string& line) {
        WriteLog(line);
        if (infoView != nullptr) {
            infoView->AddLine(line);
        }
    };
    const auto showState = [infoView](const std::string& state) {
        if (infoView != nullptr) {
            infoView->ShowLinkState(state);
        }
    };
    if (FLink != nullptr) {
        return;
    }
    if (FSettings.Host.empty() || FSettings.Port <= 0 || FSettings.Port > 65535) {
        tell("FIAS接口未启动: [FiasOption] Host=" + FSettings.Host +
             ", Port=" + std::to_string(FSettings.Port) + " name no FIAS server");
        showState("FIAS: 未启动");
        return;
    }
    std::vector<std::string> problems;
    int aliveSeconds = FSettings.AliveSeconds;
    if (aliveSeconds < 1) {
        problems.push_back("[FiasOption] AliveSeconds=" + std::to_string(aliveSeconds) + ": below 1; " +
                           std::to_string(DefaultAliveSeconds) + " taken");
        aliveSeconds = DefaultAliveSeconds;
    }

    TFiasLinkSettings linkSettings;
    linkSettings.Host = FSettings.Host;
    // The range check above keeps this narrowing cast exact.
    linkSettings.Port = static_cast<std::uint16_t>(FSettings.Port);
    linkSettings.Alive = std::chrono::seconds(aliveSeconds);
    linkSettings.Version = KORVANE_VERSION;
    linkSettings.RecordFields = TFiasMessageHandler::RecordFields();
    if (const std::optional<TFiasEncoding> encoding = FiasEncodingNamed(FSettings.Encoding)) {
        linkSettings.Encoding = *encoding;
    } else {
        problems.push_back("[FiasOption] Encoding=" + FSettings.Encoding +
                           ": not UTF-8, GB18030 or Windows-1252; UTF-8 taken");
    }

    // The handler answers through the link, the link hands key records to the
    // handler: both exist before the link starts, and the handler stops first.
    FHandler = std::make_unique<TFiasMessageHandler>(
        FSettings, FOperations, FEncoders,
        [this](const TFiasRecord& answer, std::uint64_t linkId) { return FLink->Send(answer, linkId); },
        problems,
        [infoView](const TActivityRecord& record) {
            if (infoView != nullptr) {
                infoView->AddActivity(record);
            }
        });
    for (const std::string& problem : problems) {
        tell("FIAS设置: " + problem);
    }

    TFiasLinkEvents events;
    events.Info = [infoView](const std::string& line) {
        if (infoView != nullptr) {
            infoView->AddLine(line);
        }
    };
    // The raw handler pointer in the event functions stays valid because Stop stops and resets the
    // link before it resets the handler.
    TFiasMessageHandler* handler = FHandler.get();
    events.KeyRecord = [handler](const TFiasRecord& record, std::uint64_t linkId) {
        handler->HandleKeyRecord(record, linkId);
    };
    events.UnreadableKeyRecord = [handler](const TFiasRecord& readable, const std::string& problem,
                                           std::uint64_t linkId) {
        handler->HandleUnreadableRecord(readable, problem, linkId);
    };
    events.LinkStarted = [handler](std::uint64_t linkId) { handler->LinkStarted(linkId); };
    events.LinkLost = [handler](std::uint64_t linkId) { handler->LinkLost(linkId); };
    const std::string peer = FiasServerName(FSettings.Host, FSettings.Port);
    events.State = [this, showState, peer](TFiasLinkState state) {
        // FLinkStarted is true only in the Started state and false after any other state change.
        FLinkStarted = state == TFiasLinkState::Started;
        switch (state) {
        case TFiasLinkState::Disconnected:
            showState("FIAS: 未连接 " + peer);
            break;
        case TFiasLinkState::Connected:
            showState("FIAS: 正在建立链路 " + peer);
            break;
        case TFiasLinkState::Started:
            showState("FIAS: 已连接 " + peer);
            break;
        }
    };
    showState("FIAS: 未连接 " + peer);
    FLink = std::make_unique<TFiasLink>(std::move(linkSettings), std::move(events));
    FLink->Start();
}

// Calling it again, or on an interface that never started, only clears FLinkStarted, since both
// pointers are then null.
void TFiasInterface::Stop() {
    // Running requests finish and their answers go out; then the link closes.
    if (FHandler != nullptr) {
        FHandler->Stop();
    }
    if (FLink != nullptr) {
        FLink->Stop();
    }
    FLink.reset();
    FHandler.reset();
    FLinkStarted = false;
}

// Nothing happens without an ini file name or when the compared settings are unchanged; otherwise
// the link always stops, starts again only when Enabled, and when disabled the shown link state is
// cleared.
void TFiasInterface::Reload(TInfoView* infoView, const TSysOptionValues& /*system*/) {
    if (FIniFileName.empty()) {
        return;
    }
    TFiasOptionValues settings = LoadFiasOption(FIniFileName);
    if (SameSettings(settings, FSettings)) {
        return;
    }
    const std::string line = settings.Enabled ? "重新读取设置: FIAS设置已改变, FIAS接口以新设置重新启动"
                                              : "重新读取设置: [FiasOption] Enabled=0, FIAS接口已停止";
    WriteLog(line);
    if (infoView != nullptr) {
        infoView->AddLine(line);
    }
    Stop();
    FSettings = std::move(settings);
    if (FSettings.Enabled) {
        Start(infoView);
    } else if (infoView != nullptr) {
        infoView->ShowLinkState({});
    }
}

// Gives null when FIAS is disabled at start-up; an interface made here keeps the ini file name, so
// Reload can later restart or stop it.
std::unique_ptr<TFiasInterface> CreateFiasInterface(const std::string& iniFileName,
                                                    const TCardOperations& operations,
                                                    TEncoderRegistry& encoders) {
    TFiasOptionValues settings = LoadFiasOption(iniFileName);
    if (!settings.Enabled) {
        return nullptr;
    }
    return std::make_unique<TFiasInterface>(std::move(settings), operations, encoders, iniFileName);
}
