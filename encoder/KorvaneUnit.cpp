// SPDX-License-Identifier: Apache-2.0
#include "encoder/KorvaneUnit.h"

#include "base/OperatorAlarmUnit.h"
#include "base/OperatorDialogUnit.h"
#include "devices/Icreader.h"
#include "encoder/EncoderFailureUnit.h"
#include "log/LogFileUnit.h"
#include "settings/OptionUnit.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// A card as it comes from the factory: every byte zero.
const std::string BlankCardText(64, '0');

const char* const EncoderBusyAlarm = "encoder-busy";
const char* const EncoderSilentAlarm = "encoder-silent";

// What the driver's errno says of a failed read or write, told to the operator once
// per spell; any answer from the encoder ends both spells.
void NoteEncoderResult(const std::string& port, bool succeeded, int error) {
    if (!succeeded && error == EBUSY) {
        RaiseOperatorAlarm(EncoderBusyAlarm, "编码器端口被其他程序占用，读写卡失败: " + port);
    } else {
        ClearOperatorAlarm(EncoderBusyAlarm, "编码器端口已释放: " + port);
    }
    if (!succeeded && error == ETIMEDOUT) {
        RaiseOperatorAlarm(EncoderSilentAlarm, "编码器没有及时应答: " + port);
    } else if (succeeded || error == ENOMEDIUM || error == EIO) {
        ClearOperatorAlarm(EncoderSilentAlarm, "编码器恢复应答: " + port);
    }
}

} // namespace

int DaysOfStay(TDateTime checkIn, TDateTime checkOut) {
    return DaysBetween(checkIn, checkOut) + 1;
}

TOptionValues TKorvane::Settings() const {
    return FSettings != nullptr ? FSettings->Values() : TOptionValues{};
}

std::string TKorvane::PortName() const {
    return FPortName.empty() ? Settings().PortName : FPortName;
}

// The settings dialog is the shell's (its kind table sets the hook), so the device
// links no widgets.
void TKorvane::ShowOptions() {
    ShowDeviceOptions();
}

void TKorvane::Beep() {
    BeepAnswered();
}

bool TKorvane::BeepAnswered() {
    return beeps(PortName().c_str()) != 0;
}

