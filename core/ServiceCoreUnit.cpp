// SPDX-License-Identifier: Apache-2.0
#include "core/ServiceCoreUnit.h"

#include "base/DateTimeUnit.h"
#include "base/FileWriteUnit.h"
#include "base/JournalUnit.h"
#include "base/ServiceNotifyUnit.h"
#include "log/LogFileUnit.h"
#include "net/ListenerOptionsUnit.h"
#include "net/ListenerUnit.h"
#include "net/SideServiceUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/ApiOptionUnit.h"
#include "settings/FiasOptionUnit.h"
#include "settings/SettingReaderUnit.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

// Lines and rows of handlers and side services: standard output (a warning standard
// error) and the observer; rows through the feed.
class TServiceCore::TOutput : public TInfoView {
public:
    explicit TOutput(TActivityFeed& activity) : FActivityFeed(activity) {
        FActivityFeed.SetListener([this](const TActivityRecord& record) {
            const std::shared_lock lock(FObserverLock);
            if (FObserver != nullptr) {
                FObserver->Activity(record);
            }
        });
    }
    ~TOutput() override { FActivityFeed.SetListener({}); }
    TOutput(const TOutput&) = delete;
    TOutput& operator=(const TOutput&) = delete;

    void SetObserver(TServiceObserver* observer) {
        const std::unique_lock lock(FObserverLock);
        FObserver = observer;
    }
    TServiceObserver* Observer() const { return FObserver; }

