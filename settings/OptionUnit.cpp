#include "settings/OptionUnit.h"

#include "settings/IniFileUnit.h"

#include <mutex>

TOption* DoorlockSettings = nullptr;

namespace {
// The two spellings matter only for writing: names match without regard to case.
constexpr const char* Section = "DoorlockOption";
constexpr const char* SectionCardNo = "DoorLockOption";
} // namespace

void TOption::Load() {
    const TIniFile ini(FFileName);
    TOptionValues v;
    v.PortName = ini.ReadString(Section, "PortName", "COM1");
    v.Password = ini.ReadString(SectionCardNo, "Password", KORVANE_INITIAL_LOCK_PASSWORD);
    v.AgentNum = ini.ReadString(Section, "AgentNum", "");
    v.HotelNum = ini.ReadString(Section, "HotelNum", "");
    v.LLock = ini.ReadBool(Section, "LLock", false);
    v.CurrentCardNo = ini.ReadInteger(SectionCardNo, "CurrentCardNo", 1);
    SetValues(v);
}

void TOption::Save() const {
    const TOptionValues v = Values();
    const TIniFile ini(FFileName);
    ini.WriteString(Section, "PortName", v.PortName);
    ini.WriteString(Section, "Password", v.Password);
    ini.WriteString(Section, "AgentNum", v.AgentNum);
    ini.WriteString(Section, "HotelNum", v.HotelNum);
    ini.WriteBool(Section, "LLock", v.LLock);
    ini.WriteInteger(SectionCardNo, "CurrentCardNo",
                     static_cast<std::int32_t>(static_cast<std::uint32_t>(v.CurrentCardNo)));
}

TOptionValues TOption::Values() const {
    std::shared_lock lock(FLock);
    return FValues;
}

void TOption::SetValues(const TOptionValues& values) {
    std::unique_lock lock(FLock);
    FValues = values;
}