bool TKorvane::WriteCard(const std::string& /*RegisterId*/, const std::string& BuildingCode,
                         const std::string& FloorCode, const std::string& RoomCode,
                         const std::string& /*GuestName*/, TDateTime CheckInTime, TDateTime /*CheckInTime2*/,
                         TDateTime CheckOutTime, TDateTime /*CheckOutTime2*/, bool /*IsCopy*/,
                         std::int64_t& CardNo) {
    FLastFailure = {};
    OpenPort();
    const bool beepAnswered = BeepAnswered();
    const TOptionValues settings = Settings();
    const std::string days = std::to_string(DaysOfStay(CheckInTime, CheckOutTime));
    const char* composed =
        setword("3", "0", "0", settings.LLock ? "1" : "0", "1", BuildingCode.c_str(), FloorCode.c_str(),
                RoomCode.c_str(), days.c_str(), settings.AgentNum.c_str(), settings.HotelNum.c_str(), "1",
                settings.Password.c_str());
    // The driver owns the composed text only until its next call.
    const std::string cardText = composed != nullptr ? std::string(composed) : std::string();
    const std::string port = PortName();
    errno = 0;
    const bool written = writeblock(port.c_str(), cardText.c_str()) != 0;
    const int error = errno;
    NoteEncoderResult(port, written, error);
    if (!written) {
        // The driver could not tell whether the card was written: say so rather than guess.
        if (error == ETIMEDOUT) {
            WriteLog("写卡结果未知: 编码器未及时应答，无法确认卡是否已写入");
        }
        WriteLog("写卡失败");
        if (cardText.empty()) {
            FLastFailure = CheckCardValues({{"楼号", BuildingCode},
                                            {"楼层", FloorCode},
                                            {"房号", RoomCode},
                                            {"代理商号", settings.AgentNum},
                                            {"酒店号", settings.HotelNum},
                                            {"锁系统密码", settings.Password}},
                                           {"代理商号", "酒店号"});
        }
        if (cardText.empty() && !FLastFailure) {
            FLastFailure = {TFailureKind::CompositionRejected, "数值超出范围"};
        }
        if (!FLastFailure) {
            FLastFailure = DiagnoseEncoderFailure(port, error, beepAnswered, true);
        }
        if (error == ETIMEDOUT) {
            FLastFailure.Kind = TFailureKind::WriteUnanswered; // the same words, but a card may be written
        }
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

bool TKorvane::ReadCardText(std::string& cardText) {
    FLastFailure = {};
    OpenPort();
    const bool beepAnswered = BeepAnswered();
    char buffer[ICREADER_BLOCK_BUFFER] = {};
    const std::string port = PortName();
    errno = 0;
    const bool read = readblock(port.c_str(), buffer) != 0;
    const int error = errno;
    NoteEncoderResult(port, read, error);
    if (!read) {
        WriteLog("读卡失败");
        FLastFailure = DiagnoseEncoderFailure(port, error, beepAnswered, false);
        return false;
    }
    // strnlen: a foreign driver that leaves no terminator still cannot make us read past the buffer.
    cardText.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
}

bool TKorvane::ReadCard(std::int64_t& CardNo) {
    std::string cardText;
    if (!ReadCardText(cardText)) {
        return false;
    }
    const std::int64_t cardNo = ReadCardNo(cardText);
    CardNo = cardNo;
    WriteLog("读卡成功,卡号为:" + std::to_string(cardNo));
    return true;
}

bool TKorvane::ReadCardContents(TDoorCardContents& Contents) {
    std::string cardText;
    if (!ReadCardText(cardText)) {
        return false;
    }
    // Every field is decoded before anything is reported: a card that does not decode throws here.
    TDoorCardContents contents;
    contents.Blank = cardText.find_first_not_of('0') == std::string::npos;
    contents.CardNo = ReadCardNo(cardText);
    contents.Building = CardBuilding(cardText);
    contents.Floor = CardFloor(cardText);
    contents.Room = CardRoom(cardText);
    const TCardTime checkIn = CardCheckIn(cardText);
    contents.CheckInYear = checkIn.Year;
    contents.CheckInMonth = checkIn.Month;
    contents.CheckInDay = checkIn.Day;
    const TCardTime checkOut = CardCheckOut(cardText);
    contents.CheckOutYear = checkOut.Year;
    contents.CheckOutMonth = checkOut.Month;
    contents.CheckOutDay = checkOut.Day;
    Contents = contents;
    WriteLog("读卡成功,卡号为:" + std::to_string(contents.CardNo));
    return true;
}

bool TKorvane::WriteBlankCard() {
    FLastFailure = {};
    OpenPort();
    const bool beepAnswered = BeepAnswered();
    const std::string port = PortName();
    errno = 0;
    const bool written = writeblock(port.c_str(), BlankCardText.c_str()) != 0;
    const int error = errno;
    NoteEncoderResult(port, written, error);
    if (!written) {
        WriteLog("写卡失败");
        FLastFailure = DiagnoseEncoderFailure(port, error, beepAnswered, true);
        return false;
    }
    // Only a card read back blank proves that the key no longer opens the door.
    std::string cardText;
    if (!ReadCardText(cardText)) {
        return false;
    }
    if (cardText.find_first_not_of('0') != std::string::npos) {
        FLastFailure = {TFailureKind::Refused, "卡读回不是空白卡"};
        return false;
    }
    return true;
}

std::int64_t TKorvane::CardNoOf(const std::string& BuildingCode, const std::string& FloorCode,
                                const std::string& RoomCode, TDateTime CheckInTime) const {
    const TDateTimeParts checkIn = DecodeDateTime(CheckInTime);
    try {
        return IssuedCardNo(BuildingCode, FloorCode, RoomCode, checkIn.Year, checkIn.Month, checkIn.Day);
    } catch (const std::exception&) {
        return 0; // room texts that form no number: WriteCard says so
    }
}
