// SPDX-License-Identifier: Apache-2.0
// The door lock handler end to end: a request as the listener hands it, the
// settings it reads, the check-in time rule on a real room record store in a
// temporary folder, and a fake device that records what it is asked to write.

#include "devices/BaseDoorlockUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "fuzz/FuzzSupport.h"
#include "log/LogFileUnit.h"
#include "records/CardOperationUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/SysOptionUnit.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <fuzzer/FuzzedDataProvider.h>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace {

constexpr std::int64_t DeviceCardNo = 101080715;

class TFakeDoorlock : public TBaseDoorlock {
public:
    bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                   const std::string& FloorCode, const std::string& RoomCode, const std::string& GuestName,
                   TDateTime CheckInTime, TDateTime CheckInTime2, TDateTime CheckOutTime,
                   TDateTime CheckOutTime2, bool /*IsCopy*/, std::int64_t& CardNo) override {
        // Calls counts every device call, so the harness can limit each request to at most one.
        ++Calls;
        // Every text the handler passes to the device must be valid UTF-8, whatever bytes the
        // request held.
        for (const std::string* text : {&RegisterId, &BuildingCode, &FloorCode, &RoomCode, &GuestName}) {
            FUZZ_CHECK(IsValidUtf8(*text), *text);
        }
        for (const TDateTime time : {CheckInTime, CheckInTime2, CheckOutTime, CheckOutTime2}) {
            FUZZ_CHECK(std::isfinite(time), std::to_string(time));
        }
        // The handler passes the same value in both check-in slots and in both check-out slots.
        FUZZ_CHECK(CheckInTime == CheckInTime2 && CheckOutTime == CheckOutTime2, "");
        return Outcome(CardNo);
    }
    bool ReadCard(std::int64_t& CardNo) override {
        ++Calls;
        return Outcome(CardNo);
    }
    bool EraseCard() override {
        ++Calls;
        std::int64_t unused = 0;
        return Outcome(unused);
    }

    int Calls = 0;
    bool Succeed = true;
    bool Raise = false;

private:
    // Raise takes precedence over Succeed. On failure CardNo is left untouched, so a failed call
    // never hands back DeviceCardNo.
    bool Outcome(std::int64_t& cardNo) const {
        if (Raise) {
            throw std::runtime_error("device failure");
        }
        if (Succeed) {
            cardNo = DeviceCardNo;
        }
        return Succeed;
    }
};

std::unique_ptr<TDoorlockRecordManager> StartStore(const testsupport::TTempDataFolder& folder) {
    testsupport::CreateClientDb(folder.File("Client.mdb"));
    return StartDoorlockRecordManager(folder.Path());
}

// Everything a request meets, made once: the store is a real Client.mdb.
struct TWorld {
    // The fixed clock makes any time the handler derives from "now" the same on every run.
    TWorld() {
        LogFile = &Log;
        SetClockForTesting([] { return EncodeDateTime(2008, 7, 15, 9, 5, 7); });
    }
    // The log pointer is cleared before the members are destroyed, so nothing writes through it to
    // a Log that is already gone.
    ~TWorld() {
        SetClockForTesting({});
        LogFile = nullptr;
    }

    testsupport::TTempDataFolder Folder;
    std::unique_ptr<TDoorlockRecordManager> Store = StartStore(Folder);
    TLogFile Log{"/dev/null"}; // every line is formatted and written, none is kept
    TSysOption Settings{Folder.File("Option.ini")};
    const TCardOperations Operations{&Settings, Store.get()};
    TFakeDoorlock Device;
    std::uint64_t Runs = 0;
};

TWorld& World() {
    // Built once, on the first call from LLVMFuzzerInitialize; the store and the device counters
    // then carry over from input to input.
    static TWorld world;
    return world;
}

// Every answer the handler may give.
const std::set<std::string>& Answers() {
    // Each allowed answer is the XML of one fixed response plus the closing NUL that
    // CheckAnswerFraming expects. It is compared byte for byte, trailing spaces in the messages
    // included.
    static const std::set<std::string> answers = [] {
        std::set<std::string> all;
        const struct {
            const char *Code, *Message;
            std::int64_t CardNo;
        } forms[] = {{"200", "发卡成功", DeviceCardNo}, {"500", "发卡失败", 0},
                     {"200", "读卡成功", DeviceCardNo}, {"500", "读卡失败", 0},
                     {"200", "注销卡成功 ", 0},         {"500", "注销卡失败 ", 0}};
        for (const auto& form : forms) {
            TResponse response;
            response.ResultCode = form.Code;
            response.ResultMessage = form.Message;
            response.CardNo = form.CardNo;
            all.insert(ResponseToXml(response) + '\0');
        }
        return all;
    }();
    return answers;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    PreferMemoryTempFolder();
    World();
    Answers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TWorld& world = World();
    FuzzedDataProvider input(data, size);
    // Settings and device behaviour from the input's last bytes, the request from the rest.
    const auto switches = input.ConsumeIntegral<std::uint8_t>();
    TSysOptionValues settings;
    // The bits of switches are read as follows: bit 0 uses the native store, bit 1 saves records,
    // bit 2 makes the device fail, bit 3 makes it throw, and bit 4 leaves no device. For example,
    // switches = 6 saves records and makes the device report failure.
    settings.UseNativeDoorlockDb = (switches & 1) != 0;
    settings.SaveDoorlockRecord = (switches & 2) != 0;
    settings.DelayMinutes = input.ConsumeIntegral<std::int32_t>();
    settings.DelayMinutes2 = input.ConsumeIntegral<std::int32_t>();
    world.Settings.SetValues(settings);
    world.Device.Succeed = (switches & 4) == 0;
    world.Device.Raise = (switches & 8) != 0;
    const TCardEncoder encoder = EncoderOf((switches & 16) != 0 ? nullptr : &world.Device);
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    std::string_view requestBytes;
    // Returning -1 tells libFuzzer to keep this input out of the corpus, because the listener
    // would drop such a request before any handler saw it.
    if (!ListenerRequest(bytes, requestBytes)) {
        return -1;
    }

    testsupport::TRecordingConnection connection;
    const int callsBefore = world.Device.Calls;
    try {
        // A fresh handler is built for each input, so only the store, the settings and the device
        // outlive a request.
        TDoorlockMessageHandler handler(nullptr, world.Operations, encoder);
        handler.HandleMessage(connection, DecodeWireText(requestBytes));
    } catch (const std::exception&) {
        // The listener closes the connection without an answer.
        FUZZ_CHECK(connection.Writes.empty(), connection.Writes.front());
    }
    // A request may reach the device at most once, whatever the switches chose.
    FUZZ_CHECK(world.Device.Calls - callsBefore <= 1, std::to_string(world.Device.Calls - callsBefore));
    FUZZ_CHECK(connection.Writes.size() <= 1, std::to_string(connection.Writes.size()));
    if (!connection.Writes.empty()) {
        CheckAnswerFraming(connection.Writes.front());
        // Every answer the handler writes must be one of the forms built in Answers.
        FUZZ_CHECK(Answers().count(connection.Writes.front()) == 1, connection.Writes.front());
    }
    // Keep the store small over hours of fuzzing.
    if (++world.Runs % 5000 == 0) {
        // Runs counts only inputs that passed ListenerRequest, so the two tables are emptied after
        // each 5000 such inputs.
        testsupport::ExecDb(world.Folder.File("Client.mdb"),
                            "delete from T_Room; delete from T_IssueCardRecord;");
    }
    return 0;
}
