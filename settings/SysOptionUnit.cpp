// SPDX-License-Identifier: Apache-2.0
#include "settings/SysOptionUnit.h"

#include "settings/InitialPasswordsUnit.h"
#include "settings/PasswordUnit.h"
#include "settings/SettingKeysUnit.h"

#include <algorithm>
#include <mutex>

namespace {

constexpr const char* SysSection = "SysOption";
constexpr const char* DoorlockSection = "DoorlockOption";

// Every key once, in the order Save writes them.
template <class TKeys, class TValues> void SysOptionKeys(const TKeys& keys, TValues& v) {
    // This default is plain text. CheckPassword compares it as plain text until SetAdminPassword
    // stores a hash and Save writes it.
    keys.Text(SysSection, "Password", v.Password, InitialAdminPassword);
    keys.Integer(SysSection, "DoorlockPortNo", v.DoorlockPortNo, 8886);
    keys.Integer(SysSection, "PolicePortNo", v.PolicePortNo, 8885);
    keys.Integer(SysSection, "MemberPortNo", v.MemberPortNo, 8883);
    keys.Integer(SysSection, "ScanPortNo", v.ScanPortNo, 8881);
    // These go into the same section that TOption writes its keys into; the reader matches section
    // names without regard to letter case.
    keys.Integer(DoorlockSection, "DelayMinutes", v.DelayMinutes, 0);
    keys.Integer(DoorlockSection, "DelayMinutes2", v.DelayMinutes2, 0);
    keys.Bool(DoorlockSection, "UseNativeDoorlockDb", v.UseNativeDoorlockDb, false);
    keys.Bool(DoorlockSection, "SaveDoorlockRecord", v.SaveDoorlockRecord, false);
    // Load-only keys are read through the key reader's strict reader and never written, so a hand
    // edit in the file stays.
    keys.LoadOnlyText(SysSection, "ListenAddress", v.ListenAddress, "");
    keys.LoadOnlyText(SysSection, "AllowedPeers", v.AllowedPeers, "");
    keys.LoadOnlyInteger(SysSection, "MaxConnections", v.MaxConnections, 4096);
    keys.LoadOnlyInteger(SysSection, "MaxConnectionsPerPeer", v.MaxConnectionsPerPeer, 64);
    // A default of 0 here means no limit, per the field comments.
    keys.LoadOnlyInteger(SysSection, "RequestTimeoutSeconds", v.RequestTimeoutSeconds, 0);
}

} // namespace

void TSysOption::Load() {
    SetValues(Read());
}

TSysOptionValues TSysOption::Read() const {
    TSysOptionValues values;
    // The table's keys fall back to their defaults when unusable; everything read strictly below
    // throws instead.
    SysOptionKeys(TIniKeyReader(FFileName, TSettingRule::Fallback), values);
    // Settings no dialog edits: read here and never written back, so Save adds no keys.
    const TSettingReader strict(FFileName);
    // Limits below one second would mean no limit at all to the server.
    const auto seconds = [&](const char* key, std::int32_t fallback) {
        // The fallback is the field's own initial value. A 0 or a negative value in the file
        // becomes 1; text that is not a number throws.
        return std::max<std::int32_t>(strict.Integer(DoorlockSection, key, fallback), 1);
    };
    values.DbConnection = strict.Text(DoorlockSection, "DbConnection", "");
    values.DbConnectTimeout = seconds("DbConnectTimeout", values.DbConnectTimeout);
    values.DbStatementTimeout = seconds("DbStatementTimeout", values.DbStatementTimeout);
    values.RoomLockTimeout = seconds("RoomLockTimeout", values.RoomLockTimeout);
    // Out of range here throws rather than being raised to the nearest limit, unlike the timeouts
    // above.
    values.DbMaxSessions = strict.Integer(DoorlockSection, "DbMaxSessions", values.DbMaxSessions, 1, 1000);
    values.CardOperationTimeout = seconds("CardOperationTimeout", values.CardOperationTimeout);
    // Any throw before this return leaves Load's SetValues unrun, so the held values stay.
    return values;
}

void TSysOption::Save() const {
    // The copy is taken under the lock; the file is written outside it, so readers are not held up
    // by disk writes.
    const TSysOptionValues values = Values();
    SysOptionKeys(TIniKeyWriter(FFileName), values);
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
    // The lock is held only while the values are copied, not during the slow Argon2 verification.
    return CheckPassword(entered, Values().Password);
}

void TSysOption::SetAdminPassword(std::string_view newPassword) {
    // Only the password field is replaced. If hashing throws, the old password stays.
    const std::string stored = HashPassword(newPassword); // slow: not under the lock
    std::unique_lock lock(FLock);
    FValues.Password = stored;
}
