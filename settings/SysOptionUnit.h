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

    void Load();
    // Password, the four ports into "SysOption", then the delays and switches into
    // "DoorlockOption"; the network access keys stay as the file has them.
    // Throws EIniWriteError.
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

extern TSysOption* SystemSettings;
