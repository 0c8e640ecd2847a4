#include "settings/SysOptionUnit.h"

#include "settings/IniFileUnit.h"
#include "settings/PasswordUnit.h"

#include <algorithm>
#include <mutex>

TSysOption* SystemSettings = nullptr;

namespace {
constexpr const char* SysSection = "SysOption";
constexpr const char* DoorlockSection = "DoorlockOption";
} // namespace

void TSysOption::Load() {
    const TIniFile ini(FFileName);
    TSysOptionValues v;
    v.Password = ini.ReadString(SysSection, "Password", KORVANE_INITIAL_ADMIN_PASSWORD);
    v.DoorlockPortNo = ini.ReadInteger(SysSection, "DoorlockPortNo", 8886);
    v.PolicePortNo = ini.ReadInteger(SysSection, "PolicePortNo", 8885);
    v.MemberPortNo = ini.ReadInteger(SysSection, "MemberPortNo", 8883);
    v.ScanPortNo = ini.ReadInteger(SysSection, "ScanPortNo", 8881);
    v.DelayMinutes = ini.ReadInteger(DoorlockSection, "DelayMinutes", 0);
    v.DelayMinutes2 = ini.ReadInteger(DoorlockSection, "DelayMinutes2", 0);
    v.UseNativeDoorlockDb = ini.ReadBool(DoorlockSection, "UseNativeDoorlockDb", false);
    v.SaveDoorlockRecord = ini.ReadBool(DoorlockSection, "SaveDoorlockRecord", false);
    // Limits below one second would mean no limit at all to the server.
    const auto seconds = [&](const char* key, std::int32_t fallback) {
        return std::max<std::int32_t>(ini.ReadInteger(DoorlockSection, key, fallback), 1);
    };
    v.DbConnection = ini.ReadString(DoorlockSection, "DbConnection", "");
    v.DbConnectTimeout = seconds("DbConnectTimeout", v.DbConnectTimeout);
    v.DbStatementTimeout = seconds("DbStatementTimeout", v.DbStatementTimeout);
    v.RoomLockTimeout = seconds("RoomLockTimeout", v.RoomLockTimeout);
    SetValues(v);
}

void TSysOption::Save() const {
    const TSysOptionValues v = Values();
    const TIniFile ini(FFileName);
    ini.WriteString(SysSection, "Password", v.Password);
    ini.WriteInteger(SysSection, "DoorlockPortNo", v.DoorlockPortNo);
    ini.WriteInteger(SysSection, "PolicePortNo", v.PolicePortNo);
    ini.WriteInteger(SysSection, "MemberPortNo", v.MemberPortNo);
    ini.WriteInteger(SysSection, "ScanPortNo", v.ScanPortNo);
    ini.WriteInteger(DoorlockSection, "DelayMinutes", v.DelayMinutes);
    ini.WriteInteger(DoorlockSection, "DelayMinutes2", v.DelayMinutes2);
    ini.WriteBool(DoorlockSection, "UseNativeDoorlockDb", v.UseNativeDoorlockDb);
    ini.WriteBool(DoorlockSection, "SaveDoorlockRecord", v.SaveDoorlockRecord);
}

TSysOptionValues TSysOption::Values() const {
    std::shared_lock lock(FLock);
    return FValues;
}

void TSysOption::SetValues(const TSysOptionValues& values) {
    std::unique_lock lock(FLock);
    FValues = values;
}

bool TSysOption::CheckAdminPassword(std::string_view entered) const {
    return CheckPassword(entered, Values().Password);
}

void TSysOption::SetAdminPassword(std::string_view newPassword) {
    const std::string stored = HashPassword(newPassword); // slow: not under the lock
    std::unique_lock lock(FLock);
    FValues.Password = stored;
}