    void AddLine(const std::string& line) override { Tell(line, false); }
    void AddWarning(const std::string& line) { Tell(line, true); }
    void AddActivity(const TActivityRecord& record) override { FActivityFeed.Post(record); }
    void ShowLinkState(const std::string& state) override {
        const std::shared_lock lock(FObserverLock);
        if (FObserver != nullptr) {
            FObserver->LinkState(state);
        }
    }

private:
    void Tell(const std::string& line, bool warning) {
        {
            // Whole lines, whichever thread tells them.
            const std::lock_guard lock(FPrintLock);
            if (warning) {
                WriteStderrLine(TLinePriority::Warning, line);
            } else {
                std::fprintf(stdout, "%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
        const std::shared_lock lock(FObserverLock);
        if (FObserver != nullptr) {
            FObserver->Line(line);
        }
    }

    TActivityFeed& FActivityFeed;
    std::mutex FPrintLock;
    mutable std::shared_mutex FObserverLock;
    TServiceObserver* FObserver = nullptr;
};

namespace {

// The row of a card written or erased by an operation that ended without its record.
TActivityRecord UnknownOutcomeRow(const TCardIntent& intent) {
    const bool issue = intent.Kind == TCardIntentKind::Issue;
    TActivityRecord row;
    row.Time = intent.Time;
    row.RequestType = !intent.Door.empty() ? intent.Door : issue ? "IssueCard" : "EraseCard";
    row.Room = intent.RoomNo.size() == 6 ? ActivityRoom(intent.RoomNo.substr(0, 2),
                                                        intent.RoomNo.substr(2, 2), intent.RoomNo.substr(4))
                                         : intent.RoomNo;
    row.Result = "结果未知";
    row.CardNo = ActivityCardNo(intent.CardNo);
    row.Reason = issue ? "程序在写卡时中止，卡可能已写入" : "程序在注销卡时中止，卡可能已注销";
    return row;
}

} // namespace

TServiceCore::TServiceCore(const TServiceKind& kind, std::string dataFolder, const std::string& logFolder)
    : FKind(kind), FDataFolder(std::move(dataFolder)),
      FLog(std::make_unique<TLogFile>(DailyLogFileName(logFolder, Now()))), FFormerLog(LogFile),
      FDoorlockSettings(FDataFolder + "Option.ini"), FSystemSettings(FDataFolder + "Option.ini"),
      FActivity(JoinPath(FDataFolder, TActivityFeed::FileName)),
      FOutput(std::make_unique<TOutput>(FActivity)) {
    // The one daily log of the process, for every layer that writes a line.
    LogFile = FLog.get();
    struct TLogBack {
        TServiceCore& Core;
        bool Done = false;
        ~TLogBack() {
            if (!Done) {
                LogFile = Core.FFormerLog;
            }
        }
    } logBack{*this};
    FDoorlockSettings.Load();
    FSystemSettings.Load();
    FEncoderSettings = LoadFiasOption(FDoorlockSettings.FileName());
    if (FKind.CardRecords) {
        TStoreConnection store = StoreConnectionOf(FSystemSettings.Values());
        // The door lock port and every further FIAS or API encoder.
        store.Encoders = 1 + FEncoderSettings.Encoders.size();
        const TSysOptionValues switches = FSystemSettings.Values();
        FStore = StartDoorlockRecordManager(FDataFolder, store,
                                            switches.UseNativeDoorlockDb || switches.SaveDoorlockRecord);
        if (FStore != nullptr) {
            FStore->OnUnknownOutcome(
                [this](const TCardIntent& intent) { FOutput->AddActivity(UnknownOutcomeRow(intent)); });
            // An earlier run's cards without their records, before any new card.
            FStore->ResolveIntents(std::chrono::seconds(2));
        }
    }
    FOperations = std::make_unique<TCardOperations>(&FSystemSettings, FStore.get());
    // Until UseDoorlock gives it a device: every card operation fails as without one. Made
    // here, never on a handler's thread.
    FEncoders = std::make_unique<TEncoderRegistry>(nullptr, TEncoderDeviceFactory{}, &FEncoderSettings,
                                                   FDoorlockSettings.Values().PortName);
    logBack.Done = true;
}

TServiceCore::~TServiceCore() {
    Stop();
    FServices.clear();
    FEncoders.reset();
    if (FDoorlock != nullptr) {
        FDoorlock->ClosePort();
    }
    if (FMember != nullptr) {
        FMember->ClosePort();
    }
    FDoorlock.reset();
    FPolice.reset();
    FMember.reset();
    FOperations.reset();
    FStore.reset();
    LogFile = FFormerLog;
}

std::size_t TServiceCore::CloseStore() {
    return FStore != nullptr ? FStore->Close() : 0;
}

void TServiceCore::MakeParts() {
    FKind.MakeParts(*this);
}

void TServiceCore::UseDoorlock(std::unique_ptr<TBaseDoorlock> device, TEncoderDeviceFactory createEncoder) {
    FDoorlock = std::move(device);
    FEncoders = std::make_unique<TEncoderRegistry>(FDoorlock.get(), std::move(createEncoder),
                                                   &FEncoderSettings, FDoorlockSettings.Values().PortName);
}

void TServiceCore::UsePolice(std::unique_ptr<TBasePolice> device) {
    FPolice = std::move(device);
}

void TServiceCore::UseMember(std::unique_ptr<TBaseMember> device) {
    FMember = std::move(device);
}

void TServiceCore::AddService(std::unique_ptr<TSideService> service) {
    FServices.push_back(std::move(service));
}

TInfoView& TServiceCore::Output() {
    return *FOutput;
}

void TServiceCore::SetObserver(TServiceObserver* observer) {
    FOutput->SetObserver(observer);
    TellListenerState();
}

bool TServiceCore::ListenerActive() const {
    return FListener != nullptr && FListener->Active();
}

std::uint16_t TServiceCore::ListenerPort() const {
    return ListenerActive() ? FListener->Port() : 0;
}

std::string TServiceCore::Start(TStartFailure failure) {
    const bool sayFirst = failure == TStartFailure::KeepsRunning;
    if (sayFirst) {
        FOutput->AddLine(FKind.StartLine);
    }
    if (!FServicesStarted) {
        FServicesStarted = true;
        for (const std::unique_ptr<TSideService>& service : FServices) {
            service->Start(FOutput.get());
        }
    }
    return StartListener(sayFirst ? nullptr : FKind.StartLine);
}

std::string TServiceCore::StartListener(const char* startedLine) {
    const TSysOptionValues settings = FSystemSettings.Values();
    const std::int32_t port = settings.*(FKind.PortNo);
    FListener = std::make_unique<TTcpServer>(
        [this, create = FKind.CreateHandler] { return create(*this, FOutput.get()); });
    bool openToAnyone = false;
    try {
        if (port <= 0 || port > 65535) {
            throw std::out_of_range("Invalid listening port " + std::to_string(port));
        }
        TListenerOptions options = ListenerOptionsOf(settings);
        openToAnyone = options.AllowedPeers.Empty();
        FListener->Start(static_cast<std::uint16_t>(port), std::move(options));
    } catch (const std::exception& error) {
        // Kept, inactive: its stop still says the listener stopped, as operators' tools expect.
        NotifyServiceStatus(error.what());
        TellListenerState();
        return error.what();
    }
    NotifyServiceReady(FListener->Port());
    TellListenerState();
    if (startedLine != nullptr) {
        FOutput->AddLine(startedLine);
    }
    if (openToAnyone) {
        FOutput->AddWarning("Warning: AllowedPeers in [SysOption] of Option.ini is empty, so any host on the "
                            "network can " +
                            std::string(FKind.OpenAccessRisk) + " through port " + std::to_string(port) +
                            ". Add the PMS's address there.");
    }
    return {};
}

void TServiceCore::TellListenerState() {
    TServiceObserver* observer = FOutput->Observer();
    if (observer == nullptr) {
        return;
    }
    if (!ListenerActive()) {
        observer->ListenerState({});
        return;
    }
    const std::string listenAddress = FSystemSettings.Values().ListenAddress;
    std::string address = listenAddress.empty() ? "0.0.0.0" : listenAddress;
    if (address.find(':') != std::string::npos) {
        address = "[" + address + "]";
    }
    observer->ListenerState(address + ":" + std::to_string(FListener->Port()));
}

void TServiceCore::StopListener() {
    if (FListener == nullptr) {
        return;
    }
    FListener->Stop();
    FListener.reset();
    FOutput->AddLine(ListenerStopLine);
    TellListenerState();
}

std::string TServiceCore::RestartListener() {
    // The side services keep running: they read their own settings at start.
    StopListener();
    FOutput->AddLine(FKind.StartLine);
    return StartListener();
}

void TServiceCore::Stop() {
    FOperations->Close();
    struct TReopen {
        TCardOperations& Operations;
        ~TReopen() { Operations.Open(); } // a next Start in this process serves again
    } reopen{*FOperations};
    if (FServicesStarted) {
        for (const std::unique_ptr<TSideService>& service : FServices) {
            service->Stop();
        }
        FServicesStarted = false;
    }
    StopListener();
    // A driver call that outlived its operation's limit still uses the devices; the stop
    // waits for it at most one more limit (its card's intent is on disk already).
    FDeviceCallLate =
        !FOperations->WaitForOverruns(std::chrono::seconds(FSystemSettings.Values().CardOperationTimeout));
}

std::string TServiceCore::Reload() {
    const auto tell = [this](const std::string& line, bool warning) {
        WriteLog(line);
        if (warning) {
            FOutput->AddWarning(line);
        } else {
            FOutput->AddLine(line);
        }
    };
    const std::string kept = "重新读取设置失败, 当前设置不变: Option.ini ";
    const TSysOptionValues before = FSystemSettings.Values();
    // Everything is read before anything is taken: a file that is missing, empty or
    // unreadable (an editor's truncation, a failed copy), or a value of this project's
    // own keys (the network access keys, the FIAS and API sections) that cannot be used,
    // leaves every running setting as it is.
    const std::string fileName = FSystemSettings.FileName();
    std::string problem = SettingsFileProblem(fileName);
    TSysOptionValues after;
    TOptionValues doorlock;
    TListenerOptions access;
    if (problem.empty()) {
        try {
            after = FSystemSettings.Read();
            doorlock = FDoorlockSettings.Read();
            // ListenAddress too, although it takes effect at the next start: that start must not fail.
            access = ListenerOptionsOf(after);
            LoadFiasOption(fileName);
            LoadApiOption(fileName);
        } catch (const std::exception& error) {
            problem = error.what();
        }
    }
    if (!problem.empty()) {
        std::string line = kept + problem;
        tell(line, true);
        return line;
    }
    FSystemSettings.SetValues(after);
    FDoorlockSettings.SetValues(doorlock);
    std::string restart;
    const auto needsRestart = [&](bool changed, const char* key) {
        if (changed) {
            restart += restart.empty() ? key : std::string(", ") + key;
        }
    };
    needsRestart(after.*(FKind.PortNo) != before.*(FKind.PortNo), "the listening port");
    needsRestart(after.ListenAddress != before.ListenAddress, "ListenAddress");
    needsRestart(after.DbConnection != before.DbConnection, "DbConnection");
    if (ListenerActive()) {
        FListener->SetAccess(access);
        if (access.AllowedPeers.Empty() && !before.AllowedPeers.empty()) {
            tell("Warning: AllowedPeers in [SysOption] of Option.ini is empty now, so any host on the "
                 "network can " +
                     std::string(FKind.OpenAccessRisk) + ".",
                 true);
        }
    }
    // Before the side services, which take the encoders from it when they start again.
    FEncoderSettings = LoadFiasOption(FDoorlockSettings.FileName());
    FEncoders->Reload(FEncoderSettings, FDoorlockSettings.Values().PortName);
    for (const std::unique_ptr<TSideService>& service : FServices) {
        // The file may have changed again since it was read above: that service keeps its settings.
        try {
            service->Reload(FOutput.get(), after);
        } catch (const std::exception& error) {
            tell(kept + error.what(), true);
        }
    }
    tell("重新读取设置: Option.ini已重新读取", false);
    if (!restart.empty()) {
        tell("重新读取设置: " + restart + " 已改变, 需要重新启动Korvane才生效", true);
    }
    return {};
}
