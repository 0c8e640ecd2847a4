// SPDX-License-Identifier: Apache-2.0
#pragma once
// System settings: administrator password, listener ports, door lock switches.
// Same thread-safety means as TOption: whole copies under one reader/writer lock.

#include <cstdint>
#include <shared_mutex>
#include <string>

struct TSysOptionValues {
    std::int32_t DoorlockPortNo = 0;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    std::int32_t PolicePortNo = 0;
    std::int32_t MemberPortNo = 0;
    std::int32_t ScanPortNo = 0;
    std::string Password; // administrator password in its stored form
    std::int32_t DelayMinutes = 0;
    std::int32_t DelayMinutes2 = 0;
    // The room record store's place and limits (read at start-up, never written back):
    // empty DbConnection keeps Client.mdb; otherwise a PostgreSQL URI or key=value text.
    std::string DbConnection;
    std::int32_t DbConnectTimeout = 3;   // seconds, each connection attempt
    std::int32_t DbStatementTimeout = 5; // seconds, each statement
    std::int32_t RoomLockTimeout = 30;   // seconds another desk may hold a room before an issue fails
    std::int32_t DbMaxSessions = 8;      // server sessions this process opens at most
    // Seconds a card operation may hold its caller once it has its encoder (per card of an issue).
    std::int32_t CardOperationTimeout = 12;
    // Network access of the listener; read from the file, never written by Save.
    std::string ListenAddress;              // empty: every local IPv4 address
    std::string AllowedPeers;               // addresses and CIDR ranges; empty: anyone
    std::int32_t MaxConnections = 0;        // 0: no limit
    std::int32_t MaxConnectionsPerPeer = 0; // 0: no limit
    std::int32_t RequestTimeoutSeconds = 0; // 0: no limit
};

class TSysOption {
public:
    explicit TSysOption(std::string fileName) : FFileName(std::move(fileName)) {}
    TSysOption(const TSysOption&) = delete;
    TSysOption& operator=(const TSysOption&) = delete;

    // Read() taken as the settings. Throws ESettingError (SettingReaderUnit.h) for a value
    // of this project's own keys that cannot be used; the values stay as they were then.
    void Load();
    // The file's values, without taking them.
    TSysOptionValues Read() const;
    // Password, the four ports into "SysOption", then the delays and switches into
    // "DoorlockOption". Throws EIniWriteError. The store's connection settings and the
    // network access keys have no dialog and are left in the file as written.
    void Save() const;

    TSysOptionValues Values() const;
    void SetValues(const TSysOptionValues& values);

    // Checks an entered text (already trimmed by the caller) against the stored form.
    bool CheckAdminPassword(std::string_view entered) const;
    // Keeps the hashed form of the new password in memory; Save() stores it.
    void SetAdminPassword(std::string_view newPassword);

    const std::string& FileName() const { return FFileName; }

private:
    std::string FFileName;
    mutable std::shared_mutex FLock;
    TSysOptionValues FValues;
};
