// SPDX-License-Identifier: Apache-2.0
#pragma once
// A running interface server without any window: the daily log, the settings, the
// store, the device (with the encoders and card operations of the door lock kind),
// the request listener and the side services (the FIAS link, the JSON API), what a
// SIGHUP reloads, readiness and the orderly stop, and the feed of handled requests.
// Built and started the same way for every kind, from its entry in the kind table;
// a view (the operator's window) attaches as an observer and changes nothing of what
// a PMS, the daily log or the store see. No Qt.
//
// Threads: construction, MakeParts, Start, Stop, Reload and RestartListener run on
// one control thread (the program's main thread); handlers run on the listener's
// threads and the side services' own; observers hear from any of them.

#include "core/ActivityFeedUnit.h"
#include "core/KindTableUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "devices/BaseMemberUnit.h"
#include "devices/BasePoliceUnit.h"
#include "protocol/MessageHandlerUnit.h"
#include "records/CardOperationUnit.h"
#include "records/PortEncoderUnit.h"
#include "settings/FiasOptionUnit.h"
#include "settings/OptionUnit.h"
#include "settings/SysOptionUnit.h"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

class TDoorlockRecordManager;
class TLogFile;
class TSideService;
class TTcpServer;

// What a view hears of a running server.
class TServiceObserver {
public:
    virtual ~TServiceObserver() = default;
    // Any thread: a line for the operator (it also went to standard output, a
    // warning to standard error).
    virtual void Line(const std::string& line) = 0;
    // Any thread: the state of a link to a PMS ("FIAS: 已连接 host:port"); empty hides it.
    virtual void LinkState(const std::string& state) = 0;
    // Any thread: one handled request.
    virtual void Activity(const TActivityRecord& record) = 0;
    // The control thread: the listener's address ("0.0.0.0:8886"); empty: not listening.
    virtual void ListenerState(const std::string& address) = 0;
};

class TServiceCore {
public:
    // Opens the daily log in logFolder, reads Option.ini of dataFolder (both end with
    // '/') and, for a kind that keeps card records, starts the store. Throws what
    // ends the start.
    TServiceCore(const TServiceKind& kind, std::string dataFolder, const std::string& logFolder);
    ~TServiceCore(); // Stop(), then the device's port, the store and the log close
    TServiceCore(const TServiceCore&) = delete;
    TServiceCore& operator=(const TServiceCore&) = delete;

    // The kind's parts (ServiceKind::MakeParts); throws what ends the start.
    void MakeParts();
    // What MakeParts gives the core (and a test gives it in its place); before Start.
    // createEncoder: a further encoder port's device.
    void UseDoorlock(std::unique_ptr<TBaseDoorlock> device, TEncoderDeviceFactory createEncoder = {});
    void UsePolice(std::unique_ptr<TBasePolice> device);
    void UseMember(std::unique_ptr<TBaseMember> device);
    void AddService(std::unique_ptr<TSideService> service);

    // What a listener that cannot start does to the run: a window stays open (and says
    // it starts at once), a run without one ends (and says it started only once it has).
    enum class TStartFailure { KeepsRunning, EndsRun };
    // The start line, the side services (whether or not the listener can start) and
    // the listener on the kind's port; readiness for systemd once it listens. Returns
    // why the listener did not start (also told to systemd's status), empty when it listens.
    std::string Start(TStartFailure failure = TStartFailure::KeepsRunning);
    // Nothing new begins: requests that have not begun their card operation are
    // answered as failed at once, the running ones finish and answer; then the side
    // services and the listener stop. Card operations open again for a next Start.
    void Stop();
    // SIGHUP: Option.ini is read again. Who may connect, the side services' settings
    // and every value read per request take effect; a line names what needs a restart.
    // A file that is missing, empty or unreadable, or holds a value of this project's
    // own keys that cannot be used, keeps the running settings: one warning line
    // (standard error, the daily log, the observer), also returned for systemd's status;
    // empty when the file was taken.
    std::string Reload();
    // The listener alone stops and starts again on the settings as they are now.
    // Returns why it did not start, empty when it listens.
    std::string RestartListener();
    // After the last Stop: closes the store; returns the records it could save nowhere.
    std::size_t CloseStore();
    // After Stop: a driver call that outlived its operation's limit still ran when the
    // stop ended; the core must then not be destroyed (EndServerRun).
    bool DeviceCallLate() const { return FDeviceCallLate; }
    // A termination signal: card operations that have not begun end at once (Stop follows).
    void CloseCardOperations() { FOperations->Close(); }

    // One observer at a time (none: nobody); set and cleared on the control thread.
    void SetObserver(TServiceObserver* observer);

    const TServiceKind& Kind() const { return FKind; }
    const std::string& DataFolder() const { return FDataFolder; }
    TOption& DoorlockSettings() { return FDoorlockSettings; }
    TSysOption& SystemSettings() { return FSystemSettings; }
    TDoorlockRecordManager* Store() const { return FStore.get(); }
    const TCardOperations& CardOperations() const { return *FOperations; }
    TEncoderRegistry& Encoders() { return *FEncoders; }
    TBaseDoorlock* Doorlock() const { return FDoorlock.get(); }
    TBasePolice* Police() const { return FPolice.get(); }
    TBaseMember* Member() const { return FMember.get(); }
    // What handlers and side services write their lines and rows to.
    TInfoView& Output();
    TActivityFeed& Activity() { return FActivity; }
    bool ListenerActive() const;
    std::uint16_t ListenerPort() const; // while active

private:
    class TOutput;

    // startedLine: told once the listener listens (none: nothing).
    std::string StartListener(const char* startedLine = nullptr);
    void StopListener();
    void TellListenerState();

    const TServiceKind& FKind;
    const std::string FDataFolder;
    std::unique_ptr<TLogFile> FLog;
    TLogFile* FFormerLog = nullptr; // the process's log before this core's, back at the end
    TOption FDoorlockSettings;
    TSysOption FSystemSettings;
    std::unique_ptr<TDoorlockRecordManager> FStore;
    std::unique_ptr<TCardOperations> FOperations; // with the settings and the store
    std::unique_ptr<TBaseDoorlock> FDoorlock;
    std::unique_ptr<TBasePolice> FPolice;
    std::unique_ptr<TBaseMember> FMember;
    TFiasOptionValues FEncoderSettings;          // the encoders' settings, read at start and each reload
    std::unique_ptr<TEncoderRegistry> FEncoders; // replaced by UseDoorlock, before Start
    TActivityFeed FActivity;
    std::unique_ptr<TOutput> FOutput;
    std::vector<std::unique_ptr<TSideService>> FServices;
    bool FServicesStarted = false;
    bool FDeviceCallLate = false; // Stop: see DeviceCallLate
    std::unique_ptr<TTcpServer> FListener;
};

// The stop line after the listener stopped.
inline constexpr const char* ListenerStopLine = "接口监听服务器已经停止。";
