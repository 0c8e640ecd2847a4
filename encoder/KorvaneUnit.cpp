#include "encoder/KorvaneUnit.h"

#include "encoder/EncoderFailureUnit.h"
#include "encoder/Icreader.h"
#include "settings/OptionUnit.h"
#include "shell/LogFileUnit.h"

#include <cstring>
#include <string>

namespace {

// Settings are read at every operation so a change in the settings dialog applies to the next card.
TOptionValues CurrentSettings() {
    return DoorlockSettings != nullptr ? DoorlockSettings->Values() : TOptionValues{};
}

} // namespace

int DaysOfStay(TDateTime checkIn, TDateTime checkOut) {
    return DaysBetween(checkIn, checkOut) + 1;
}

void TKorvane::Beep() {
    BeepAnswered();
}

bool TKorvane::BeepAnswered() {
    return beeps(CurrentSettings().PortName.c_str()) != 0;
}

bool TKorvane::WriteCard(const std::string& /*RegisterId*/, const std::string& BuildingCode,
                         const std::string& FloorCode, const std::string& RoomCode,
                         const std::string& /*GuestName*/, TDateTime CheckInTime, TDateTime /*CheckInTime2*/,
                         TDateTime CheckOutTime, TDateTime /*CheckOutTime2*/, bool /*IsCopy*/,
                         std::int64_t& CardNo) {
    FLastFailure = {};
    OpenPort();
    const bool beepAnswered = BeepAnswered();
    const TOptionValues settings = CurrentSettings();
    const std::string days = std::to_string(DaysOfStay(CheckInTime, CheckOutTime));
    const char* composed =
        setword("3", "0", "0", settings.LLock ? "1" : "0", "1", BuildingCode.c_str(), FloorCode.c_str(),
                RoomCode.c_str(), days.c_str(), settings.AgentNum.c_str(), settings.HotelNum.c_str(), "1",
                settings.Password.c_str());
    // The driver owns the composed text only until its next call.
    const std::string cardText = composed != nullptr ? std::string(composed) : std::string();
    if (!writeblock(settings.PortName.c_str(), cardText.c_str())) {
        WriteLog("写卡失败");
        if (cardText.empty())
            FLastFailure = CheckCardValues({{"楼号", BuildingCode},
                                            {"楼层", FloorCode},
                                            {"房号", RoomCode},
                                            {"代理商号", settings.AgentNum},
                                            {"酒店号", settings.HotelNum},
                                            {"锁系统密码", settings.Password}},
                                           {"代理商号", "酒店号"});
        if (cardText.empty() && !FLastFailure)
            FLastFailure = {TFailureKind::CompositionRejected, "数值超出范围"};
        if (!FLastFailure)
            FLastFailure = DiagnoseEncoderFailure(settings.PortName, beepAnswered, true);
        return false;
    }
    const TDateTimeParts checkIn = DecodeDateTime(CheckInTime);
    // Throws EConvertError when the room texts do not form a 64-bit number; the card is already written.
    const std::int64_t cardNo =
        IssuedCardNo(BuildingCode, FloorCode, RoomCode, checkIn.Year, checkIn.Month, checkIn.Day);
    CardNo = cardNo;
    WriteLog("写卡成功,卡号为:" + std::to_string(cardNo));
    return true;
}

bool TKorvane::ReadCard(std::int64_t& CardNo) {
    FLastFailure = {};
    OpenPort();
    const bool beepAnswered = BeepAnswered();
    const TOptionValues settings = CurrentSettings();
    char buffer[ICREADER_BLOCK_BUFFER] = {};
    if (!readblock(settings.PortName.c_str(), buffer)) {
        WriteLog("读卡失败");
        FLastFailure = DiagnoseEncoderFailure(settings.PortName, beepAnswered, false);
        return false;
    }
    // strnlen: a foreign driver that leaves no terminator still cannot make us read past the buffer.
    const std::string cardText(buffer, strnlen(buffer, sizeof buffer));
    const std::int64_t cardNo = ReadCardNo(cardText);
    CardNo = cardNo;
    WriteLog("读卡成功,卡号为:" + std::to_string(cardNo));
    return true;
}
