// SPDX-License-Identifier: Apache-2.0
#include "settings/OptionUnit.h"

#include "settings/InitialPasswordsUnit.h"
#include "settings/SettingKeysUnit.h"

#include <mutex>

namespace {

// The two spellings matter only for writing: names match without regard to case.
constexpr const char* Section = "DoorlockOption";
constexpr const char* SectionCardNo = "DoorLockOption";

// Every key once, in the order Save writes them.
template <class TKeys, class TValues> void OptionKeys(const TKeys& keys, TValues& v) {
    keys.Text(Section, "PortName", v.PortName, "COM1");
    keys.Text(Section, "Password", v.Password, InitialLockPassword);
    keys.Text(Section, "AgentNum", v.AgentNum, "");
    keys.Text(Section, "HotelNum", v.HotelNum, "");
    keys.Bool(Section, "LLock", v.LLock, false);
    keys.Integer(SectionCardNo, "CurrentCardNo", v.CurrentCardNo, 1);
}

} // namespace

void TOption::Load() {
    SetValues(Read());
}

TOptionValues TOption::Read() const {
    TOptionValues values;
    OptionKeys(TIniKeyReader(FFileName, TSettingRule::Fallback), values);
    return values;
}

void TOption::Save() const {
    const TOptionValues values = Values();
    OptionKeys(TIniKeyWriter(FFileName), values);
}

TOptionValues TOption::Values() const {
    std::shared_lock lock(FLock);
    return FValues;
}

void TOption::SetValues(const TOptionValues& values) {
    std::unique_lock lock(FLock);
    FValues = values;
}
