// SPDX-License-Identifier: Apache-2.0
#include "member/IniMemberUnit.h"

#include "base/DataFolderUnit.h"
#include "base/OperatorDialogUnit.h"
#include "settings/IniFileUnit.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* CardSection = "MemberCard";

struct TReadTexts {
    std::string CardNo;
    std::string Password;
    std::string ExpireDate;
    std::string GuestName;
    std::string Score;
};

// Out texts of ReadCard, one set per calling thread: a connection thread copies
// its texts after the call while another thread may already be reading.
thread_local TReadTexts ReadTexts;

// A line break inside a value would start a new line of the card file, so a
// PMS text could set keys of its own choosing (the score, say).
bool FitsOnOneLine(const char* text) {
    return text == nullptr || std::string_view(text).find_first_of("\r\n") == std::string_view::npos;
}

} // namespace

std::string DefaultMemberCardFileName() {
    return DataFolder() + "MemberCard.ini";
}

TIniMember::TIniMember(std::string fileName) : FFileName(std::move(fileName)) {}

bool TIniMember::CardPresent() const {
    std::error_code error;
    return std::filesystem::is_regular_file(FFileName, error);
}

void TIniMember::ShowOptions() {
    ShowOperatorMessage("会员卡模拟设备: 卡片取自文件\n" + FFileName +
                        "\n(节 [MemberCard]: CardNo, Password, ExpireDate, GuestName, Score, Channel; "
                        "文件不存在即没有卡)\n"
                        "模拟设备没有串口和蜂鸣器: 打开串口、关闭串口和 Beep 不做任何操作。");
}

// There is no serial port and no buzzer to drive: these succeed without doing
// anything, as ShowOptions tells the operator.
bool TIniMember::OpenPort() {
    return true;
}

bool TIniMember::ClosePort() {
    return true;
}

void TIniMember::Beep() {}

bool TIniMember::WriteCard(const char* CardNo, const char* Text2, const char* Text3, const char* Text4,
                           std::int32_t Channel) {
    const std::lock_guard lock(FLock);
    if (!CardPresent() || !FitsOnOneLine(CardNo) || !FitsOnOneLine(Text2) || !FitsOnOneLine(Text3) ||
        !FitsOnOneLine(Text4)) {
        return false;
    }
    const TIniFile ini(FFileName);
    try {
        ini.WriteString(CardSection, "CardNo", CardNo != nullptr ? CardNo : "");
        ini.WriteString(CardSection, "Password", Text2 != nullptr ? Text2 : "");
        ini.WriteString(CardSection, "ExpireDate", Text3 != nullptr ? Text3 : "");
        ini.WriteString(CardSection, "GuestName", Text4 != nullptr ? Text4 : "");
        ini.WriteInteger(CardSection, "Channel", Channel);
    } catch (const EIniWriteError&) {
        return false;
    }
    return true;
}

bool TIniMember::ReadCard(bool /*Flag*/, const char*& CardNo, const char*& Password, const char*& ExpireDate,
                          const char*& GuestName, const char*& Score, std::int32_t /*Channel*/) {
    const std::lock_guard lock(FLock);
    if (!CardPresent()) {
        return false;
    }
    const TIniFile ini(FFileName);
    TReadTexts& texts = ReadTexts;
    texts.CardNo = ReadDeviceString(ini, CardSection, "CardNo");
    texts.Password = ReadDeviceString(ini, CardSection, "Password");
    texts.ExpireDate = ReadDeviceString(ini, CardSection, "ExpireDate");
    texts.GuestName = ReadDeviceString(ini, CardSection, "GuestName");
    texts.Score = ReadDeviceString(ini, CardSection, "Score");
    CardNo = texts.CardNo.c_str();
    Password = texts.Password.c_str();
    ExpireDate = texts.ExpireDate.c_str();
    GuestName = texts.GuestName.c_str();
    Score = texts.Score.c_str();
    return true;
}
